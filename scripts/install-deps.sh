#!/usr/bin/env bash
# Installs every Debian package Quillet needs to build, run and test, or,
# given package names, just those (the benchmarks and the fuzzers name their
# extra tools). Idempotent: only missing packages are installed, and the
# package lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config ccache make
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsqlite3-dev libvips-dev libjpeg62-turbo-dev libheif-dev libpoppler-cpp-dev libzip-dev zip
  libxml2-dev libgmime-3.0-dev libicu-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libspdlog-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libcairo2-dev
  xvfb xauth dbus-x11 dbus-daemon libglib2.0-bin jq
  chromium
  dpkg-dev fakeroot lintian desktop-file-utils appstream librsvg2-bin bash-completion
)
# The page tests run under node with npm; a node that ships its own npm needs
# nothing more.
if [ $# -eq 0 ] && ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

if [ $# -gt 0 ]; then
  PACKAGES=("$@")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
