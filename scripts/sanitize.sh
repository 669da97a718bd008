#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole CTest suite on those binaries; the Python end-to-end tests
# start the sanitized client and server too. Kept out of CI and test.sh: the
# debug build and the slower tests take several minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build-asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
  >/dev/null
cmake --build "$build"

# The client ends every run with status 1, which is also the sanitizers'
# default: a report would pass for a normal end. So a report ends the
# process with a status of its own, and AddressSanitizer's (leaks included)
# also go to files, any of which fails the run. UndefinedBehaviorSanitizer
# ignores log_path beside AddressSanitizer and writes to standard error.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="exitcode=86:log_path=$reports/asan:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="exitcode=87:print_stacktrace=1"
status=0
ctest --test-dir "$build" --output-on-failure --timeout 600 -j2 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/*
  echo "sanitizer reports above" >&2
  status=1
fi
exit "$status"
