#!/usr/bin/python3
"""Lists, for each SVG file given, the features QtSvg 6.4 draws wrongly or not at all.

Prints one line per file: "<file> <feature>,<feature>..." or "<file> -" when it has none.
Standard library only.
"""
import re
import sys
import xml.etree.ElementTree as ET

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


def main(argv):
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
