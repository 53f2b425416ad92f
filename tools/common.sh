# Shared by tools/boot.sh and tools/test.sh: the repository root, the CMake
# arguments given on the command line, and the build of build/.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build

# The kernel is chosen anew by every command: the bundled probe kernel
# unless -DKERNEL=path is given (a relative path is taken from the caller's
# current directory), so that an earlier -DKERNEL does not stick in the
# CMake cache.
kernel=""
cmake_args=()
for a in "$@"; do
  case "$a" in
    -DKERNEL=*|-DKERNEL:FILEPATH=*)
      kernel=${a#*=}
      [[ -z "$kernel" ]] || kernel=$(realpath -m -- "$kernel") ;;
    *) cmake_args+=("$a") ;;
  esac
done
cmake_args+=("-DKERNEL=$kernel")

# The image that the build writes, as the cache names it (after configure).
built_image() {
  sed -n 's/^IMAGE:FILEPATH=//p' "$build_dir/CMakeCache.txt" 2>/dev/null
}

# A failed build leaves no image of an earlier build in place of the one it
# was to make, and ends with the reason as the last line printed.
build_failed() {
  local reason=$1 image
  image=$(built_image)
  [[ -z "$image" ]] || rm -f -- "$image"
  echo "$reason" >&2
  exit 1
}

# build [--quiet]: configures and builds build/. With --quiet the build's
# output is shown only when it fails.
build() {
  local quiet=0 log status=0
  [[ "${1:-}" == --quiet ]] && quiet=1
  if [[ -n "$kernel" ]]; then
    local refused
    refused=$("$root/tools/make_payload.sh" --check "$kernel" 2>&1) || build_failed "$refused"
  fi
  log=$(mktemp)
  {
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}" &&
      cmake --build "$build_dir" -j "$(nproc)"
  } > "$log" 2>&1 || status=$?
  ((quiet && status == 0)) || cat "$log"
  if ((status)); then
    # The payload script's own reason, when it refused the kernel.
    local reason
    reason=$(grep -E '^make_payload: ' "$log" | tail -n 1)
    rm -f "$log"
    build_failed "${reason:-build: the build failed (its output is above)}"
  fi
  rm -f "$log"
}
