#!/usr/bin/env bash
# Vendors Natural Earth's 1:50m land polygons (public domain) as TopoJSON from the npm package world-atlas
# into scripts/data/world-atlas/, writes resources/licenses/natural-earth.md and regenerates the earth
# textures in resources/textures/ with twk-earth-textures. Run by hand; CI never runs npm.
#   scripts/vendor-earth.sh [BUILD_DIR]     (BUILD_DIR defaults to build/ci)
set -euo pipefail

WORLD_ATLAS_VERSION=2.0.2
WORLD_ATLAS_INTEGRITY="sha512-IXfV0qwlKXpckz1FhwXVwKRjiIhOnWttOskm5CtxMsjgE/MXAYRHWJqgXOpM8IkcPBoXnyTU5lFHcYa5ChG0LQ=="

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/ci}
data="$root/scripts/data/world-atlas"
licence="$root/resources/licenses/natural-earth.md"
generator="$build/src/globe/twk-earth-textures"

for tool in npm /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "vendor-earth: $tool is missing" >&2
        exit 1
    fi
done
if [ ! -x "$generator" ]; then
    echo "vendor-earth: $generator is missing (build the target twk-earth-textures first)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --ignore-scripts --silent "world-atlas@$WORLD_ATLAS_VERSION" >/dev/null)
tarball="$work/world-atlas-$WORLD_ATLAS_VERSION.tgz"
integrity=$(/usr/bin/python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$tarball")
if [ -z "$WORLD_ATLAS_INTEGRITY" ]; then
    echo "vendor-earth: pin WORLD_ATLAS_INTEGRITY=\"$integrity\" in this script and run it again" >&2
    exit 1
fi
if [ "$integrity" != "$WORLD_ATLAS_INTEGRITY" ]; then
    echo "vendor-earth: world-atlas-$WORLD_ATLAS_VERSION.tgz has integrity $integrity, expected $WORLD_ATLAS_INTEGRITY" >&2
    exit 1
fi
tar -xzf "$tarball" -C "$work" package/land-50m.json package/LICENSE

mkdir -p "$data"
cp "$work/package/land-50m.json" "$work/package/LICENSE" "$data/"

{
    echo "# Natural Earth land polygons"
    echo
    echo "The earth textures in resources/textures/ (earth-day.png, earth-night.png) are drawn from"
    echo "Natural Earth's 1:50m land polygons. Natural Earth data is in the public domain"
    echo "(https://www.naturalearthdata.com/about/terms-of-use/); no permission is needed to use it."
    echo "earth-clouds.png is generated noise and uses no outside data."
    echo
    echo "Source: the npm package world-atlas $WORLD_ATLAS_VERSION (file land-50m.json, TopoJSON),"
    echo "integrity $WORLD_ATLAS_INTEGRITY, kept in scripts/data/world-atlas/."
    echo
    echo "## Licence of the world-atlas package"
    echo
    echo '```'
    cat "$work/package/LICENSE"
    echo '```'
} > "$licence"

mkdir -p "$root/resources/textures"
"$generator" "$data/land-50m.json" "$root/resources/textures"
echo "vendor-earth: wrote $data, $licence and resources/textures"
