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
ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@"
