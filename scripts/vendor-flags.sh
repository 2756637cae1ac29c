#!/usr/bin/env bash
# Vendors the country flags into resources/flags/ from the npm package flag-icons (MIT), with its
# licence in resources/licenses/flag-icons.md. Run by hand when the pinned version changes; CI never
# runs npm. A second run with the same version leaves the files byte-identical.
#   scripts/vendor-flags.sh
set -euo pipefail

FLAG_ICONS_VERSION=7.6.0
FLAG_ICONS_INTEGRITY="sha512-hir/PsXwr0EESyizKrXJzmkzpLIMf+1vlNKLqAfvdh+bsU94a7LYWTiubkHKqptGoCPzOUGcm6c4PfC9/BaGSQ=="

# Flags QtSvg 6.4 draws with fine detail off by more than the resources test's comparison with librsvg
# allows (thin outlines and rays); rendered like the flags with scanned features.
FINE_DETAIL=(gi io kh sm uy vi)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
flags="$root/resources/flags"
licence="$root/resources/licenses/flag-icons.md"

for tool in npm /usr/bin/python3 rsvg-convert; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "vendor-flags: $tool is missing" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --ignore-scripts --silent "flag-icons@$FLAG_ICONS_VERSION" >/dev/null)
tarball="$work/flag-icons-$FLAG_ICONS_VERSION.tgz"
integrity=$(/usr/bin/python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$tarball")
if [ -z "$FLAG_ICONS_INTEGRITY" ]; then
    echo "vendor-flags: pin FLAG_ICONS_INTEGRITY=\"$integrity\" in this script and run it again" >&2
    exit 1
fi
if [ "$integrity" != "$FLAG_ICONS_INTEGRITY" ]; then
    echo "vendor-flags: flag-icons-$FLAG_ICONS_VERSION.tgz has integrity $integrity, expected $FLAG_ICONS_INTEGRITY" >&2
    exit 1
fi
tar -xzf "$tarball" -C "$work" package/flags/4x3 package/LICENSE

mapfile -t codes < <(/usr/bin/python3 -c 'import json, sys
print("\n".join(sorted(json.load(open(sys.argv[1])))))' "$root/resources/countries.json")

rm -rf "$flags"
mkdir -p "$flags"
svg=()
png=()   # "code features"
missing=()
for code in "${codes[@]}"; do
    source="$work/package/flags/4x3/$code.svg"
    if [ ! -f "$source" ]; then
        missing+=("$code")
        continue
    fi
    read -r _ features < <(/usr/bin/python3 "$here/vendor-flags-scan.py" "$source")
    if [[ " ${FINE_DETAIL[*]} " == *" $code "* ]]; then
        features=$([ "$features" = "-" ] && echo fine-detail || echo "$features,fine-detail")
    fi
    if [ "$features" = "-" ]; then
        cp "$source" "$flags/$code.svg"
        svg+=("$code")
    else
        read -r width height < <(/usr/bin/python3 -c 'import re, sys, xml.etree.ElementTree as ET
box = ET.parse(sys.argv[1]).getroot().get("viewBox").replace(",", " ").split()
print(round(2 * float(box[2])), round(2 * float(box[3])))' "$source")
        rsvg-convert -w "$width" -h "$height" -f png -o "$work/$code.png" "$source"
        # rsvg-convert writes an opaque image as RGB; the raster flags carry alpha like any icon.
        /usr/bin/python3 "$here/vendor-flags-scan.py" --rgba "$work/$code.png" "$flags/$code@2x.png"
        png+=("$code $features")
    fi
done

/usr/bin/python3 - "$flags/VENDORED.json" "$FLAG_ICONS_VERSION" "$FLAG_ICONS_INTEGRITY" \
    "$(printf '%s\n' "${svg[@]}")" "$(printf '%s\n' "${png[@]}")" "$(printf '%s\n' "${missing[@]}")" <<'PY'
import json, sys
out, version, integrity, svg, png, missing = sys.argv[1:7]
lines = lambda text: [line for line in text.split("\n") if line]
data = {
    "package": "flag-icons",
    "version": version,
    "integrity": integrity,
    "source": "flags/4x3",
    "svg": sorted(lines(svg)),
    "png": {code: sorted(features.split(",")) for code, features in (line.split(" ", 1) for line in lines(png))},
    "missing": sorted(lines(missing)),
}
with open(out, "w") as f:
    json.dump(data, f, indent=2, sort_keys=True)
    f.write("\n")
PY

{
    echo "# flag-icons"
    echo
    echo "\`resources/flags/\` holds the 4:3 flags (\`flags/4x3/<code>.svg\`) of the npm package \`flag-icons\`"
    echo "$FLAG_ICONS_VERSION (integrity \`$FLAG_ICONS_INTEGRITY\`), copied by \`scripts/vendor-flags.sh\`."
    echo "Flags that use features QtSvg does not draw are stored as \`<code>@2x.png\`, rendered by \`rsvg-convert\`"
    echo "at twice their page size; \`resources/flags/VENDORED.json\` lists which."
    echo
    echo "Licence of the package (MIT):"
    echo
    echo '```'
    cat "$work/package/LICENSE"
    echo '```'
} > "$licence"

echo "vendor-flags: ${#svg[@]} svg, ${#png[@]} png, ${#missing[@]} missing"
