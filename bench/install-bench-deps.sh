#!/usr/bin/env bash
# Tools the benchmarks compare against: hyperfine, Pillow, djpeg, GNU time.
set -euo pipefail
need=()
for p in hyperfine python3-pil libjpeg-turbo-progs time xvfb xauth; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
