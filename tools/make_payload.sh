#!/usr/bin/env bash
# Compresses a kernel file into the image's payload: one .xz stream with a
# CRC32 check, the ARM branch filter in front of LZMA2 with a 128 MiB
# dictionary, one block without sizes in its header; and, beside it, the
# 32-bit little-endian decompressed size.
#
# Usage: make_payload.sh KERNEL OUT.xz OUT.size [TRUNCATE_BYTES]
#        make_payload.sh --check KERNEL
#   TRUNCATE_BYTES  cut that many bytes off the stream's end (test images)
#   --check         only say whether KERNEL can be a payload
set -euo pipefail

refuse() { echo "make_payload: $*" >&2; exit 1; }

# The payload's size word is 32 bits and an empty kernel has nothing to enter.
check_kernel() {
  [[ -f "$1" ]] || refuse "no kernel file '$1'"
  [[ -r "$1" ]] || refuse "kernel file '$1' cannot be read"
  size=$(stat -c %s -- "$1")
  (( size > 0 )) || refuse "kernel file '$1' is empty"
  (( size < 0x100000000 )) || refuse "kernel file '$1' is $size bytes, more than the 32-bit size word holds"
}

if [[ "${1:-}" == --check ]]; then
  check_kernel "${2:-}"
  exit 0
fi
kernel=$1 out_xz=$2 out_size=$3 cut=${4:-0}
# A refused kernel leaves no payload of an earlier one behind.
rm -f -- "$out_xz" "$out_size"
check_kernel "$kernel"

# From standard input, so that xz cannot shrink the dictionary to the file size.
xz --format=xz --check=crc32 --arm --lzma2=preset=6,dict=128MiB --threads=1 -c \
  < "$kernel" > "$out_xz.tmp"

# One stream, one block, no sizes in the block header, the filter chain as asked.
listing=$(xz --robot -lvv "$out_xz.tmp")
blocks=$(awk -F'\t' '$1 == "block"' <<< "$listing")
[[ $(wc -l <<< "$blocks") -eq 1 ]] || { echo "make_payload: expected one block" >&2; exit 1; }
IFS=$'\t' read -r -a b <<< "$blocks"
[[ "${b[12]}" == "--" && "${b[15]}" == "--arm --lzma2=dict=128MiB" && "${b[9]}" == "CRC32" ]] \
  || { echo "make_payload: unexpected stream layout: $blocks" >&2; exit 1; }

if (( cut > 0 )); then
  head -c -"$cut" "$out_xz.tmp" > "$out_xz"
  rm -f "$out_xz.tmp"
else
  mv "$out_xz.tmp" "$out_xz"
fi
printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((size & 255)) $((size >> 8 & 255)) $((size >> 16 & 255)) $((size >> 24 & 255)))" > "$out_size"
