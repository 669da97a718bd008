#!/usr/bin/env bash
# Builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
# The tests talk only to servers they start on loopback; a proxy named in the
# environment would stand between them (the proxy tests set their own).
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
ctest --test-dir "$build" --output-on-failure --timeout 600 -j2

# The Windows client, cross-built with mingw-w64 and tested under Wine.
build_windows=${BUILD_DIR_WINDOWS:-$build-windows}
# The interop scenarios pair quorvel.exe with the Linux build's publisher.
cmake -S . -B "$build_windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DQUORVEL_NATIVE_SERVER="$(realpath "$build")/quorvel-server" >/dev/null
cmake --build "$build_windows" -j2
ctest --test-dir "$build_windows" --output-on-failure --timeout 600 -j2
