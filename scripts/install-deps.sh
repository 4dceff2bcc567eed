#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing wendlow need.
# Idempotent: packages already present are left alone, and apt is only asked
# when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libcurl4-openssl-dev
  libfmt-dev libimgui-dev libsdl2-dev libgl-dev libsdbus-c++-dev libsystemd-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # services and real tools the tests drive
  dbus systemd python3-dbus python3-gi xvfb xauth x11-utils xdotool xclip
  tesseract-ocr tesseract-ocr-eng imagemagick nodejs curl hyperfine
  fonts-dejavu-core fonts-droid-fallback
)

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
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
