#!/bin/bash
# `make install-built` into a temporary DESTDIR, then, with the source and
# build trees hidden (tmpfs over them in a mount namespace of its own), the
# installed nas-host runs its demo with the installed nas-appliance and
# plugin, found from PATH alone; then `make uninstall` leaves no file.
# Runs as root (mount namespaces); skipped (77) otherwise.
# The 32-bit plugin's install is the m32 flavour's own test
# (install_plugin_test.sh).
# Usage: install_test.sh SOURCE_DIR RELEASE_BUILD_DIR
set -u
src=$(realpath "$1") build=$(realpath "$2")
fail() { echo "FAIL: $*"; exit 1; }
if [[ $(id -u) != 0 ]] || ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: needs root and mount namespaces (unshare -m) to hide the build tree"
    exit 77
fi
dest=$(mktemp -d /tmp/nas-install-test.XXXXXX) || fail "mktemp"
trap 'rm -rf "$dest"' EXIT
prefix=/usr/local
make -s -C "$src" install-built DESTDIR="$dest" PREFIX=$prefix BUILD_RELEASE="$build" \
    BUILD_M32= >"$dest.log" 2>&1 || { cat "$dest.log"; rm -f "$dest.log"; fail "make install-built"; }
rm -f "$dest.log"
root=$dest$prefix
echo "installed:"
(cd "$dest" && find . -type f | sort)

# Nothing in the installed files points into the trees they came from.
for f in "$root"/bin/* "$root"/lib/*/libvendor_nas_plugin.so; do
    readelf -d "$f" | grep -qE 'RPATH|RUNPATH' && fail "$f has a run path: $(readelf -d "$f" | grep PATH)"
    strings "$f" | grep -qF -e "$build" -e "$src/" && fail "$f names $build or $src"
done

# The trees hidden from here on: the build first (it may lie inside the
# source tree). The script itself is read whole before that.
out=$(NAS_HIDE="$build $src" PATH="$root/bin:/usr/bin:/bin" unshare -m bash -c '
    set -u
    for d in $NAS_HIDE; do
        [[ -d $d ]] && { mount -t tmpfs -o size=1m nas-hidden "$d" || exit 90; }
    done
    for d in $NAS_HIDE; do
        [[ ! -e $d || -z $(ls -A "$d") ]] || exit 91
    done
    echo "nas-host is $(command -v nas-host)"
    cd /tmp && nas-host demo --quick 2>&1
' 2>&1)
status=$?
echo "$out"
[[ $status != 90 && $status != 91 ]] || fail "could not hide the trees (status $status)"
[[ $status == 0 ]] || fail "the installed demo exited with $status"
grep -qxF "nas-host is $root/bin/nas-host" <<<"$out" || fail "not the installed nas-host"
grep -qF "nas-host demo: the plugin $root/lib/x86_64-linux-gnu/libvendor_nas_plugin.so, loaded as the host loads it" <<<"$out" ||
    fail "the demo does not name the installed plugin"

make -s -C "$src" uninstall DESTDIR="$dest" PREFIX=$prefix || fail "make uninstall"
left=$(cd "$dest" && find . ! -type d)
[[ -z $left ]] || fail "make uninstall left: $left"
echo "ok: installed, ran the installed demo, uninstalled"
