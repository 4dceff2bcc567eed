#!/usr/bin/env bash
# Installs the Debian 12 packages that wendlow needs.
#   scripts/install-deps.sh          what building and running wendlow need
#   scripts/install-deps.sh --tests  also what the test suite, the fuzz runs and
#                                    the benchmarks add
# Idempotent and quiet: packages already present are left alone, and apt is
# only asked when something is missing.
set -euo pipefail

# Building: the toolchain and the libraries' development packages, which
# bring the shared libraries that wendlow links (fmt, toml++, SDL2, OpenGL,
# sdbus-c++, libsystemd) along.
BUILD=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libcurl4-openssl-dev
  libfmt-dev libimgui-dev libsdl2-dev libgl-dev libsdbus-c++-dev libsystemd-dev
)

# Running, beyond the linked libraries: libcurl is loaded with dlopen on the
# first request (only its headers are used at build time), and the popup's
# text and CJK fonts. The desktop tools (spectacle, tesseract, wl-clipboard or
# xclip, notify-send, qdbus6, busctl) are the desktop's own and are used when
# present; they are not installed here.
RUN=(
  libcurl4
  fonts-dejavu-core fonts-droid-fallback
)

# The tests: their libraries, the fuzzing toolchain, the bus, the X server and
# the real tools they drive, and the real KDE peers (kglobalaccel5, the
# portal with its KDE back-end, KWin, Qt 6's qdbus).
TESTS=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  dbus systemd python3-dbus python3-gi
  xvfb xauth x11-utils x11-xserver-utils xdotool xclip wl-clipboard
  tesseract-ocr tesseract-ocr-eng imagemagick nodejs curl hyperfine
  libkf5globalaccel-bin xdg-desktop-portal xdg-desktop-portal-kde kwin-wayland qdbus-qt6
)

PACKAGES=("${BUILD[@]}" "${RUN[@]}")
case "${1:-}" in
  "") ;;
  --tests) PACKAGES+=("${TESTS[@]}") ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi
