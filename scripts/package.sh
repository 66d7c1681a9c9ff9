#!/usr/bin/env bash
# Builds the Debian package of corvane and the Tessellon desktop application from this tree: a
# Release build with the libraries linked in (build/package), laid out under /usr by
# `cmake --install`, with the copyright file, a changelog and the control file around it.
# Prints the package's path on standard output; everything else goes to standard error.
#
# Environment: CORVANE_PACKAGE_BUILD_DIR (default build/package), CORVANE_PACKAGE_MAINTAINER.
set -euo pipefail
umask 022
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${CORVANE_PACKAGE_BUILD_DIR:-$root/build/package}"
maintainer="${CORVANE_PACKAGE_MAINTAINER:-corvane maintainers <maintainers@corvane.example>}"
die() { echo "package: $*" >&2; exit 1; }

"$root/scripts/deps.sh" >&2
# The same compiler flags as scripts/run.sh: both builds share the compiler cache's entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF \
    -DCORVANE_STATIC_DEPS=ON >&2
fi
cmake --build "$build" >&2
[[ -x "$build/shell/gtk/tessellon-shell" ]] ||
  die "the desktop application was not built (its GTK, WebKitGTK and AppIndicator files are missing)"

version=$("$build/src/app/corvane" -version)
version=${version#corvane }
[[ "$version" =~ ^[0-9][0-9A-Za-z.+~]*$ ]] || die "unusable version '$version'"
machine=$(LC_ALL=C readelf -h "$build/src/app/corvane" | sed -n 's/^ *Machine: *//p')
case "$machine" in
  "Advanced Micro Devices X86-64") arch=amd64 ;;
  AArch64) arch=arm64 ;;
  "Intel 80386") arch=i386 ;;
  ARM) arch=armhf ;;
  "RISC-V") arch=riscv64 ;;
  *) die "no Debian architecture known for the machine '$machine'" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The layout of a source package's build: dpkg-shlibdeps reads the package names from
# debian/control and expects the files in debian/<package>, beside its DEBIAN folder.
tree="$work/debian/corvane"
DESTDIR="$tree" cmake --install "$build" --prefix /usr >&2
while IFS= read -r -d '' file; do
  if [[ "$(head -c 4 "$file")" == $'\x7fELF' ]]; then
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$file"
  fi
done < <(find "$tree" -type f -perm -u+x -print0)
find "$tree/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

# A changelog dated by the last commit, so that the same tree gives the same package.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"
doc="$tree/usr/share/doc/corvane"
install -d "$doc"
install -m 0644 "$root/packaging/linux/copyright" "$doc/copyright"
{
  printf 'corvane (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$version" "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n > "$doc/changelog.gz"

install -d "$tree/DEBIAN"
printf 'Source: corvane\n\nPackage: corvane\nArchitecture: any\n' > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O \
  -edebian/corvane/usr/lib/tessellon/backend/corvane -edebian/corvane/usr/lib/tessellon/tessellon-shell)
shlibs=${shlibs#shlibs:Depends=}
[[ -n "$shlibs" ]] || die "dpkg-shlibdeps found no library the programs need"

(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$tree/DEBIAN/md5sums"
installed_size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
# lsof and ps find and check an earlier running copy before this one takes its ports over;
# zenity is the panel's folder chooser (a path can be typed instead) and xdg-open opens the panel
# in a browser in desktop mode without the application (the address is printed otherwise).
cat > "$tree/DEBIAN/control" <<CONTROL
Package: corvane
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $shlibs, lsof, procps
Recommends: zenity, xdg-utils
Section: utils
Priority: optional
Description: local MCP tool server for AI chat clients, with a desktop panel
 corvane lets an AI chat client that speaks the Model Context Protocol read
 and write files inside directories you confirmed, run shell commands and
 drive terminal sessions on this computer. It serves MCP over standard
 input/output and over streamable HTTP on loopback, can publish the endpoint
 through a tunnel client you installed, and guards it with its own OAuth
 server whose every connection request you approve.
 .
 The package holds the corvane command, the Tessellon desktop application
 that shows its control panel, and a systemd user unit that runs it without
 a window at login.
CONTROL

# Only this one package in the build folder, so that corvane_*.deb names it.
rm -f "$build"/corvane_*.deb
deb="$build/corvane_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >&2
echo "$deb"
