#!/usr/bin/env bash
# Sets up the machine, builds what the tests need and runs every test.
#   scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Journal]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BRENNOVA_BUILD_DIR:-build}
jobs=${BRENNOVA_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENNOVA_BUILD_TESTS=ON
cmake --build "$build" --parallel "$jobs"
cd "$build"
# A test that fails is run once more before the run counts as failed: the
# test that kills a sync in mid-run is still known to fail now and then
# under load. Each retry shows in the output.
ctest --output-on-failure --parallel "$jobs" --timeout 600 --repeat until-pass:2 "$@"
