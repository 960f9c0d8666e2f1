#!/usr/bin/env bash
# Set-up, build and run for the lorquin helper programs on Debian 12.
#   ./dev.sh test   install what is missing, build, run every test; then again under ASan+UBSan,
#                   and the library's and sidecar's tests under TSan
#   ./dev.sh demo   install what is missing, build, run the host demo of lorquin-p2p
#   ./dev.sh tsan   install what is missing, build under ThreadSanitizer, run the library and sidecar tests
#   ./dev.sh bench  install what is missing, build (release), run every benchmark under bench/
#   ./dev.sh fuzz   install what is missing, build the libFuzzer targets with clang, run each for a
#                   bounded time (also the last step of ./dev.sh test)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

# Debian packages the build, the tests and the benchmarks need.
packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libsodium-dev libidn2-dev
  libqpdf-dev libpoppler-cpp-dev
  libpocketsphinx-dev pocketsphinx-en-us
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev  # lorquin-speech: audio through FFmpeg
  pocketsphinx-testdata ffmpeg pocketsphinx  # speech tests' clips and conversions; the benchmark's anchor
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ngtcp2-client ngtcp2-server iperf3 python3-numpy
  poppler-utils  # pdftotext, the anchor of bench_pdf_text
  clang libfuzzer-14-dev  # the libFuzzer targets (./dev.sh fuzz)
  git  # unpacks the llama.cpp sources lorquin-names builds (tools/names/fetch_llama.sh)
  iproute2  # network namespaces and veth pairs of the direct-path tests (ip netns)
  nftables  # NAT routers and blackholed links of the relay-to-direct namespace tests
  python3-zeroconf  # the local-network lookup tests check interoperability against it
  ccache  # every build tree of this machine, in any clone, shares one compiler cache
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # npm fetches the llama.cpp sources; a Node.js installed from elsewhere brings its own npm, and
  # Debian's npm package conflicts with it, so the package is only for machines with no npm at all.
  command -v npm >/dev/null || missing+=(npm)
  if ((${#missing[@]})); then
    echo "dev.sh: installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  # llama.cpp's sources, once, into a cache outside the build trees (checksum-checked).
  "$root/tools/names/fetch_llama.sh" >/dev/null
}

jobs=$(nproc)

# One compiler cache for every build tree and every clone on this machine: paths under the
# checkout are hashed relative to it and the working directory is left out of the hash, so a fresh
# clone in another folder (as CI makes) compiles nothing that an earlier build compiled already.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-30G}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# build DIR [cmake args...]
build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DLORQUIN_WERROR=ON "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# run_tests DIR [ctest args...]
run_tests() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

# The library and the sidecar under ThreadSanitizer (the other programs are single-threaded).
run_tsan() {
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DLORQUIN_WERROR=ON -DLORQUIN_SANITIZE=thread \
    -DLORQUIN_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$root/build-tsan" -j "$jobs" --target mesh_test relay_test p2p_unit_test p2p_e2e_test lorquin-p2p
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_tests "$root/build-tsan" -L '^(mesh_test|relay_test|p2p_unit_test|p2p_e2e_test)$'
}

# Every libFuzzer target (bin/*_fuzz of build-fuzz) for a bounded time, from its corpus and its
# hand-made seeds; a crash, a leak, a hang or a sanitizer report fails the run. Skipped without clang.
fuzz_seconds=${LORQUIN_FUZZ_SECONDS:-30}
run_fuzz() {
  if ! command -v clang++ >/dev/null; then
    echo "dev.sh: no clang++, fuzz targets not run"
    return 0
  fi
  local dir="$root/build-fuzz"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DLORQUIN_WERROR=ON -DLORQUIN_FUZZ=ON \
    -DLORQUIN_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_targets
  # One target per core at a time; each one's output is printed whole when it ends.
  local target failed=0 running=0
  local logs="$dir/fuzz/logs"
  mkdir -p "$logs"
  fuzz_one() {
    local target=$1 name
    name=$(basename "$target")
    local corpus=("$dir/fuzz/$name/corpus")
    [ -d "$dir/fuzz/$name/seeds" ] && corpus+=("$dir/fuzz/$name/seeds")
    local status=0
    (cd "$dir/fuzz/$name" && "$target" -max_total_time="$fuzz_seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "${corpus[@]}") >"$logs/$name.log" 2>&1 || status=$?
    local report
    if [ $status -eq 0 ]; then
      report="== $name (${fuzz_seconds} s): ok"$'\n'"$(tail -n 12 "$logs/$name.log")"
    else
      report="== $name (${fuzz_seconds} s): FAILED, status $status"$'\n'"$(cat "$logs/$name.log")"
    fi
    printf '%s\n' "$report"
    return $status
  }
  for target in "$dir"/bin/*_fuzz; do
    [ -x "$target" ] || continue
    if ((running >= jobs)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  return $failed
}

# `cmake --install` of DIR into a temporary prefix puts exactly the six programs in bin/ and the
# two protocol documents in the doc folder.
check_install() {
  local prefix
  prefix=$(mktemp -d)
  cmake --install "$1" --prefix "$prefix" >/dev/null
  local want got
  want=$(printf '%s\n' bin/lorquin-graph bin/lorquin-names bin/lorquin-p2p bin/lorquin-pdf-text \
    bin/lorquin-relay bin/lorquin-speech share/doc/lorquin/lorquin-p2p-PROTOCOL.md \
    share/doc/lorquin/lorquin-relay-PROTOCOL.md)
  got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
  rm -rf "$prefix"
  if [ "$want" != "$got" ]; then
    printf 'dev.sh: cmake --install put these files:\n%s\ninstead of:\n%s\n' "$got" "$want" >&2
    return 1
  fi
  echo "dev.sh: cmake --install puts the six programs and the two protocol documents in place"
}

case "${1:-}" in
  test)
    install_missing
    build "$root/build"
    run_tests "$root/build"
    check_install "$root/build"
    build "$root/build-asan" -DLORQUIN_SANITIZE=address,undefined -DLORQUIN_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests "$root/build-asan"
    run_tsan
    run_fuzz
    ;;
  fuzz)
    install_missing
    run_fuzz
    ;;
  tsan)
    install_missing
    run_tsan
    ;;
  demo)
    install_missing
    build "$root/build"
    "$root/build/bin/host-demo" "$root/build/bin/lorquin-p2p"
    ;;
  bench)
    install_missing
    build "$root/build-release" -DCMAKE_BUILD_TYPE=Release
    for b in "$root"/build-release/bin/bench_*; do
      [ -x "$b" ] || continue
      echo "== $(basename "$b")"
      "$b"
    done
    ;;
  *)
    echo "usage: ./dev.sh test | demo | tsan | bench | fuzz" >&2
    exit 64
    ;;
esac
