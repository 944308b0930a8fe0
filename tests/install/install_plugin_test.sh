#!/bin/bash
# The plugin of one build installed as `make install` installs it (component
# plugin, stripped) into a temporary DESTDIR: it lands in the library folder
# of its word size, is of that class, and has no run path into the build.
# Usage: install_plugin_test.sh BUILD_DIR MULTIARCH ELF32|ELF64
set -u
build=$(realpath "$1") multiarch=$2 class=$3
fail() { echo "FAIL: $*"; exit 1; }
dest=$(mktemp -d /tmp/nas-install-plugin.XXXXXX) || fail "mktemp"
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr/local --strip --component plugin ||
    fail "cmake --install"
echo "installed:"
(cd "$dest" && find . -type f | sort)
lib=$dest/usr/local/lib/$multiarch/libvendor_nas_plugin.so
[[ -f $lib ]] || fail "no plugin in lib/$multiarch"
readelf -h "$lib" | grep -q "Class: *$class" || fail "$lib is not $class"
! readelf -d "$lib" | grep -qE 'RPATH|RUNPATH' || fail "$lib has a run path"
! strings "$lib" | grep -qF "$build" || fail "$lib names $build"
[[ $(cd "$dest" && find . -type f | wc -l) == 1 ]] || fail "more than the plugin installed"
echo "ok: $lib ($class)"
