#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs the whole suite three times
# (plain, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer), and builds a small
# outside project against the installed tree.
set -euo pipefail
cd "$(dirname "$0")/.."
Root=$PWD
Jobs=$(nproc)

Packages=(g++ cmake make pkg-config libgtest-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
          nginx-light squid openssl apache2-utils)
Missing=()
for P in "${Packages[@]}"; do
    dpkg -s "$P" >/dev/null 2>&1 || Missing+=("$P")
done
if [ ${#Missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${Missing[@]}" >/dev/null
fi

# ThreadSanitizer cannot map its shadow memory with the kernel's widest address randomisation.
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
    sysctl -qw vm.mmap_rnd_bits=28 || true
fi

Build() {  # name, sanitizer
    local Dir="$Root/build-ci/$1"
    echo "=== build $1"
    cmake -S "$Root" -B "$Dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE="$2" -DOSTREL_BUILD_BENCH=OFF >/dev/null
    cmake --build "$Dir" -j "$Jobs"
    echo "=== test $1"
    (cd "$Dir" && ctest --output-on-failure -j "$Jobs" --timeout 300)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$Root/tests/tsan.supp"

Build plain ""

echo "=== install and outside consumer"
Prefix="$Root/build-ci/prefix"
rm -rf "$Prefix"
cmake --install "$Root/build-ci/plain" --prefix "$Prefix" >/dev/null
cmake -S "$Root/examples/consumer" -B "$Root/build-ci/consumer" -DCMAKE_PREFIX_PATH="$Prefix" >/dev/null
cmake --build "$Root/build-ci/consumer" -j "$Jobs"
LD_LIBRARY_PATH="$Prefix/lib" "$Root/build-ci/consumer/consumer"
PKG_CONFIG_PATH="$Prefix/lib/pkgconfig" g++ -o "$Root/build-ci/consumer/consumer-pc" \
    "$Root/examples/consumer/main.cpp" $(PKG_CONFIG_PATH="$Prefix/lib/pkgconfig" pkg-config --cflags --libs ostrel)
LD_LIBRARY_PATH="$Prefix/lib" "$Root/build-ci/consumer/consumer-pc"

Build asan address
Build tsan thread
echo "=== all builds passed"
