#!/usr/bin/env bash
# Installs every system package the build, the tests, the tools, the
# benchmarks and the fuzzers need (the PostgreSQL server only for the tests
# of orvane.sql, which start their own), when missing. Works as root, or as a user
# with sudo.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libboost-dev rapidjson-dev nettle-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libcsv-dev
  clang libclang-rt-14-dev llvm clang-format
  valgrind time python3 openssl
  dpkg-dev lintian debhelper dh-python pybuild-plugin-pyproject devscripts
  bash-completion man-db
  python3-pandas python3-dask python3-distributed python3-pytest
  python3-setuptools python3-pip
  postgresql python3-psycopg
  pybind11-dev python3-pybind11 python3-dev python3-all-dev python3-venv
  chromium
  wrk curl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
