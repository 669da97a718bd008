#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (clang-14, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each over its seed corpus, for
# FUZZ_SECONDS (default 30) or, when FUZZ_RUNS is set, for that many inputs.
# Arguments name the targets to run (default: all). Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${FUZZ_BUILD_DIR:-${BUILD_DIR:-build}-fuzz}
seconds=${FUZZ_SECONDS:-30}
runs=${FUZZ_RUNS:-}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQUORVEL_BUILD_FUZZ=ON \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j2

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/*_fuzz.cc; do
    name=$(basename "$source" _fuzz.cc)
    targets+=("$name")
  done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fuzz-XXXXXX")
failed=()
for name in "${targets[@]}"; do
  program="$build/fuzz/${name}_fuzz"
  seeds="tests/fuzz/corpus/$name"
  [[ -x "$program" ]] || { echo "fuzz: no target $name" >&2; exit 2; }
  [[ -d "$seeds" ]] || { echo "fuzz: $name has no seed corpus in $seeds" >&2; exit 2; }
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/findings"
  # New inputs go to the scratch corpus; the seeds are only read.
  options=(-artifact_prefix="$work/findings/" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048)
  if [[ -n "$runs" ]]; then options+=(-runs="$runs"); else options+=(-max_total_time="$seconds"); fi
  if [[ -f "tests/fuzz/$name.dict" ]]; then options+=(-dict="tests/fuzz/$name.dict"); fi
  start=$SECONDS
  status=0
  "$program" "${options[@]}" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if ((status != 0)) || compgen -G "$work/findings/*" >/dev/null; then
    failed+=("$name")
    echo "fuzz: $name: FINDING (status $status) after ${executed:-?} inputs; log and input in $work" >&2
    tail -60 "$work/log" >&2
    for finding in "$work"/findings/*; do
      [[ -f "$finding" ]] || continue
      echo "input $finding:" >&2
      od -A d -t x1z -v "$finding" | head -40 >&2
    done
  else
    echo "fuzz: $name: ${executed:-?} inputs in $((SECONDS - start)) s, corpus $(ls "$work/corpus" | wc -l) files, no finding"
    rm -rf "$work"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]} (kept in $scratch)" >&2
  exit 1
fi
rm -rf "$scratch"
