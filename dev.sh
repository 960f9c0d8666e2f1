#!/usr/bin/env bash
# Set-up, build and run for the lorquin helper programs on Debian 12.
#   ./dev.sh test   install what is missing, build, run every test; then again under ASan+UBSan,
#                   and the library's and sidecar's tests under TSan
#   ./dev.sh demo   install what is missing, build, run the host demo of lorquin-p2p
#   ./dev.sh tsan   install what is missing, build under ThreadSanitizer, run the library and sidecar tests
#   ./dev.sh bench  install what is missing, build (release), run every benchmark under bench/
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
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "dev.sh: installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

jobs=$(nproc)

# build DIR [cmake args...]
build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DLORQUIN_WERROR=ON "$@" >/dev/null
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
    -DLORQUIN_BENCH=OFF >/dev/null
  cmake --build "$root/build-tsan" -j "$jobs" --target mesh_test p2p_unit_test p2p_e2e_test lorquin-p2p
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_tests "$root/build-tsan" -L '^(mesh_test|p2p_unit_test|p2p_e2e_test)$'
}

case "${1:-}" in
  test)
    install_missing
    build "$root/build"
    run_tests "$root/build"
    build "$root/build-asan" -DLORQUIN_SANITIZE=address,undefined -DLORQUIN_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests "$root/build-asan"
    run_tsan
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
    echo "usage: ./dev.sh test | demo | tsan | bench" >&2
    exit 64
    ;;
esac
