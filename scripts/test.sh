#!/usr/bin/env bash
# Sets up the machine, builds what the tests need and runs every test.
#   scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Journal]
#   BRENNOVA_SANITIZE=1 scripts/test.sh [...]
# The second builds in a tree of its own (build-san) with AddressSanitizer
# and UndefinedBehaviorSanitizer and fails on any report of theirs, from a
# test or from a program a test started.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize=${BRENNOVA_SANITIZE:-0}
case "$sanitize" in
    0 | OFF | off | '') sanitize=OFF; default_build=build ;;
    1 | ON | on) sanitize=ON; default_build=build-san ;;
    *) echo "BRENNOVA_SANITIZE must be 1 or 0, not \"$sanitize\"" >&2; exit 2 ;;
esac
build=${BRENNOVA_BUILD_DIR:-$default_build}
jobs=${BRENNOVA_JOBS:-$(nproc)}
started=$SECONDS

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENNOVA_BUILD_TESTS=ON \
    -DBRENNOVA_SANITIZE="$sanitize"
cmake --build "$build" --parallel "$jobs"

if [ "$sanitize" = OFF ]; then
    cd "$build"
    exec ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@"
fi

# Every report goes to a file of its own in this folder (named after the
# process), so that one from a started program is seen as well. Leaks are
# not looked for: what LeakSanitizer finds at exit is almost all memory that
# Qt, fontconfig and the web engine keep for the life of a process, no
# memory error.
reports=$(cd "$build" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

status=0
(cd "$build" && ctest --output-on-failure --parallel "$jobs" --timeout 1800 "$@") || status=$?

minutes=$(((SECONDS - started + 59) / 60))
mapfile -t found < <(find "$reports" -type f | sort)
if [ "${#found[@]}" -gt 0 ]; then
    for report in "${found[@]}"; do
        echo "==== $report"
        cat "$report"
    done
    echo "Sanitizer run: ${#found[@]} report(s) in $reports (build and tests took $minutes min)" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "Sanitizer run: no sanitizer report, but tests failed (build and tests took $minutes min)" >&2
    exit "$status"
fi
echo "Sanitizer run: every test passed, no sanitizer report (build and tests took $minutes min)"
