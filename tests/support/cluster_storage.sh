#!/usr/bin/env bash
# The shared storage of a test cluster made with `cluster_hosts.sh up NAME
# storage`: glusterd on the storage host NAME-st with one volume, made by the
# commands of the GlusterFS block of docs/operations.md, and that volume
# mounted on each server host through a FUSE client of its own, with the
# block's mount options.
#
#   cluster_storage.sh up NAME DIR           glusterd, the volume, mounted at DIR/s1 and DIR/s2
#   cluster_storage.sh down NAME DIR         unmount, stop the volume and glusterd, remove the brick's log
#   cluster_storage.sh brick NAME DIR stop   end the volume's brick at once, as a storage crash would
#   cluster_storage.sh brick NAME DIR start  start it again
#
# DIR is the run's own: glusterd's working directory (DIR/glusterd), its run
# directory and command socket (DIR/run), the brick (DIR/brickfs/brick, on
# a file system of its own: a tmpfs of 96 MiB, which bounds what a test
# stores), the logs.
# glusterd and the FUSE clients join only the network namespace of their
# host, not the mount namespace that ip netns exec would give them, so that
# the mounts are in the caller's mount namespace, where server processes
# started afterwards (through ip netns exec, which copies it) find them.
#
# Of the block's commands, each "gluster" line runs on the storage host with
# this run's command socket and the brick at DIR/brickfs/brick; each "mount" line
# runs on each server host with its mount point and a log file in DIR.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
storage=10.241.2.21
docBrick=/srv/zorvik/brick
docMount=/var/lib/zorvikserve

# Whether PATH is a mount point, by the mount table alone: a stat of a FUSE
# mount whose client lost the storage fails.
mounted() { awk -v p="$1" '$2 == p { found = 1 } END { exit !found }' /proc/self/mounts; }

gluster_cli() { gluster --mode=script --glusterd-sock="$dir/run/glusterd.socket" --log-file="$dir/cli.log" "$@"; }

# The lines of the guide's block, without comments and blank lines.
recipe() {
  awk '/<!-- glusterfs begin/ { on = 1; next } /<!-- glusterfs end/ { on = 0 } on && !/^```/' \
      "$repo/docs/operations.md" | grep -v '^ *\(#\|$\)'
}

start_glusterd() {
  mkdir -p "$dir/glusterd" "$dir/run" "$dir/brickfs"
  mount -t tmpfs -o size=96m tmpfs "$dir/brickfs"
  cat >"$dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dir/glusterd
    option run-directory $dir/run
    option glusterd-sockfile $dir/run/glusterd.socket
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  nsenter --net="/run/netns/$name-st" glusterd -f "$dir/glusterd.vol" -p "$dir/glusterd.pid" -l "$dir/glusterd.log"
  local tries
  for tries in $(seq 100); do
    gluster_cli volume list >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "cluster_storage.sh: glusterd did not answer" >&2
  return 1
}

up() {
  start_glusterd
  local line
  local -a words
  while IFS= read -r line; do
    read -r -a words <<<"$line"
    case "${words[0]}" in
      gluster)
        words=("${words[@]//$docBrick/$dir/brickfs/brick}")
        gluster_cli "${words[@]:1}" >/dev/null
        ;;
      mount)
        local s
        for s in 1 2; do
          mkdir -p "$dir/s$s"
          local -a host=("${words[@]//$docMount/$dir/s$s}")
          local i
          for i in "${!host[@]}"; do
            [ "${host[$i]}" != -o ] || host[$((i + 1))]+=",log-file=$dir/client-s$s.log"
          done
          nsenter --net="/run/netns/$name-s$s" "${host[@]}"
        done
        ;;
      *) echo "cluster_storage.sh: the guide's GlusterFS block has a line of neither kind: $line" >&2; return 1 ;;
    esac
  done < <(recipe)
  mounted "$dir/s1" && mounted "$dir/s2" ||
    { echo "cluster_storage.sh: the guide's GlusterFS block mounted nothing" >&2; return 1; }
}

# glusterd, by its pid file, only while that pid is the glusterd of DIR.
stop_glusterd() {
  local pid
  pid=$(cat "$dir/glusterd.pid" 2>/dev/null) || return 0
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-f $dir/glusterd.vol " || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local tries
  for tries in $(seq 50); do
    [ -e "/proc/$pid" ] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

down() {
  local s
  # By path: a FUSE client ends once its mount is gone.
  for s in 1 2; do
    if mounted "$dir/s$s"; then
      umount "$dir/s$s" 2>/dev/null || umount -l "$dir/s$s" || true
    fi
  done
  [ ! -S "$dir/run/glusterd.socket" ] || gluster_cli volume stop zorvik force >/dev/null 2>&1 || true
  stop_glusterd
  ! mounted "$dir/brickfs" || umount "$dir/brickfs" || umount -l "$dir/brickfs"
  # The brick leaves its log, and the socket its command line names, in the
  # machine's glusterfs directories.
  local brickLog=${dir#/}/brickfs/brick
  brickLog="/var/log/glusterfs/bricks/${brickLog//\//-}.log"
  local socket
  for socket in $(grep -o -- '-S /var/run/gluster/[0-9a-f]*\.socket' "$brickLog" 2>/dev/null | cut -d' ' -f2 | sort -u); do
    rm -f "$socket"
  done
  rm -f "$brickLog"
}

case "${1:-}" in
  up | down)
    [ $# -eq 3 ] || { echo "usage: $0 $1 NAME DIR" >&2; exit 64; }
    name=$2 dir=$3
    if [ "$1" = up ]; then
      # A half-made storage is removed again.
      trap 'status=$?; [ "$status" -eq 0 ] || down' EXIT
      up
    else
      down
    fi
    ;;
  brick)
    [ $# -eq 4 ] || { echo "usage: $0 brick NAME DIR stop|start" >&2; exit 64; }
    name=$2 dir=$3
    case "$4" in
      stop) gluster_cli volume stop zorvik force >/dev/null ;;
      start) gluster_cli volume start zorvik force >/dev/null ;;
      *) echo "usage: $0 brick NAME DIR stop|start" >&2; exit 64 ;;
    esac
    ;;
  *) echo "usage: $0 up NAME DIR | down NAME DIR | brick NAME DIR stop|start" >&2; exit 64 ;;
esac
