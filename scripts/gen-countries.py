#!/usr/bin/env python3
"""Writes resources/countries.json from Debian's iso-codes and tzdata data.

One entry per ISO 3166-1 record, keyed by the lower-case code: "icc", "name", "emoji", "latitude"
and "longitude" (decimal degrees of the country's main time zone in zone.tab). Standard library
only; the same input files always give the same bytes.

    python3 scripts/gen-countries.py --output resources/countries.json
"""

import argparse
import json
import re
import sys

ISO_3166 = "/usr/share/iso-codes/json/iso_3166-1.json"
ZONE_TAB = "/usr/share/zoneinfo/zone.tab"

# Where the rule below lands on an outlying zone.
ZONE_OVERRIDES = {
    "RU": "Europe/Moscow",
    "BR": "America/Sao_Paulo",
    "UZ": "Asia/Tashkent",
}

# Countries without a zone of their own.
FIXED_COORDINATES = {
    "BV": (-54.42, 3.36),
    "HM": (-53.08, 73.50),
}

COORDINATES = re.compile(r"^([+-])(\d{2})(\d{2})(\d{2})?([+-])(\d{3})(\d{2})(\d{2})?$")


def degrees(sign, deg, minutes, seconds):
    value = int(deg) + int(minutes) / 60 + (int(seconds) / 3600 if seconds else 0)
    return -value if sign == "-" else value


def parse_coordinates(text):
    match = COORDINATES.match(text)
    if not match:
        raise ValueError(f"unreadable zone.tab coordinates {text!r}")
    lat = degrees(*match.group(1, 2, 3, 4))
    lon = degrees(*match.group(5, 6, 7, 8))
    return lat, lon


def read_zones(path):
    """Country code -> list of (coordinates, zone, comment) in file order."""
    zones = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            code, coordinates, zone = fields[0], fields[1], fields[2]
            comment = fields[3] if len(fields) > 3 else ""
            zones.setdefault(code, []).append((coordinates, zone, comment))
    return zones


def main_zone(code, entries):
    if code in ZONE_OVERRIDES:
        for entry in entries:
            if entry[1] == ZONE_OVERRIDES[code]:
                return entry
        raise ValueError(f"{code}: zone {ZONE_OVERRIDES[code]} not in zone.tab")
    for entry in entries:
        if not entry[2]:
            return entry
    for entry in entries:
        comment = entry[2].lower()
        if "most" in comment or "mainland" in comment:
            return entry
    return entries[0]


def build(iso_path, zone_path):
    with open(iso_path, encoding="utf-8") as f:
        records = json.load(f)["3166-1"]
    zones = read_zones(zone_path)
    countries = {}
    for record in records:
        code = record["alpha_2"]
        if code in FIXED_COORDINATES:
            lat, lon = FIXED_COORDINATES[code]
        elif code in zones:
            lat, lon = parse_coordinates(main_zone(code, zones[code])[0])
        else:
            raise ValueError(f"{code}: no zone in {zone_path} and no fixed coordinates")
        countries[code.lower()] = {
            "icc": code.lower(),
            "name": record.get("common_name", record["name"]),
            "emoji": record["flag"],
            "latitude": round(lat, 4),
            "longitude": round(lon, 4),
        }
    return countries


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", required=True, help="the file to write")
    parser.add_argument("--iso-codes", default=ISO_3166, help=f"iso_3166-1.json (default {ISO_3166})")
    parser.add_argument("--zone-tab", default=ZONE_TAB, help=f"zone.tab (default {ZONE_TAB})")
    args = parser.parse_args()
    try:
        countries = build(args.iso_codes, args.zone_tab)
    except (OSError, ValueError, KeyError) as error:
        print(f"gen-countries: {error}", file=sys.stderr)
        return 1
    text = json.dumps(countries, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
