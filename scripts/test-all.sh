#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs the whole suite three times
# (plain, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer), and builds a small
# outside project against the installed tree.
set -euo pipefail
cd "$(dirname "$0")/.."
Root=$PWD
Jobs=$(nproc)

Packages=(g++ cmake make pkg-config libgtest-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
          zlib1g-dev libbrotli-dev libzstd-dev   # the content decoders, and the tests' encoders
          libsqlite3-dev   # the HTTP cache's index
          nginx-light squid openssl apache2 apache2-utils
          curl   # the ostrel tool is compared with it, option by option
          nodejs   # the shared HTTP cache-tests suite (its npm packages are pinned in tests/cache-tests)
          libglib2.0-dev libx11-dev   # the public headers are compiled after theirs
          libgtk-4-dev qt6-base-dev xvfb xauth   # the toolkit examples, in windows on a virtual display
          clang libclang-rt-14-dev    # the fuzz build
          dpkg-dev file doxygen gnuplot-nox)   # the Debian package, the API reference, bench/run --plot
. "$Root/scripts/packages.sh"
EnsurePackages "${Packages[@]}"

# ThreadSanitizer cannot map its shadow memory with the kernel's widest address randomisation.
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
    AsRoot sysctl -qw vm.mmap_rnd_bits=28 || true
fi

Build() {  # name, sanitizer
    local Dir="$Root/build-ci/$1"
    echo "=== build $1"
    cmake -S "$Root" -B "$Dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE="$2" \
          -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=OFF >/dev/null
    cmake --build "$Dir" -j "$Jobs"
    echo "=== test $1"
    (cd "$Dir" && ctest --output-on-failure -j "$Jobs" --timeout 300)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$Root/tests/tsan.supp"

Build plain ""

# The shared HTTP cache-tests suite through the cache: its rate is reported, and a test that
# passed when expected-pass.txt was written and passes no longer fails the run.
echo "=== the shared HTTP cache-tests suite, through the cache"
Status=0
bash "$Root/tests/cache-tests/run" --build "$Root/build-ci/plain" || Status=$?
case $Status in
    0) ;;
    3) echo "=== (the cache-tests suite was not run: its npm packages could not be installed)" ;;
    *) exit "$Status" ;;
esac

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
# The installed tools find the library by their run path, whatever the prefix.
"$Prefix/bin/ostrel" --version
"$Prefix/bin/ostrel-designer" palette | head -n 1
# The test seam is not part of the installed interface.
[ ! -e "$Prefix/include/ostrel/transport/seam.h" ] || { echo "seam.h was installed"; exit 1; }
# A program that includes glib's and X11's headers first compiles against the installed headers.
g++ -std=c++20 -fsyntax-only -I"$Prefix/include" $(pkg-config --cflags glib-2.0) -DOSTREL_HAVE_X11 \
    "$Root/tests/tools/hygiene/macros_first.cpp"

echo "=== the demo, and examples against the installed tree and the demo server"
# Each step of the demo shows its C++ and its events, and the demo fails when a step does.
LD_LIBRARY_PATH="$Prefix/lib" timeout 120 "$Prefix/bin/ostrel" demo >"$Root/build-ci/demo.out" 2>&1 ||
    { cat "$Root/build-ci/demo.out"; echo "ostrel demo failed"; exit 1; }
grep -q "^    vcl::Application->Run();" "$Root/build-ci/demo.out" && tail -n 1 "$Root/build-ci/demo.out"
Server="$Root/build-ci/demo-server"
mkdir -p "$Server"
LD_LIBRARY_PATH="$Prefix/lib" "$Prefix/bin/ostrel" demo --serve >"$Server/url" &
ServerPid=$!
trap 'kill $ServerPid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$Server/url" ] && break; sleep 0.1; done
Base=$(head -n 1 "$Server/url")
[ -n "$Base" ] || { echo "the demo server did not start"; exit 1; }
Run() {  # example, arguments...
    local Name=$1; shift
    echo "--- $Name $*"
    LD_LIBRARY_PATH="$Prefix/lib" "$Root/build-ci/examples/$Name/$Name" "$@"
}
for Example in get poll_loop fire_and_forget auth download fifty glib_loop gtk_download qt_download; do
    cmake -S "$Root/examples/$Example" -B "$Root/build-ci/examples/$Example" -DCMAKE_PREFIX_PATH="$Prefix" >/dev/null
    cmake --build "$Root/build-ci/examples/$Example" -j "$Jobs" >/dev/null
