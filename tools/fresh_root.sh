#!/usr/bin/env bash
# Runs the README's test command on a new system: a fresh, minimal Debian root
# (mmdebstrap's "apt" variant, made from this machine's own apt sources) holding
# a clean clone of a commit at "/work/tovak boot", with ../shared copied read-only
# beside it. The command runs there as a user's would, setting up its own
# dependencies, so a missing install step fails here instead of passing on a
# machine that already has the package. Needs root (mounts and chroot).
#
# Usage: tools/fresh_root.sh [--keep] [--repo DIR] [--rev REV] [--] [COMMAND...]
#   COMMAND   run with bash -c in the clone (default: tools/test.sh)
#   --repo    the git repository to clone (default: the one this script is in)
#   --rev     the commit to test (default: HEAD); uncommitted changes are not used
#   --keep    keep the root afterwards (its path is printed)
#
# Environment:
#   TOVAK_CI_CACHE  cache: the base system per apt sources, and the downloaded
#                   .deb files (default /var/cache/tovak-boot-ci)
#   TOVAK_CI_WORK   where the root is made (default /var/tmp)
#
# A failure ends with "fresh_root: FAILED: STAGE: ...", STAGE being the base
# system, the dependency step, the build or the tests (or the command, when one
# is given), and the exit status of what failed.
set -euo pipefail

me=fresh_root
keep=0 repo="" rev=HEAD
while (($#)); do
  case $1 in
    --keep) keep=1; shift ;;
    --repo) repo=${2:?--repo needs a directory}; shift 2 ;;
    --rev) rev=${2:?--rev needs a commit}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) echo "$me: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
default_cmd=tools/test.sh
cmd=${*:-$default_cmd}

say() { echo "$me: $*" >&2; }
die() { say "$*"; exit 2; }
# fail STAGE DETAIL [STATUS]: the run's verdict.
fail() { say "FAILED: $1: $2"; exit "${3:-1}"; }

[[ $(id -u) -eq 0 ]] || die "needs root (mounts and chroot)"
repo=$(git -C "${repo:-$(dirname "$0")}" rev-parse --show-toplevel 2>/dev/null) \
  || die "not a git repository: ${repo:-$(dirname "$0")} (use --repo DIR)"
commit=$(git -C "$repo" rev-parse --verify -q "$rev^{commit}") || die "no such commit: $rev"
shared=$(dirname "$repo")/shared
cache=${TOVAK_CI_CACHE:-/var/cache/tovak-boot-ci}
workdir=${TOVAK_CI_WORK:-/var/tmp}
clone_dir="/work/tovak boot"   # a space in the path, as a user's may have
started=$SECONDS

# ---- base system ----------------------------------------------------------

if ! command -v mmdebstrap >/dev/null; then
  say "installing mmdebstrap"
  { apt-get install -y -qq --no-install-recommends mmdebstrap ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends mmdebstrap; }; } >/dev/null \
    || fail "base system" "cannot install mmdebstrap"
fi

# This machine's own apt sources: the archive a user's new system would use.
sources=()
[[ -f /etc/apt/sources.list ]] && grep -qE '^[[:space:]]*deb(-src)?[[:space:]]' /etc/apt/sources.list \
  && sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && sources+=("$f")
