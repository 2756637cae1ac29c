#!/usr/bin/env python3
"""Writes resources/places.json, the offline gazetteer of the place search.

One entry per place: every city of tzdata's zone.tab (the last part of the zone, "_" as a space, with
the line's country and coordinates), every country of resources/countries.json (a city-state's city is its country entry), and the hand-kept
rows of scripts/places-extra.tsv. Each entry is {"name", "icc" (lower case), "lat", "lon", "kind":
"city" | "country"}; the array is sorted by name, then code. Standard library only; the same input
files always give the same bytes.

    python3 scripts/gen-places.py            # writes resources/places.json
    python3 scripts/gen-places.py --check    # exits 1 when the committed file differs
"""

import argparse
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZONE_TAB = "/usr/share/zoneinfo/zone.tab"
COUNTRIES = os.path.join(ROOT, "resources", "countries.json")
EXTRA = os.path.join(ROOT, "scripts", "places-extra.tsv")
OUTPUT = os.path.join(ROOT, "resources", "places.json")
MAX_EXTRA_ROWS = 80

COORDINATES = re.compile(r"^([+-])(\d{2})(\d{2})(\d{2})?([+-])(\d{3})(\d{2})(\d{2})?$")


def degrees(sign, deg, minutes, seconds):
    value = int(deg) + int(minutes) / 60 + (int(seconds) / 3600 if seconds else 0)
    return -value if sign == "-" else value


def parse_coordinates(text):
    match = COORDINATES.match(text)
    if not match:
        raise ValueError(f"unreadable zone.tab coordinates {text!r}")
    return degrees(*match.group(1, 2, 3, 4)), degrees(*match.group(5, 6, 7, 8))


def check_range(name, lat, lon):
    if not (-90 <= lat <= 90 and -180 <= lon <= 180):
        raise ValueError(f"{name}: coordinates out of range ({lat}, {lon})")


def zone_cities(path, countries):
    places = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            code, coordinates, zone = fields[0].lower(), fields[1], fields[2]
            if code not in countries:
                raise ValueError(f"{zone}: country {code!r} is not in countries.json")
            lat, lon = parse_coordinates(coordinates)
            name = zone.split("/")[-1].replace("_", " ")
            places.append(place(name, code, lat, lon, "city"))
    return places


def extra_cities(path, countries):
    places = []
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]
    if len(rows) > MAX_EXTRA_ROWS:
        raise ValueError(f"{path}: {len(rows)} rows, at most {MAX_EXTRA_ROWS}")
    for row in rows:
        fields = row.split("\t")
        if len(fields) != 4:
            raise ValueError(f"{path}: not four tab-separated fields: {row!r}")
        name, code = fields[0], fields[1].lower()
        if code not in countries:
            raise ValueError(f"{path}: {name}: unknown country {code!r}")
        places.append(place(name, code, float(fields[2]), float(fields[3]), "city"))
    return places


def place(name, code, lat, lon, kind):
    lat, lon = round(lat, 4), round(lon, 4)
    check_range(name, lat, lon)
    return {"name": name, "icc": code, "lat": lat, "lon": lon, "kind": kind}


def build(zone_path, countries_path, extra_path):
    with open(countries_path, encoding="utf-8") as f:
        countries = json.load(f)
    places = [place(c["name"], code, c["latitude"], c["longitude"], "country")
              for code, c in countries.items()]
    country_keys = {(p["name"], p["icc"]) for p in places}
    # A city-state's zone city has the country's name: the country entry stands for both.
    places += [p for p in zone_cities(zone_path, countries) if (p["name"], p["icc"]) not in country_keys]
    places += extra_cities(extra_path, countries)
    seen = set()
    for p in places:
        key = (p["name"], p["icc"])
        if key in seen:
            raise ValueError(f"duplicate place {p['name']!r} ({p['icc']})")
        seen.add(key)
    places.sort(key=lambda p: (p["name"], p["icc"], p["kind"]))
    return json.dumps(places, indent=2, ensure_ascii=False) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the output file, write nothing")
    parser.add_argument("--output", default=OUTPUT, help=f"the file to write (default {OUTPUT})")
    parser.add_argument("--zone-tab", default=ZONE_TAB, help=f"zone.tab (default {ZONE_TAB})")
    parser.add_argument("--countries", default=COUNTRIES, help="countries.json (default resources/)")
    parser.add_argument("--extra", default=EXTRA, help="the hand-kept cities (default scripts/)")
    args = parser.parse_args()
    try:
        text = build(args.zone_tab, args.countries, args.extra)
    except (OSError, ValueError, KeyError) as error:
        print(f"gen-places: {error}", file=sys.stderr)
        return 1
    if args.check:
        try:
            with open(args.output, encoding="utf-8", newline="") as f:
                current = f.read()
        except OSError as error:
            print(f"gen-places: {error}", file=sys.stderr)
            return 1
        if current != text:
            print(f"gen-places: {args.output} is out of date; run scripts/gen-places.py", file=sys.stderr)
            return 1
        return 0
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
