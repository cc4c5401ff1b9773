#!/usr/bin/env bash
# The shared storage of a test cluster made with `cluster_hosts.sh up NAME
# storage`: a glusterd on each of the three storage hosts NAME-st1..3, one
# replicated volume across them, made by the commands of the GlusterFS block
# of docs/operations.md, and that volume mounted on each server host through
# a FUSE client of its own, with the block's mount options.
#
#   cluster_storage.sh host NAME DIR K         storage host K (1-3): its glusterd and bricks;
#                                              runs until it is ended, and they end with it
#   cluster_storage.sh up NAME DIR             once the three hosts run: the volume, mounted at
#                                              DIR/s1 and DIR/s2
#   cluster_storage.sh down NAME DIR           unmount
#   cluster_storage.sh brick NAME DIR K stop   end storage host K's brick at once, as a crash would
#   cluster_storage.sh brick NAME DIR K start  start it again
#   cluster_storage.sh heal NAME DIR           the number of entries the volume has yet to heal
#   cluster_storage.sh single NAME DIR         beside it a volume of one brick on storage host 1,
#                                              "single", made and mounted as the block makes and
#                                              mounts the replicated one, at DIR/single-s1 and
#                                              DIR/single-s2; its brick is brick "single" above
#
# A storage host is three namespaces of its own: its network namespace, a
# mount namespace in which GlusterFS's fixed directories (/var/lib/glusterd,
# /run, /var/log/glusterfs) and /etc/hosts are the run's own, so that
# it never meets another glusterd of this machine, and a PID namespace of
# which `host` is the first process, so that glusterd, its bricks and its
# self-heal daemon all end when `host` does, however the run ends. Each host
# keeps its files in DIR/stK: glusterd's working directory, its /run with the
# command socket (DIR/stK/run/glusterd.socket), its logs and the brick,
# DIR/stK/brickfs/brick, on a tmpfs of 96 MiB that bounds what a test stores.
#
# The FUSE clients join only the network namespace of their server host, not
# the mount namespace that ip netns exec would give them, so that the mounts
# are in the caller's mount namespace, where server processes started
# afterwards (through ip netns exec, which copies it) find them.
#
# Of the block's commands, each "gluster" line runs on storage host 1 with
# this run's command socket and the bricks at DIR/stK/brickfs/brick; each
# "mount" line runs on each server host with its mount point and a log file
# in DIR; each "chown" line runs once, on the mount of server host 1.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
back=10.241.2
docBrick=/srv/zorvik/brick
docMount=/var/lib/zorvikserve

# Whether PATH is a mount point, by the mount table alone: a stat of a FUSE
# mount whose client lost the storage fails.
mounted() { awk -v p="$1" '$2 == p { found = 1 } END { exit !found }' /proc/self/mounts; }

# gluster_cli K ARGS...: a command to the glusterd of storage host K.
gluster_cli() {
  local k=$1
  shift
  gluster --mode=script --glusterd-sock="$dir/st$k/run/glusterd.socket" --log-file="$dir/cli.log" "$@"
}

# The lines of the guide's block, without comments and blank lines.
recipe() {
  awk '/<!-- glusterfs begin/ { on = 1; next } /<!-- glusterfs end/ { on = 0 } on && !/^```/' \
      "$repo/docs/operations.md" | grep -v '^ *\(#\|$\)'
}

