#!/usr/bin/python3
"""Lists, for each SVG file given, the features QtSvg 6.4 draws wrongly or not at all.

Prints one line per file: "<file> <feature>,<feature>..." or "<file> -" when it has none.
With --rgba IN OUT, rewrites an 8-bit RGB or RGBA PNG as RGBA (opaque pixels keep alpha 255).
Standard library only.
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

ELEMENTS = ("clipPath", "mask", "marker", "pattern", "filter", "foreignObject", "style", "image", "switch")
ATTRIBUTES = ("clip-path", "mask", "filter", "marker-start", "marker-mid", "marker-end")
GRADIENTS = ("linearGradient", "radialGradient")


def local(name):
    return name.rsplit("}", 1)[-1]


def style_properties(style):
    props = set()
    for declaration in style.split(";"):
        if ":" in declaration:
            props.add(declaration.split(":", 1)[0].strip())
    return props


def scan(path):
    found = set()
    root = ET.parse(path).getroot()
    parents = {child: parent for parent in root.iter() for child in parent}
    for element in root.iter():
        tag = local(element.tag)
        if tag in ELEMENTS:
            found.add(tag)
        if tag in GRADIENTS:
            parent = parents.get(element)
            if parent is not None and parent is not root and local(parent.tag) != "defs":
                found.add("nested-" + tag)
        if tag == "radialGradient" and not element.get("r", "").strip():
            # QtSvg 6.4 takes a missing radius as 0 and drops the gradient (and those that inherit it).
            found.add("radialGradient-without-r")
        for name, value in element.attrib.items():
            attribute = local(name)
            if attribute in ATTRIBUTES:
                found.add(attribute)
            if attribute == "style":
                for prop in style_properties(value):
                    if prop in ATTRIBUTES:
                        found.add(prop)
            if attribute == "href" and not re.fullmatch(r"#[A-Za-z_][\w.-]*", value.strip()):
                found.add("external-href")
    return sorted(found)


def png_chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(line)
        previous = line
    return rows


def to_rgba(source, target):
    data = open(source, "rb").read()
    header, idat = None, b""
    for kind, body in png_chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace != 0:
        raise ValueError(f"{source}: unsupported PNG layout")
    bpp = 3 if color == 2 else 4
    rows = unfilter(zlib.decompress(idat), width, height, bpp)
    out = bytearray()
    previous = bytearray(width * 4)
    for line in rows:
        rgba = line if bpp == 4 else bytearray(b"".join(bytes(line[i:i + 3]) + b"\xff" for i in range(0, len(line), 3)))
        out.append(2)  # "up" filter: compact for flags' flat areas
        out += bytes((rgba[i] - previous[i]) & 0xFF for i in range(len(rgba)))
        previous = rgba

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(target, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(out), 9)))
        f.write(chunk(b"IEND", b""))


def main(argv):
    if len(argv) == 4 and argv[1] == "--rgba":
        to_rgba(argv[2], argv[3])
        return 0
    if len(argv) < 2:
        print("usage: vendor-flags-scan.py FILE.svg...", file=sys.stderr)
        return 64
    for path in argv[1:]:
        try:
            features = scan(path)
        except ET.ParseError as error:
            print(f"vendor-flags-scan: {path}: {error}", file=sys.stderr)
            return 1
        print(path, ",".join(features) if features else "-")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
