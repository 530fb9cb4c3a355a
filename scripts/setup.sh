#!/usr/bin/env bash
# Installs what is missing, builds, and then either runs the simulator on the
# samples ("run"), runs every test: normal build, sanitizer build and the
# bounded fuzz runs ("test"), or builds and runs the benchmarks in a Release
# build ("bench").
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
what="${1:-run}"
shift || true

packages=(cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev socat tzdata locales
          qt6-base-dev qt6-translations-l10n fonts-ipafont-gothic xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node.js and npm run the third-party SECS peer of the interoperability
# tests, so only the test command needs them. Checked by command, not by
# package: some Node.js packages bring npm with them, and installing Debian's
# npm beside those would conflict.
if [ "$what" = test ]; then
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The peer package, pinned in tests/interop/package.json and its lock file.
# A failed install is not fatal here: the interoperability tests then fail
# and say why.
if [ "$what" = test ]; then
  if ! (cd tests/interop && npm install --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "npm install in tests/interop failed: the interoperability tests will fail" >&2
  fi
fi

jobs="$(nproc)"
build() { # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$what" in
  run)
    build build
    # The console equipment and host against each other on the samples (or
    # on the condition file given).
    bash scripts/run-samples.sh "$here/build/pelmora-console" "${1:-samples/zrs.ini}"
    ;;
  test)
    log="$(mktemp)"
    trap 'rm -f "$log"' EXIT
    # Warnings are errors here (and in CI), never in a user's build.
    build build -DPELMORA_WERROR=ON
    (cd build && ctest --output-on-failure -j "$jobs") | tee "$log"
    build build-asan -DPELMORA_SANITIZE=ON -DPELMORA_WERROR=ON
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       ctest --output-on-failure -j "$jobs") | tee -a "$log"
    # ThreadSanitizer on the tests that open, send, receive and close through
    # the library's public interface with real sockets and peers, and on the
    # controller's own tests (the whole suite would take too long under it).
    # Tests are picked by their program's label.
    tsan_tests=(ZRSCommHsmsPeer_test ZRSCommSend_test ZRSCommOpen_test)
    for f in tests/ZRSCont*_test.cpp; do tsan_tests+=("$(basename "$f" .cpp)"); done
    tsan_labels="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
    cmake -S . -B build-tsan -G Ninja -DPELMORA_TSAN=ON -DPELMORA_BENCH=OFF >/dev/null
    # zrsc_args stands in for the controller program of the open tests.
    cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}" zrsc_args
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$here/tests/tsan.supp" \
       ctest --output-on-failure -j "$jobs" -L "$tsan_labels") | tee -a "$log"
    if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
      CC=clang CXX=clang++ build build-fuzz -DPELMORA_FUZZ=ON -DPELMORA_TESTS=OFF -DPELMORA_BENCH=OFF -DPELMORA_WERROR=OFF
      # Every target gets an equal share of about three minutes (at least
      # 10 s each); one input that takes more than 30 s is a finding too.
      targets=(tests/fuzz/*_fuzz.cpp)
      seconds=$(( 170 / ${#targets[@]} ))
      [ "$seconds" -ge 10 ] || seconds=10
      for f in "${targets[@]}"; do
        name="$(basename "$f" .cpp)"
        corpus="tests/fuzz/corpus/${name%_fuzz}"
        work="$(mktemp -d)"
        cp -r "$corpus"/. "$work"/ 2>/dev/null || true
        echo "fuzzing $name for $seconds s"
        (cd "$work" && "$here/build-fuzz/$name" -max_total_time="$seconds" -timeout=30 \
           -print_final_stats=0 . >/dev/null 2>"$work.log") \
          || { tail -n 60 "$work.log"; echo "fuzz target $name failed"; exit 1; }
        rm -rf "$work" "$work.log"
      done
    fi
    # One closing line for both test runs.
    total=$(grep -Eo 'tests failed out of [0-9]+' "$log" | awk '{s+=$5} END {print s+0}')
    failed=$(grep -Eo '[0-9]+ tests failed out of' "$log" | awk '{s+=$1} END {print s+0}')
    echo "$((total - failed)) passed, $failed failed"
    ;;
  bench)
    # Speed is measured on optimised code only: a build of its own, Release.
    build build-bench -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCH=ON -DPELMORA_TESTS=OFF
    for b in build-bench/*_bench; do
      [ -x "$b" ] || continue
      echo "== $(basename "$b")"
      "$b" "$@"
    done
    # Two processes beside the raw TCP floor (its own options, not these).
    echo "== pelmora-bench-two-process"
    build-bench/pelmora-bench-two-process
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|bench" >&2; exit 2 ;;
esac