# Storage host K, inside its namespaces (the first process of its PID
# namespace): its own view of the fixed directories, then glusterd, then it
# waits, collecting the processes that glusterd leaves to it, until it is
# killed, and everything in the namespace with it.
storage_host() {
  local k=$1
  local own="$dir/st$k"
  mkdir -p "$own/glusterd" "$own/run" "$own/log" "$own/brickfs" "$own/etc"
  mount --make-rprivate /
  mount -t tmpfs -o size=96m tmpfs "$own/brickfs"
  mount -t proc proc /proc
  mkdir -p /var/lib/glusterd /var/log/glusterfs
  mount --bind "$own/glusterd" /var/lib/glusterd
  mount --bind "$own/run" /run
  mount --bind "$own/log" /var/log/glusterfs
  {
    printf '127.0.0.1\tlocalhost\n'
    local i
    for i in 1 2 3; do printf '%s.2%s\tstorage%s\n' "$back" "$i" "$i"; done
    printf '%s.11\tserver1\n%s.12\tserver2\n' "$back" "$back"
  } >"$own/etc/hosts"
  echo 'hosts: files' >"$own/etc/nsswitch.conf"
  mount --bind "$own/etc/hosts" /etc/hosts
  mount --bind "$own/etc/nsswitch.conf" /etc/nsswitch.conf
  cat >"$own/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory /var/lib/glusterd
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
    option transport.socket.keepalive-time 10
    option transport.socket.keepalive-interval 2
    option max-port 60999
end-volume
EOF
  glusterd -f "$own/glusterd.vol" -p "$own/glusterd.pid" -l "$own/log/glusterd.log"
  trap 'exit 0' TERM
  sleep infinity &
  wait
}

# Waits until the glusterd of storage host K answers.
wait_glusterd() {
  local tries
  for tries in $(seq 200); do
    gluster_cli "$1" volume list >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "cluster_storage.sh: the glusterd of storage host $1 did not answer" >&2
  return 1
}

# Waits until storage host 1 has N peers connected.
wait_peers() {
  local tries
  for tries in $(seq 200); do
    [ "$(gluster_cli 1 peer status 2>/dev/null | grep -c '(Connected)')" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "cluster_storage.sh: the storage hosts did not join" >&2
  gluster_cli 1 peer status >&2 || true
  return 1
}

up() {
  local k
  for k in 1 2 3; do wait_glusterd "$k"; done
  local line peers=0
  local -a words
  while IFS= read -r line; do
    read -r -a words <<<"$line"
    case "${words[0]}" in
      gluster)
        local i
        for i in "${!words[@]}"; do
          [[ "${words[$i]}" =~ ^$back\.2([1-3]):$docBrick$ ]] &&
            words[$i]="$back.2${BASH_REMATCH[1]}:$dir/st${BASH_REMATCH[1]}/brickfs/brick"
        done
        if [ "${words[1]}" = peer ]; then
          gluster_cli 1 "${words[@]:1}" >/dev/null
          peers=$((peers + 1))
          continue
        fi
        [ "$peers" -eq 0 ] || { wait_peers "$peers"; peers=0; }
        gluster_cli 1 "${words[@]:1}" >/dev/null
        ;;
      mount)
        local s
        for s in 1 2; do
          mkdir -p "$dir/s$s"
          local -a host=("${words[@]//$docMount/$dir/s$s}")
          for i in "${!host[@]}"; do
            [ "${host[$i]}" != -o ] || host[$((i + 1))]+=",log-file=$dir/client-s$s.log"
          done
          nsenter --net="/run/netns/$name-s$s" "${host[@]}"
        done
        ;;
      chown)
        "${words[@]//$docMount/$dir/s1}"
        ;;
      *) echo "cluster_storage.sh: the guide's GlusterFS block has a line of no known kind: $line" >&2; return 1 ;;
    esac
  done < <(recipe)
  mounted "$dir/s1" && mounted "$dir/s2" ||
    { echo "cluster_storage.sh: the guide's GlusterFS block mounted nothing" >&2; return 1; }
}

down() {
  local mount
  # By path: a FUSE client ends once its mount is gone.
  for mount in "$dir/s1" "$dir/s2" "$dir/single-s1" "$dir/single-s2"; do
    if mounted "$mount"; then
      umount "$mount" 2>/dev/null || umount -l "$mount" || true
    fi
  done
}

# brick_path K: the brick of storage host K (1-3), or of the single volume.
brick_path() {
  if [ "$1" = single ]; then echo "$dir/st1/brickfs/single"; else echo "$dir/st$1/brickfs/brick"; fi
}

# The pid of a brick, found by its command line, which names the brick's path
# in this run's directory.
brick_pid() {
  local path cmdline pid
  path=$(brick_path "$1")
  for cmdline in /proc/[0-9]*/cmdline; do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = glusterfsd ] || continue
    { tr '\0' ' ' <"$cmdline"; echo; } 2>/dev/null | grep -qF -- "-brick-name $path " || continue
    echo "$pid"
    return 0
  done
  return 1
}

brick() {
  local k=$1 pid
  case "$2" in
    stop)
      pid=$(brick_pid "$k") || { echo "cluster_storage.sh: brick $k does not run" >&2; return 1; }
      kill -KILL "$pid"
      local tries
      for tries in $(seq 100); do
        [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null || return 0
        sleep 0.05
      done
      return 1
      ;;
    start)
      if [ "$k" = single ]; then gluster_cli 1 volume start single force >/dev/null
      else gluster_cli "$k" volume start zorvik force >/dev/null; fi
      ;;
  esac
}

# on_host K COMMAND...: COMMAND in the network and mount namespaces of storage
# host K, whose first process is found by its command line.
on_host() {
  local k=$1 cmdline pid
  shift
  for cmdline in /proc/[0-9]*/cmdline; do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    { tr '\0' ' ' <"$cmdline"; echo; } 2>/dev/null | grep -qF -- " inside $name $dir $k " || continue
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = bash ] || continue
    nsenter --target "$pid" --net --mount --pid "$@"
    return
  done
  echo "cluster_storage.sh: storage host $k does not run" >&2
  return 1
}

# The entries that `gluster volume heal zorvik info` lists, over all bricks.
# It runs on storage host 1, since the program behind it asks the glusterd of
# its own host.
heal() {
  # A brick that cannot be asked counts as not healed ("Number of entries: -").
  on_host 1 gluster --mode=script --glusterd-sock="$dir/st1/run/glusterd.socket" --log-file="$dir/cli.log" \
      volume heal zorvik info |
    awk '/^Number of entries:/ { n += ($4 ~ /^[0-9]+$/) ? $4 : 1000000 } END { print n + 0 }'
}

# A volume of one brick, made as the block makes its replicated one, mounted
# with the block's options on both server hosts.
single() {
  local options
  options=$(recipe | awk '/^mount / { for (i = 1; i < NF; i++) if ($i == "-o") print $(i + 1) }')
  options=$(sed 's/,backup-volfile-servers=[^,]*//' <<<"$options")
  gluster_cli 1 volume create single "$back.21:$(brick_path single)" >/dev/null
  recipe | awk '/^gluster volume set zorvik / { $4 = "single"; print }' | while read -r -a words; do
    gluster_cli 1 "${words[@]:1}" >/dev/null
  done
  gluster_cli 1 volume start single >/dev/null
  local s
  for s in 1 2; do
    mkdir -p "$dir/single-s$s"
    nsenter --net="/run/netns/$name-s$s" mount -t glusterfs \
      -o "$options,log-file=$dir/client-single-s$s.log" "$back.21:/single" "$dir/single-s$s"
  done
  recipe | awk '/^chown / { print }' | while read -r -a words; do
    "${words[@]//$docMount/$dir/single-s1}"
  done
}

usage() {
  echo "usage: $0 host NAME DIR K | up NAME DIR | down NAME DIR | brick NAME DIR K|single stop|start |" \
       "heal NAME DIR | single NAME DIR" >&2
  exit 64
}
[ $# -ge 3 ] || usage
command=$1 name=$2 dir=$3
shift 3
case "$command" in
  host)
    [ $# -eq 1 ] && [[ "$1" =~ ^[1-3]$ ]] || usage
    exec nsenter --net="/run/netns/$name-st$1" unshare --mount --pid --fork --kill-child \
      "${BASH_SOURCE[0]}" inside "$name" "$dir" "$1"
    ;;
  inside) storage_host "$1" ;;
  up)
    [ $# -eq 0 ] || usage
    # A half-made storage is removed again.
    trap 'status=$?; [ "$status" -eq 0 ] || down' EXIT
    up
    ;;
  down) [ $# -eq 0 ] || usage; down ;;
  brick) [ $# -eq 2 ] && [[ "$1" =~ ^([1-3]|single)$ ]] && [[ "$2" =~ ^(stop|start)$ ]] || usage; brick "$@" ;;
  heal) [ $# -eq 0 ] || usage; heal ;;
  single) [ $# -eq 0 ] || usage; single ;;
  *) usage ;;
esac