done
Run get "$Base/hello"
Run get --decompress "$Base/hello"
# A server of a program's own authority: trusted through --cacert, refused without it.
Tls="$Server/tls"
mkdir -p "$Tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$Tls/key.pem" -out "$Tls/cert.pem" 2>/dev/null
TlsPort=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl s_server -quiet -accept "127.0.0.1:$TlsPort" -cert "$Tls/cert.pem" -key "$Tls/key.pem" -www >/dev/null 2>&1 &
TlsPid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$TlsPort") 2>/dev/null && break; sleep 0.05; done
Run get --cacert "$Tls/cert.pem" "https://127.0.0.1:$TlsPort/"
! Run get "https://127.0.0.1:$TlsPort/" 2>"$Tls/refused.txt"
grep -q "^error 12045" "$Tls/refused.txt"
kill $TlsPid 2>/dev/null || true
Run poll_loop "$Base/big" </dev/null | tail -n 2
# A line on its stdin stops poll_loop in the middle of the body: its loop comes round while the
# body streams. The line is written once the first chunk has been reported.
StopDir="$Server/poll-stop"
rm -rf "$StopDir"; mkdir -p "$StopDir"; mkfifo "$StopDir/in"
LD_LIBRARY_PATH="$Prefix/lib" timeout 60 "$Root/build-ci/examples/poll_loop/poll_loop" "$Base/big" <"$StopDir/in" >"$StopDir/out" &
PollPid=$!
exec {StopIn}>"$StopDir/in"
for _ in $(seq 3000); do grep -q "bytes so far" "$StopDir/out" && break; sleep 0.01; done
echo >&"$StopIn"
wait $PollPid
exec {StopIn}>&-
grep -q "^stopping" "$StopDir/out"
Last=$(tail -n 1 "$StopDir/out"); echo "--- poll_loop stopped from stdin: $Last"
Read=${Last##*, }; Read=${Read% bytes}
[ "$Read" -lt $((64 << 20)) ] || { echo "poll_loop did not stop on its stdin"; exit 1; }
Run fire_and_forget "$Base/hello" 20
Run auth "$Base/private" demo secret
Run download "$Base/big" "$Server/big.bin"
[ "$(stat -c %s "$Server/big.bin")" = $((64 << 20)) ]
# A write that fails stops the request from OnDataAvailable, and the program ends.
Status=0; LD_LIBRARY_PATH="$Prefix/lib" timeout 60 "$Root/build-ci/examples/download/download" "$Base/big" /dev/full || Status=$?
[ "$Status" = 1 ] || { echo "download to a full disk: exit status $Status"; exit 1; }
# Fifty at once are answered at once (a fraction of a second): the demo server has a thread and a
# listen queue place for each, where an idle kept-alive connection would hold one for 5 s.
echo "--- fifty $Base/hello, within 10 s"
LD_LIBRARY_PATH="$Prefix/lib" timeout 10 "$Root/build-ci/examples/fifty/fifty" "$Base/hello"
# A challenge nobody answers (no terminal to ask on) is given up with 12017 and no OnRequestComplete:
# each example reports the failure and ends instead of waiting for ever.
for Example in get fire_and_forget download fifty poll_loop; do
    case $Example in
        fire_and_forget) Args=("$Base/private" 3) ;;
        download) Args=("$Base/private" "$Server/private.bin") ;;
        *) Args=("$Base/private") ;;
    esac
    Status=0
    LD_LIBRARY_PATH="$Prefix/lib" setsid -w timeout 60 "$Root/build-ci/examples/$Example/$Example" "${Args[@]}" \
        </dev/null >/dev/null 2>&1 || Status=$?
    [ "$Status" = 1 ] || { echo "$Example on a challenge given up: exit status $Status"; exit 1; }
