#!/usr/bin/env bash
# Builds the Debian source package and the packages orvane and
# python3-orvane (debian/) the way a Debian build does, from a copy of the
# sources in a temporary folder, into OUT (default build-deb/), then checks
# them with tests/packaging/debian_test.py: lintian, the hardening of every
# binary, and, as root, an install with dpkg -i and a clean removal.
#   scripts/package.sh [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
jobs=${ORVANE_PACKAGE_JOBS:-$(nproc)}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The tracked sources as they are in the work tree, edits included, and no
# build trees.
mkdir "$work/orvane"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$file" ]; then printf '%s\0' "$file"; fi
  done |
  tar --null -T - -cf - | tar -xf - -C "$work/orvane"

echo "== building the Debian packages (dpkg-buildpackage, $jobs jobs)"
start=$SECONDS
# With the system's tools alone on the path, as on a build daemon: another
# python3 first on PATH would build the package for itself.
(cd "$work/orvane" &&
  PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="parallel=$jobs nocheck noddebs" \
    dpkg-buildpackage -us -uc >"$work/build.log" 2>&1) || {
  mkdir -p "$out" && cp "$work/build.log" "$out/build.log"
  tail -n 60 "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed; the whole log is in $out/build.log" >&2
  exit 1
}
echo "package: built in $((SECONDS - start)) s"
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/*.dsc "$out"/*.tar.*
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work"/*.dsc "$work"/*.tar.* "$out"/
ls "$out"

/usr/bin/python3 tests/packaging/debian_test.py --debs "$out" --examples "$PWD/examples"
