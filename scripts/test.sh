#!/usr/bin/env bash
# Sets up a fresh machine and runs the whole test suite: installs the Debian
# packages, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-test/ and runs every test there, then
# builds everything again as an optimised Release build into
# build-test-release/ and runs the unit tests (label "unit") there, so that
# no test passes only because of the sanitizers. Both builds treat compiler
# warnings as errors. Tests that need a database start their own private
# Firebird server (see scripts/firebird.sh).
# Extra arguments go to both ctest runs (for example -R sipstack).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/install-deps.sh"
JOBS=$(nproc)

BUILD=${SBC_TEST_BUILD_DIR:-$ROOT/build-test}
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DSBC_SANITIZE=ON -DSBC_BUILD_TESTS=ON \
      -DSBC_WERROR=ON
cmake --build "$BUILD" -j"$JOBS"
(cd "$BUILD" && ctest --output-on-failure -j"$JOBS" "$@")

RELEASE=${SBC_TEST_RELEASE_DIR:-$ROOT/build-test-release}
cmake -S "$ROOT" -B "$RELEASE" -DCMAKE_BUILD_TYPE=Release -DSBC_SANITIZE=OFF -DSBC_BUILD_TESTS=ON \
      -DSBC_WERROR=ON
cmake --build "$RELEASE" -j"$JOBS"
(cd "$RELEASE" && ctest --output-on-failure -j"$JOBS" -L unit "$@")
