#!/usr/bin/env bash
# Builds TessellonShell.app on a Mac, in four steps: configure a Release tree with the libraries
# linked in, build the shell (which places corvane in the bundle), sign the backend inside the
# bundle, then sign the bundle, whose seal covers the backend's signature.
#
#   scripts/macos-bundle.sh      # prints where the signed TessellonShell.app is
#
# Environment: CORVANE_BUILD_DIR (build/macos), CORVANE_SIGN_IDENTITY ("-": ad hoc, for this Mac;
# a Developer ID identity signs with the hardened runtime and a timestamp, ready for
# notarisation), CMAKE_OSX_ARCHITECTURES (this Mac's), CORVANE_ALLOW_SHARED_DEPS=1 to accept
# programs that load libraries from outside the system.
set -euo pipefail
if [[ "$(uname -s)" != Darwin ]]; then
  echo "macos-bundle: this builds the macOS application; run it on a Mac" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${CORVANE_BUILD_DIR:-$root/build/macos}"
identity="${CORVANE_SIGN_IDENTITY:--}"

# 1. Configure. Homebrew's OpenSSL is keg-only: it is named explicitly.
"$root/scripts/deps.sh"
generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF \
  -DCORVANE_STATIC_DEPS=ON -DCMAKE_PREFIX_PATH="$(brew --prefix)" \
  -DOPENSSL_ROOT_DIR="$(brew --prefix openssl@3)" \
  ${CMAKE_OSX_ARCHITECTURES:+"-DCMAKE_OSX_ARCHITECTURES=$CMAKE_OSX_ARCHITECTURES"}

# 2. Build.
cmake --build "$build" --target TessellonShell
app="$build/shell/macos/TessellonShell.app"
backend="$app/Contents/Resources/backend/corvane"
if [[ ! -x "$app/Contents/MacOS/TessellonShell" || ! -x "$backend" ]]; then
  echo "macos-bundle: the build did not produce $app with its backend" >&2
  exit 1
fi

# Both programs must start on a Mac without Homebrew: only the system's libraries may be loaded.
foreign=$(otool -L "$app/Contents/MacOS/TessellonShell" "$backend" |
  awk '/^\t/ && $1 !~ /^(\/usr\/lib\/|\/System\/Library\/)/ { print $1 }' | sort -u)
if [[ -n "$foreign" ]]; then
  echo "macos-bundle: the programs load libraries from outside the system:" >&2
  while read -r library; do echo "  $library" >&2; done <<<"$foreign"
  if [[ "${CORVANE_ALLOW_SHARED_DEPS:-}" != 1 ]]; then
    echo "macos-bundle: install static builds of them, or set CORVANE_ALLOW_SHARED_DEPS=1 for a" \
         "bundle that runs only where they are installed" >&2
    exit 1
  fi
fi

# 3. and 4. Sign from the inside out: the nested backend, then the bundle.
sign=(codesign --force --sign "$identity")
if [[ "$identity" == - ]]; then
  sign+=(--timestamp=none)
else
  sign+=(--timestamp --options runtime)
fi
xattr -cr "$app"
"${sign[@]}" --identifier app.tessellon.corvane "$backend"
"${sign[@]}" "$app"
codesign --verify --strict --deep --verbose=2 "$app"

echo "macos-bundle: $app"
echo "macos-bundle: install it with: ditto \"$app\" /Applications/TessellonShell.app"
