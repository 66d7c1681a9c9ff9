#!/usr/bin/env bash
# Installs the system packages corvane needs to build and test. Idempotent: installs only what
# is missing. Debian/Ubuntu through apt-get, macOS through Homebrew.
set -euo pipefail

debian_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libre2-dev libutf8proc-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm lsof procps zsh
  # The external-verifier tests make a loopback certificate with the openssl tool.
  openssl
  # The control panel's browser tests: Chromium, and CJK fonts so that its screenshots are legible.
  chromium fonts-noto-cjk
  # The desktop shell (GTK, WebKitGTK, the status item) and its tests on a private X server.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsoup-3.0-dev
  xvfb xauth dbus-x11
  # bench/compare.sh measures content search side by side with ripgrep.
  ripgrep
  # scripts/package.sh and the package's test: the Debian tools, the package checker, and what the
  # package recommends, so that installing it needs nothing from the network.
  dpkg-dev binutils lintian zenity xdg-utils
  # scripts/portability.sh reads the sources as a Mac's preprocessor sees them.
  unifdef
)
brew_packages=(cmake ninja pkg-config ccache boost nlohmann-json re2 utf8proc openssl@3
  googletest google-benchmark node ripgrep)

if [[ "$(uname -s)" == "Darwin" ]]; then
  missing=()
  for p in "${brew_packages[@]}"; do
    brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    brew install "${missing[@]}"
  fi
  exit 0
fi

missing=()
for p in "${debian_packages[@]}"; do
  # Node may come from elsewhere than Debian's packages; a working node and npm will do.
  if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
    continue
  fi
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