done
echo "--- the README's first program, built the way the README builds it"
First="$Root/build-ci/examples/first"
awk '/^## A first program/ {In = 1} In && /^```cpp$/ {Code = 1; next} Code && /^```$/ {exit} Code' \
    "$Root/README.md" >"$First.cpp"
g++ -o "$First" "$First.cpp" $(PKG_CONFIG_PATH="$Prefix/lib/pkgconfig" pkg-config --cflags --libs ostrel) \
    -Wl,-rpath,"$Prefix/lib"
# No LD_LIBRARY_PATH: the run path finds the library. Port 1 refuses; the component is reused.
timeout 60 "$First" "$Base/hello" http://127.0.0.1:1/ "$Base/hello" | tee "$First.out"
[ "$(grep -c '^200, ' "$First.out")" = 2 ] && grep -q '^12029 ' "$First.out"
echo "--- glib_loop: the component's messages as one source of a GLib main loop"
Run glib_loop "$Base/hello" "$Base/moved" "$Base/big" | tee "$Server/glib_loop.out"
grep -qx "3 of 3 ended, 3 succeeded" "$Server/glib_loop.out"
# Each window downloads 64 MiB and, at the end, saves itself (the toolkit's own grab) and prints the
# progress bar's percentage, the status line, and how often its loop came round to the component's
# messages: many times, since each round handles only what waited and the window runs in between.
Shots="$Root/build-ci/screenshots"
rm -rf "$Shots"; mkdir -p "$Shots"; mkdir -m 700 "$Shots/runtime"
for Example in gtk_download qt_download; do
    echo "--- $Example under Xvfb"
    # No session bus on the virtual display: GTK is told not to look for the accessibility bus.
    LD_LIBRARY_PATH="$Prefix/lib" GTK_A11Y=none XDG_RUNTIME_DIR="$Shots/runtime" \
        xvfb-run -a timeout 120 "$Root/build-ci/examples/$Example/$Example" --auto "$Shots/$Example.png" "$Base/big" \
        </dev/null | tee "$Shots/$Example.out"
    grep -qx "progress 100%" "$Shots/$Example.out" || { echo "$Example: the progress bar did not reach 100%"; exit 1; }
    grep -qx "status Request completed: 200, $((64 << 20)) bytes" "$Shots/$Example.out" ||
        { echo "$Example: the status line does not say the request completed"; exit 1; }
    Rounds=$(sed -n 's/^rounds //p' "$Shots/$Example.out")
    [ "${Rounds:-0}" -gt 1 ] || { echo "$Example: its loop handled the whole body in one round"; exit 1; }
    [ -s "$Shots/$Example.png" ] || { echo "$Example saved no screenshot"; exit 1; }
done
kill $ServerPid; wait $ServerPid || true
trap - EXIT

# ---- The Debian package -------------------------------------------------------------------------------
# A Release build for /usr: free of warnings (-Werror), its library exports no internal symbol, its
# API reference has a line for every public name. Its package is installed, used from /usr with no
# extra paths, and removed again.
echo "=== Release build for the package, warnings as errors"
Deb="$Root/build-ci/deb"
cmake -S "$Root" -B "$Deb" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS=-Werror \
      -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$Deb" -j "$Jobs"
