#!/usr/bin/env bash
# Sets up what the build and the tests need:
#   1. the Debian packages (installed with apt-get when run as root, otherwise
#      the exact apt-get line is printed and the script stops);
#   2. the sources of libfdt and XZ Embedded, taken from Debian source packages
#      through a private apt configuration and cached outside the source tree;
#   3. systemd-boot for 32-bit ARM (a boot manager the tests start the image
#      from), unpacked from Debian's armhf binary package the same way: the
#      system's dpkg architectures and package state stay untouched.
#
# Usage: tools/deps.sh [--print-dirs]
#   --print-dirs  print "LIBFDT_DIR=...", "XZ_DIR=..." and "SYSTEMD_BOOT_EFI=..."
#                 for the build
#
# Environment:
#   TOVAK_DEPS_CACHE   cache directory (default ~/.cache/tovak-boot)
#   TOVAK_LIBFDT_DIR   use this libfdt source instead of the Debian package:
#                      a dtc checkout, or any directory holding fdt.c and libfdt.h
#   TOVAK_XZ_DIR       use this XZ Embedded source instead of the Debian package:
#                      an xz-embedded checkout, or any directory holding
#                      xz_dec_stream.c and xz.h
#   TOVAK_SYSTEMD_BOOT_EFI  use this systemd-boot EFI program for 32-bit ARM
#                      (systemd-bootarm.efi) instead of the Debian package
set -euo pipefail

PACKAGES=(
  cmake make g++ g++-multilib lib32asan8 lib32ubsan1 googletest python3 xz-utils
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  qemu-system-arm qemu-efi-arm u-boot-qemu u-boot-tools device-tree-compiler
  dpkg-dev apt
  clang libclang-rt-14-dev
  swtpm sbsigntool efitools openssl
  mtools dosfstools
)

die() { echo "deps: $*" >&2; exit 1; }

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "deps: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2 || die "apt-get update failed"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 \
      || die "apt-get install failed for: ${missing[*]}"
  else
    echo "deps: missing packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

cache=${TOVAK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovak-boot}
mkdir -p "$cache"

source "$(dirname "${BASH_SOURCE[0]}")/apt_sources.sh"

# A private apt configuration: its own source entries, lists, cache and an
# empty package status, all of architecture armhf (the only binary package
# it fetches is for 32-bit ARM; source packages do not depend on it), so the
# system's sources, architectures and package state stay untouched.
apt_root=$cache/apt
apt_arch=armhf
apt_private() {
  apt-get \
    -o APT::Architecture=$apt_arch \
    -o APT::Architectures=$apt_arch \
    -o Dir::Etc::SourceList="$apt_root/sources.list" \
    -o Dir::Etc::SourceParts="$apt_root/parts" \
    -o Dir::Etc::Preferences="$apt_root/prefs" \
    -o Dir::Etc::PreferencesParts="$apt_root/prefs.d" \
    -o Dir::State::Lists="$apt_root/lists" \
    -o Dir::State::Status="$apt_root/status" \
    -o Dir::Cache="$apt_root" \
    -o Dir::Cache::Archives="$apt_root/archives" \
    -o Debug::NoLocking=1 \
    -o APT::Sandbox::User=root \
    "$@"
}

# Writes the private configuration from the system's sources and reads the
# package indexes, again only when the entries or the architecture changed
# since the last time (.updated holds what they were then).
apt_private_ready() {
  [[ -n "${apt_ready:-}" ]] && return 0
  mkdir -p "$apt_root/lists/partial" "$apt_root/archives/partial" "$apt_root/parts" "$apt_root/prefs.d"
  : > "$apt_root/status"
  system_source_entries /etc/apt "$apt_root/sources.list" "$apt_root/parts/system.sources" ||
    die "the system has no usable apt sources: add a \"deb\" entry to /etc/apt/sources.list or a \"Types: deb\" stanza to a file in /etc/apt/sources.list.d/*.sources"
  local stamp
  stamp=$(echo "$apt_arch"; cat "$apt_root/sources.list" "$apt_root/parts/system.sources")
  if [[ ! -f "$apt_root/.updated" || "$(cat "$apt_root/.updated")" != "$stamp" ]]; then
    apt_private update -qq >&2 || die "cannot read the Debian package indexes (network?)"
    printf '%s\n' "$stamp" > "$apt_root/.updated"
  fi
  apt_ready=1
}

