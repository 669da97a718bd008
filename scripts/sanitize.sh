#!/usr/bin/env bash
# The tests on sanitized builds, each in its own build directory beside
# BUILD_DIR (default build):
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                 the whole suite (BUILD_DIR-asan)
#   scripts/sanitize.sh thread    ThreadSanitizer, the tests labelled "threads":
#                                 queues, HTTP client, download queue, publisher,
#                                 and the whole runs that download (BUILD_DIR-tsan)
# The Python end-to-end tests start the sanitized client and server too. Any
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
scripts/install-deps.sh
base=${BUILD_DIR:-build}

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# The client ends every run with status 1, which is also what a sanitizer
# ends with by default: a report would pass for a normal end. So a report
# ends the process with a status of its own and also goes to a file, any of
# which fails the run (UndefinedBehaviorSanitizer ignores log_path beside
# AddressSanitizer and writes to standard error).
case "$kind" in
  address)
    build=$base-asan
    flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    targets=(all)
    labels=()
    export ASAN_OPTIONS="exitcode=86:log_path=$reports/asan:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="exitcode=87:print_stacktrace=1"
    ;;
  thread)
    build=$base-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    # Only what the labelled tests run.
    targets=(sync_queue_tests sync_list_tests server_tests quorvel quorvel_client_at quorvel_client_keyed
             quorvel_client_next quorvel-server)
    labels=(-L threads)
    export TSAN_OPTIONS="exitcode=88:log_path=$reports/tsan:second_deadlock_stack=1"
    ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 2
    ;;
esac

# The package test installs the package: it tests packaging, not the
# program, and runs on the plain build only.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_TEST_PACKAGE=OFF \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

# As in test.sh: the tests talk only to servers they start on loopback.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
status=0
ctest --test-dir "$build" "${labels[@]}" --output-on-failure --timeout 900 -j2 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/*
  echo "sanitizer reports above" >&2
  status=1
fi
exit "$status"