echo "--- exported symbols"
Exported=$(nm -D --defined-only -C "$Deb/libostrel.so")
echo "$(wc -l <<<"$Exported") exported, of them $(grep -c ' uOstrel::\| vcl::\| platform::\| transport::' <<<"$Exported") in the library's namespaces"
Internal=$(grep -E '(^|[^_[:alnum:]])detail::' <<<"$Exported" || true)
[ -z "$Internal" ] || { echo "internal symbols exported ($(wc -l <<<"$Internal")):"; head -n 20 <<<"$Internal"; exit 1; }
echo "--- API reference"
cmake --build "$Deb" --target docs
[ -s "$Deb/docs/html/classuOstrel_1_1TOstrel.html" ]
echo "--- package"
rm -f "$Deb"/ostrel_*.deb
(cd "$Deb" && cpack -G DEB >"$Deb/cpack.log" 2>&1) || { cat "$Deb/cpack.log"; exit 1; }
dpkg-deb -f "$Deb"/ostrel_*.deb Depends
if PackageInstalled ostrel; then echo "an ostrel package is installed already"; exit 1; fi
# Purged, not only removed: dpkg would keep the package listed with its configuration state.
RemovePackage() { AsRoot env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ostrel >/dev/null; }
trap 'RemovePackage || true' EXIT
(cd "$Deb" && AsRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./ostrel_*.deb >/dev/null)
echo "--- the consumer and an example against /usr, no extra paths"
Use="$Root/build-ci/deb-use"
rm -rf "$Use"
cmake -S "$Root/examples/consumer" -B "$Use/consumer" >/dev/null
cmake --build "$Use/consumer" -j "$Jobs" >/dev/null
"$Use/consumer/consumer" >/dev/null
cmake -S "$Root/examples/get" -B "$Use/get" >/dev/null
cmake --build "$Use/get" -j "$Jobs" >/dev/null
g++ -o "$Use/consumer-pc" "$Root/examples/consumer/main.cpp" $(pkg-config --cflags --libs ostrel)
"$Use/consumer-pc" >/dev/null
/usr/bin/ostrel --version
[ -s /usr/share/man/man1/ostrel.1.gz ]
/usr/bin/ostrel-designer palette | head -n 1
/usr/bin/ostrel demo --serve >"$Use/url" &
ServerPid=$!
trap 'kill $ServerPid 2>/dev/null || true; RemovePackage || true' EXIT
for _ in $(seq 100); do [ -s "$Use/url" ] && break; sleep 0.1; done
Base=$(head -n 1 "$Use/url")
[ -n "$Base" ] || { echo "the installed demo server did not start"; exit 1; }
"$Use/get/get" "$Base/hello" | head -n 1
/usr/bin/ostrel -s -o "$Use/hello" "$Base/hello" && [ -s "$Use/hello" ]
kill $ServerPid; wait $ServerPid || true
RemovePackage
trap - EXIT
[ -z "$(dpkg-query -W -f='${Status}' ostrel 2>/dev/null)" ] && [ ! -e /usr/bin/ostrel ] || { echo "the package was not removed"; exit 1; }
# ---- end of the Debian package ------------------------------------------------------------------------

Build asan address
Build tsan thread

# ---- Benchmarks and fuzzing ------------------------------------------------------------------------
# The benchmarks are compiled (never run here: they are measurements, and bench/run runs them).
# Each fuzz target runs for a minute from its committed corpus; a crash, a leak or a sanitizer
# report fails the run (libFuzzer exits non-zero and leaves the input as crash-*/leak-* files).
echo "=== benchmarks compile"
cmake -S "$Root" -B "$Root/build-ci/bench" -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=ON >/dev/null
cmake --build "$Root/build-ci/bench" -j "$Jobs"

echo "=== fuzz"
FuzzDir="$Root/build-ci/fuzz"
cmake -S "$Root" -B "$FuzzDir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOSTREL_BUILD_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$FuzzDir" -j "$Jobs" --target ostrel_fuzz
FuzzFailed=0
for Corpus in "$Root"/fuzz/corpus/*/; do
    Target=$(basename "$Corpus")
    Work="$FuzzDir/run/$Target"
    rm -rf "$Work" && mkdir -p "$Work/corpus"
    cp "$Corpus"/* "$Work/corpus/"   # new inputs go to a copy, the committed corpus stays small
    echo "--- fuzz_$Target, 60 s"
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
         "$FuzzDir/fuzz/fuzz_$Target" "$Work/corpus" -max_total_time=60 -rss_limit_mb=2048 \
         -artifact_prefix="$Work/" >"$Work/log" 2>&1; then
        echo "fuzz_$Target failed; its input is in $Work:"; tail -n 40 "$Work/log"; FuzzFailed=1
    else
        tail -n 1 "$Work/log"
    fi
done
[ "$FuzzFailed" = 0 ]
# ---- end of benchmarks and fuzzing -----------------------------------------------------------------

echo "=== all builds passed"
