#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, and the pinned npm icon set.
# Quick when everything is present: apt-get runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates ccache clang-format-14
  # core libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libfmt-dev libexpected-dev
  libhowardhinnant-date-dev libssl-dev libcurl4-openssl-dev libicu-dev
  # platform facilities
  libsecret-1-dev libpulse-dev libsoxr-dev libsamplerate0-dev libsndfile1-dev libspeexdsp-dev
  libtgowt-dev libopencv-dnn-dev libarchive-dev libdbus-1-dev
  # ui
  libsdl2-dev libx11-dev libxext-dev libcairo2-dev libpango1.0-dev librsvg2-dev fonts-inter fontconfig
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev libfuzzer-14-dev libxtst-dev gdb
  libglib2.0-bin
  # services the tests start
  dbus dbus-bin gnome-keyring pulseaudio pulseaudio-utils xvfb xauth
  # the second person's voice when trying a room alone (scripts/run-with-service.sh)
  espeak-ng
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm comes with the machine's Node.js where there is one; Debian's otherwise.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The line icons: a published open icon set, pinned. Installed into the source tree's ignored folder
# and embedded into the program at build time.
LUCIDE_VERSION=1.87.0
here="$(cd "$(dirname "$0")/.." && pwd)"
icons="$here/third_party_npm"
if [ ! -f "$icons/node_modules/lucide-static/package.json" ] || \
   ! grep -q "\"version\": \"$LUCIDE_VERSION\"" "$icons/node_modules/lucide-static/package.json"; then
  mkdir -p "$icons"
  (cd "$icons" && [ -f package.json ] || echo '{"name":"wj-icons","private":true}' > package.json)
  (cd "$icons" && npm install --no-audit --no-fund --save-exact "lucide-static@$LUCIDE_VERSION" >/dev/null)
fi
