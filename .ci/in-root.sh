#!/usr/bin/env bash
# Usage: unshare --mount --propagation private bash .ci/in-root.sh ROOT COMMAND [ARG...]
# Runs COMMAND chrooted in ROOT with the host's /proc, /sys and /dev bound in. The
# binds are made in a mount namespace of this process's own, so they can never outlive
# it nor show in the host's tree; they are still undone here one by one, and the
# processes left in ROOT are ended first, so that nothing holds them.
set -euo pipefail
root=$1
shift
fail() { echo "in-root: $*" >&2; exit 2; }
[ -d "$root" ] && [ -x "$root/bin/sh" ] || fail "$root is no root file system"
# Binding /dev into a root that is later deleted must never happen in the host's mounts.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
  fail "not in a mount namespace of its own: run through unshare --mount --propagation private"

# The processes whose root is ROOT, by pid: those this run started there.
in_root() {
  local entry pid
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" != "$$" ] || continue
    [ "$(readlink "$entry/root" 2> /dev/null)" = "$root" ] && echo "$pid"
  done
  return 0
}

mounted=()
cleanup() {
  local status=$? pids i
  pids=$(in_root)
  if [ -n "$pids" ]; then
    # wineservers and FUSE daemons may outlive the command: end them, by their ids.
    kill $pids 2> /dev/null || true
    sleep 2
    pids=$(in_root)
    [ -z "$pids" ] || kill -KILL $pids 2> /dev/null || true
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2> /dev/null || umount -R -l "${mounted[i]}" ||
      echo "in-root: could not unmount ${mounted[i]}" >&2
  done
  local left
  left=$(findmnt -rn -o TARGET | awk -v under="$root/" 'index($0, under) == 1')
  if [ -n "$left" ]; then
    echo "in-root: still mounted under $root: $left" >&2
    status=2
  fi
  exit "$status"
}
trap cleanup EXIT

for fs in proc sys dev; do
  mkdir -p "$root/$fs"
  mountpoint -q "$root/$fs" && fail "$root/$fs is mounted already"
  mount --rbind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
  mount --make-rslave "$root/$fs"
done

chroot "$root" /usr/bin/env -i CI=true HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" < /dev/null
