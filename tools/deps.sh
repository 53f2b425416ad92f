#!/usr/bin/env bash
# Sets up what the build and the tests need:
#   1. the Debian packages (installed with apt-get when run as root, otherwise
#      the exact apt-get line is printed and the script stops);
#   2. the sources of libfdt and XZ Embedded, taken from Debian source packages
#      through a private apt configuration and cached outside the source tree.
#
# Usage: tools/deps.sh [--print-dirs]
#   --print-dirs  print "LIBFDT_DIR=..." and "XZ_DIR=..." for the build
#
# Environment:
#   TOVAK_DEPS_CACHE   cache directory (default ~/.cache/tovak-boot)
#   TOVAK_LIBFDT_DIR   use this libfdt source instead of the Debian package:
#                      a dtc checkout, or any directory holding fdt.c and libfdt.h
#   TOVAK_XZ_DIR       use this XZ Embedded source instead of the Debian package:
#                      an xz-embedded checkout, or any directory holding
#                      xz_dec_stream.c and xz.h
set -euo pipefail

PACKAGES=(
  cmake g++ g++-multilib lib32asan8 lib32ubsan1 googletest python3 xz-utils
  gcc-arm-none-eabi binutils-arm-none-eabi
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

# The system's own apt sources, as deb-src entries: the URIs, suites,
# components and Signed-By of its "deb" entries, so that the user's mirror
# or proxy serves the source packages too. One-line entries go to
# sources.list, deb822 stanzas to a .sources file.
system_source_entries() {
  local list=$1 deb822=$2 f
  : > "$list"; : > "$deb822"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    # "deb [options] uri suite components..." becomes "deb-src ..." as it is.
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f" >> "$list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # Each stanza whose Types include "deb" (and which is not disabled)
    # becomes a deb-src stanza with the same URIs, Suites, Components and
    # Signed-By (an inline key's continuation lines included).
    awk '
      function flush() {
        if (is_deb && enabled && uris != "") {
          print "Types: deb-src"; print uris; print suites
          if (components != "") print components
          if (signed != "") print signed
          print ""
        }
        is_deb = 0; enabled = 1; uris = suites = components = signed = ""; field = ""
      }
      BEGIN { enabled = 1 }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^[ \t]/ { if (field == "signed-by") signed = signed "\n" $0; next }
      {
        name = tolower($0); sub(/:.*/, "", name); field = name
        value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
        if (name == "types") { n = split(value, t, /[[:space:]]+/); for (i = 1; i <= n; i++) if (t[i] == "deb") is_deb = 1 }
        else if (name == "enabled") enabled = (tolower(value) != "no")
        else if (name == "uris") uris = "URIs: " value
        else if (name == "suites") suites = "Suites: " value
        else if (name == "components") components = "Components: " value
        else if (name == "signed-by") signed = "Signed-By: " value
      }
      END { flush() }' "$f" >> "$deb822"
  done
  [[ -s "$list" || -s "$deb822" ]]
}

# A private apt configuration: its own deb-src list, lists and cache, so the
# system's sources and package state stay untouched.
apt_private() {
  local root=$cache/apt
  mkdir -p "$root/lists/partial" "$root/archives/partial" "$root/parts" "$root/prefs.d"
  system_source_entries "$root/sources.list" "$root/parts/system.sources" ||
    die "the system has no usable apt sources: add a \"deb\" entry to /etc/apt/sources.list or a \"Types: deb\" stanza to a file in /etc/apt/sources.list.d/*.sources"
  apt-get \
    -o Dir::Etc::SourceList="$root/sources.list" \
    -o Dir::Etc::SourceParts="$root/parts" \
    -o Dir::Etc::Preferences="$root/prefs" \
    -o Dir::Etc::PreferencesParts="$root/prefs.d" \
    -o Dir::State::Lists="$root/lists" \
    -o Dir::State::Status=/var/lib/dpkg/status \
    -o Dir::Cache="$root" \
    -o Dir::Cache::Archives="$root/archives" \
    -o Debug::NoLocking=1 \
    -o APT::Sandbox::User=root \
    "$@"
}

# fetch_source PACKAGE DEST: unpacks the Debian source package PACKAGE
# (patches applied) into DEST once.
fetch_source() {
  local pkg=$1 dest=$2
  [[ -f "$dest/.complete" ]] && return 0
  local work=$cache/work-$pkg
  rm -rf "$work" "$dest"
  mkdir -p "$work"
  if [[ ! -f "$cache/apt/.updated" ]]; then
    apt_private update -qq >&2 || die "cannot read the Debian source index (network?)"
    touch "$cache/apt/.updated"
  fi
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

if [[ "${1:-}" == --print-dirs ]]; then
  echo "LIBFDT_DIR=$libfdt"
  echo "XZ_DIR=$xz"
fi