done
((${#sources[@]})) || fail "base system" "no apt sources in /etc/apt"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $suite ]] || fail "base system" "no VERSION_CODENAME in /etc/os-release"
arch=$(dpkg --print-architecture)
# Nothing beyond the "apt" variant, but the certificates that an https source needs.
include=()
grep -qs 'https://' "${sources[@]}" && include=(--include=ca-certificates)

mkdir -p "$cache/archives"
key=$({ echo "$suite $arch ${include[*]}"; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
base=$cache/base-$suite-$arch-$key.tar
{
  flock 9
  if [[ ! -s $base ]]; then
    say "making the base system ($suite, $arch) from ${sources[*]}"
    partial=$cache/partial-$key.tar   # mmdebstrap takes the format from the name
    rm -f "$partial"
    mmdebstrap --quiet --variant=apt --architectures="$arch" "${include[@]}" \
      "$suite" "$partial" "${sources[@]}" >&2 || { rm -f "$partial"; fail "base system" "mmdebstrap failed"; }
    rm -f "$cache"/base-*.tar   # made from sources this machine no longer has
    mv "$partial" "$base"
  fi
} 9>"$cache/base.lock"

# ---- the root, and its cleanup on every path -------------------------------

root=$(mktemp -d "$workdir/tovak-boot-ci.XXXXXX")
chmod 755 "$root"   # apt's download user walks the tree
mounted=()

# mounts_under DIR: the mount points at or below DIR. /proc/mounts writes a
# space, tab, newline or backslash in a path as \ and three octal digits
# (TOVAK_CI_WORK may hold any of them).
mounts_under() {
  MOUNTS_UNDER=$1 awk '
    function unescape(s,  out, i, c) {
      out = ""
      while ((i = index(s, "\\")) > 0) {
        c = substr(s, i + 1, 3)
        out = out substr(s, 1, i - 1) sprintf("%c", substr(c, 1, 1) * 64 + substr(c, 2, 1) * 8 + substr(c, 3, 1))
        s = substr(s, i + 4)
      }
      return out s
    }
    { m = unescape($2); d = ENVIRON["MOUNTS_UNDER"] }
    m == d || index(m, d "/") == 1 { print m }' /proc/mounts
}

# Every process whose root is the fresh root came from this run.
stop_root_processes() {
  local sig p pids
  for sig in TERM TERM TERM TERM TERM KILL; do
    pids=()
    for p in /proc/[0-9]*; do
      case $(readlink "$p/root" 2>/dev/null) in "$root"|"$root"/*) pids+=("${p#/proc/}") ;; esac
    done
    ((${#pids[@]})) || return 0
    kill -s "$sig" "${pids[@]}" 2>/dev/null || true
    sleep 1
  done
}

cleanup() {
  local rc=$? i m left
  trap - EXIT INT TERM
  stop_root_processes
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null || say "cannot unmount $m"
  done
  left=$(mounts_under "$root")
  if [[ -n $left ]]; then
    say "still mounted under $root, so it is not removed:"
    sed 's/^/  /' <<<"$left" >&2
    ((rc)) || rc=1
  elif ((keep)); then
    say "root kept at $root"
  else
    rm -rf --one-file-system "$root" || { say "cannot remove $root"; ((rc)) || rc=1; }
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT
trap 'say "terminated"; exit 143' TERM

# mount_into PATH MOUNT-ARGS...: mounts at PATH in the root, remembered for the cleanup.
mount_into() {
  local target=$root$1; shift
  mkdir -p "$target"
  mount "$@" "$target" || fail "base system" "cannot mount $target"
  mounted+=("$target")
}

tar -xf "$base" -C "$root" --numeric-owner || fail "base system" "cannot unpack $base"
mount_into /proc -t proc proc
mount_into /sys --rbind /sys
mount --make-rslave "$root/sys"
mount_into /dev --rbind /dev
mount --make-rslave "$root/dev"
mount_into /tmp -t tmpfs -o mode=1777 tmpfs
# Downloaded packages are kept between runs; installing them happens every run.
mount_into /var/cache/apt/archives --bind "$cache/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

clone=$root$clone_dir
mkdir -p "$(dirname "$clone")"
git clone -q --no-hardlinks --no-checkout "$repo" "$clone" || fail "base system" "cannot clone $repo"
git -C "$clone" checkout -q --detach "$commit" || fail "base system" "cannot check out $commit"
say "commit $(git -C "$clone" log -1 --format='%h %s')"
[[ -z $(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null) ]] \
  || say "note: uncommitted changes in $repo are not part of this run"
if [[ -d $shared ]]; then
  cp -a "$shared" "$(dirname "$clone")/shared"
  chmod -R a-w "$(dirname "$clone")/shared"
else
  say "note: no $shared beside the repository"
fi
say "base system ready ($((SECONDS - started)) s)"

# in_root COMMAND: runs COMMAND with bash -c in the clone, in a bare
# environment. In the background, so that a signal reaches the traps at once.
in_root() {
  chroot "$root" /usr/bin/env -i -C "$clone_dir" HOME=/root LANG=C.UTF-8 CI=true \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "$1" </dev/null &
  local child=$!
  wait "$child"
}

# ---- the command: the README's test command, or the given one ---------------

# tools/test.sh sets up its own dependencies (tools/deps.sh) before it
# configures the build, so its own run is the dependency step too: a README
# command that stopped installing what it needs fails here. The stage of a
# failure shows in what the run left: no CMake cache yet means the
# dependency step, no CTest log yet the build. The downloaded .deb files are
# shared between runs, hence the lock.
step=$SECONDS
say "running: $cmd"
rc=0
{ flock 9; in_root "$cmd"; } 9>"$cache/archives.lock" || rc=$?
if ((rc)); then
  if [[ $cmd != "$default_cmd" ]]; then
    fail "command" "'$cmd' exited with $rc" "$rc"
  elif [[ ! -f $clone/build/CMakeCache.txt ]]; then
    fail "dependency step" "tools/test.sh exited with $rc while setting up its dependencies (tools/deps.sh)" "$rc"
  elif [[ ! -f $clone/build/Testing/Temporary/LastTest.log ]]; then
    fail "build" "tools/test.sh exited with $rc before any test ran" "$rc"
  else
    fail "tests" "tools/test.sh exited with $rc after CTest ran" "$rc"
  fi
fi
say "passed: '$cmd' ($((SECONDS - step)) s; whole run $((SECONDS - started)) s)"
