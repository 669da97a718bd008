#!/usr/bin/env bash
# Builds everything and runs every test, in six stages:
#   unit     the normal build (BUILD_DIR, default build) and the whole CTest suite
#   windows  the Windows client, cross-built with mingw-w64 (BUILD_DIR_WINDOWS,
#            default BUILD_DIR-windows) and tested under Wine
#   release  scripts/release.sh built twice and what it gives checked
#            (tests/release: the zip, the exe's resources, a sync under Wine)
#   asan     the whole suite on an AddressSanitizer + UndefinedBehaviorSanitizer build
#   tsan     the threaded tests on a ThreadSanitizer build
#   fuzz     every fuzz target for FUZZ_SECONDS (default 30) each
# Arguments choose stages (default: all six, as CI runs them). Every stage
# runs even when an earlier one failed; the summary names the failures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}

# The tests talk only to servers they start on loopback; a proxy named in the
# environment would stand between them (the proxy tests set their own).
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

configure_native() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
}

# The stages run as the left side of "||", where set -e is off: each step
# is chained with && so that a failed build stops its stage.
unit() {
  configure_native &&
    cmake --build "$build" -j2 &&
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j2
}
windows() {
  local build_windows=${BUILD_DIR_WINDOWS:-$build-windows}
  # The interop scenarios pair quorvel.exe with the Linux build's publisher.
  configure_native &&
    cmake --build "$build" -j2 --target quorvel-server &&
    cmake -S . -B "$build_windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DQUORVEL_NATIVE_SERVER="$(realpath "$build")/quorvel-server" >/dev/null &&
    cmake --build "$build_windows" -j2 &&
    ctest --test-dir "$build_windows" --output-on-failure --timeout 600 -j2
}
# The release is built from the last commit, in scratch directories of its own.
release() { /usr/bin/python3 tests/release/release_test.py; }
asan() { scripts/sanitize.sh address; }
tsan() { scripts/sanitize.sh thread; }
fuzz() { scripts/fuzz.sh; }

all=(unit windows release asan tsan fuzz)
stages=("$@")
((${#stages[@]})) || stages=("${all[@]}")
for stage in "${stages[@]}"; do
  [[ " ${all[*]} " == *" $stage "* ]] || { echo "usage: $0 [${all[*]}]..." >&2; exit 2; }
done

summary=()
failed=0
for stage in "${stages[@]}"; do
  echo "=== stage $stage"
  start=$SECONDS
  status=0
  "$stage" || status=$?
  if ((status == 0)); then result=passed; else result="FAILED (status $status)"; failed=1; fi
  summary+=("$stage: $result in $((SECONDS - start)) s")
done
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
