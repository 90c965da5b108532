#!/usr/bin/env bash
# From a fresh machine to the demo: installs the Debian packages the build and the demo need,
# builds the library and the ostrel tool (tests and benchmarks off), and runs `ostrel demo`,
# which talks only to a server of its own on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
Root=$PWD

Packages=(g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev libcpp-httplib-dev)
. "$Root/scripts/packages.sh"
EnsurePackages "${Packages[@]}"

Build="$Root/build/demo"
echo "=== building into $Build"
cmake -S "$Root" -B "$Build" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$Build" -j "$(nproc)" --target ostrel
echo "=== ostrel demo"
exec "$Build/tools/ostrel/ostrel" demo