# fetch_source PACKAGE DEST: unpacks the Debian source package PACKAGE
# (patches applied) into DEST once.
fetch_source() {
  local pkg=$1 dest=$2
  [[ -f "$dest/.complete" ]] && return 0
  local work=$cache/work-$pkg
  rm -rf "$work" "$dest"
  mkdir -p "$work"
  apt_private_ready
  (cd "$work" && apt_private source -qq --download-only "$pkg" >&2) \
    || die "cannot download the Debian source package '$pkg'"
  local dsc
  dsc=$(ls "$work"/*.dsc 2>/dev/null | head -n1) || true
  [[ -n "$dsc" ]] || die "no .dsc downloaded for '$pkg'"
  mkdir -p "$(dirname "$dest")"
  dpkg-source --no-check -x "$dsc" "$dest" >/dev/null 2>&1 \
    || die "cannot unpack the Debian source package '$pkg'"
  rm -rf "$work"
  touch "$dest/.complete"
}

# fetch_binary PACKAGE DEST FILE...: takes the FILEs (paths inside the
# package, e.g. usr/lib/...) out of the Debian binary package PACKAGE of the
# private configuration's architecture into DEST once, without installing
# the package; nothing else of it is unpacked.
fetch_binary() {
  local pkg=$1 dest=$2; shift 2
  [[ -f "$dest/.complete" ]] && return 0
  local work=$cache/work-$pkg
  rm -rf "$work" "$dest"
  mkdir -p "$work"
  apt_private_ready
  (cd "$work" && apt_private download -qq "$pkg:$apt_arch" >&2) \
    || die "cannot download the Debian package '$pkg:$apt_arch'"
  local deb
  deb=$(ls "$work"/*.deb 2>/dev/null | head -n1) || true
  [[ -n "$deb" ]] || die "no .deb downloaded for '$pkg:$apt_arch'"
  mkdir -p "$dest"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dest" "${@/#/./}" \
    || die "cannot take ${*} out of the Debian package '$pkg:$apt_arch'"
  rm -rf "$work"
  touch "$dest/.complete"
}

# The two libraries, reduced to the files the build uses.
if [[ -n "${TOVAK_LIBFDT_DIR:-}" ]]; then
  libfdt=$TOVAK_LIBFDT_DIR
  [[ -f "$libfdt/libfdt/fdt.c" ]] && libfdt=$libfdt/libfdt
  [[ -f "$libfdt/fdt.c" && -f "$libfdt/libfdt.h" ]] \
    || die "TOVAK_LIBFDT_DIR=$TOVAK_LIBFDT_DIR holds no libfdt sources (fdt.c, libfdt.h)"
else
  libfdt=$cache/libfdt
  if [[ ! -f "$libfdt/.complete" ]]; then
    fetch_source arm-trusted-firmware "$cache/src/arm-trusted-firmware"
    src=$cache/src/arm-trusted-firmware
    [[ -f "$src/lib/libfdt/fdt.c" ]] || die "arm-trusted-firmware source has no lib/libfdt"
    rm -rf "$libfdt"; mkdir -p "$libfdt"
    cp "$src"/lib/libfdt/*.c "$src"/lib/libfdt/*.h "$libfdt"/
    # The project supplies libfdt_env.h for the freestanding target.
    for h in "$src"/include/lib/libfdt/*.h; do
      [[ $(basename "$h") == libfdt_env.h ]] || cp "$h" "$libfdt"/
    done
    touch "$libfdt/.complete"
  fi
fi

if [[ -n "${TOVAK_XZ_DIR:-}" ]]; then
  xz=$TOVAK_XZ_DIR
  if [[ -f "$xz/linux/lib/xz/xz_dec_stream.c" ]]; then
    # An xz-embedded checkout: gather its decoder and public header.
    xz_view=$cache/xz-from-checkout
    rm -rf "$xz_view"; mkdir -p "$xz_view"
    cp "$xz"/linux/lib/xz/xz_dec_*.c "$xz"/linux/lib/xz/xz_*.h "$xz/linux/include/linux/xz.h" "$xz_view"/
    xz=$xz_view
  fi
  [[ -f "$xz/xz_dec_stream.c" && -f "$xz/xz.h" ]] \
    || die "TOVAK_XZ_DIR=$TOVAK_XZ_DIR holds no XZ Embedded sources (xz_dec_stream.c, xz.h)"
else
  xz=$cache/xz-embedded
  if [[ ! -f "$xz/.complete" ]]; then
    fetch_source busybox "$cache/src/busybox"
    src=$cache/src/busybox/archival/libarchive/unxz
    [[ -f "$src/xz_dec_stream.c" ]] || die "busybox source has no archival/libarchive/unxz"
    rm -rf "$xz"; mkdir -p "$xz"
    # The package's own xz_config.h is left out: the project has its own.
    for f in "$src"/xz.h "$src"/xz_private.h "$src"/xz_stream.h "$src"/xz_lzma2.h "$src"/xz_dec_*.c; do
      cp "$f" "$xz"/
    done
    touch "$xz/.complete"
  fi
fi

if [[ -n "${TOVAK_SYSTEMD_BOOT_EFI:-}" ]]; then
  systemd_boot=$TOVAK_SYSTEMD_BOOT_EFI
  [[ -f "$systemd_boot" ]] || die "TOVAK_SYSTEMD_BOOT_EFI=$TOVAK_SYSTEMD_BOOT_EFI is not a file"
else
  fetch_binary systemd-boot-efi "$cache/systemd-boot" usr/lib/systemd/boot/efi/systemd-bootarm.efi
  systemd_boot=$cache/systemd-boot/usr/lib/systemd/boot/efi/systemd-bootarm.efi
  [[ -f "$systemd_boot" ]] || die "the systemd-boot-efi package has no usr/lib/systemd/boot/efi/systemd-bootarm.efi"
fi

if [[ "${1:-}" == --print-dirs ]]; then
  echo "LIBFDT_DIR=$libfdt"
  echo "XZ_DIR=$xz"
  echo "SYSTEMD_BOOT_EFI=$systemd_boot"
fi
