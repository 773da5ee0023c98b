#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libssl-dev libboost-dev libmsgpack-cxx-dev
      libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
      libp11-kit-dev libutfcpp-dev qt6-base-dev qt6-base-dev-tools libxcb1-dev
      desktop-file-utils librsvg2-bin
      fonts-wqy-microhei opensc python3-pykcs11 libnss3-tools softhsm2 dbus xvfb xauth
      openbox xdotool x11-utils imagemagick gnutls-bin p11-kit p11-kit-modules qt6-wayland weston)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
