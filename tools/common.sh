# Shared by tools/boot.sh and tools/test.sh: the repository root, and the
# CMake arguments given on the command line, with a relative -DKERNEL path
# taken from the caller's current directory.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmake_args=()
for a in "$@"; do
  case "$a" in
    -DKERNEL=*|-DKERNEL:FILEPATH=*)
      path=${a#*=}
      [[ -z "$path" ]] || path=$(realpath -- "$path")
      cmake_args+=("-DKERNEL=$path") ;;
    *) cmake_args+=("$a") ;;
  esac
done
