#!/usr/bin/env bash
# The test hosts of a cluster on one machine, as production would join them:
# a balancer with a front and a back network, two server hosts on the back
# network only and two client hosts on the front network only, so that
# clients reach nothing but the balancer. Every host is a network namespace;
# the two networks are bridges in a namespace of their own, so nothing of
# the cluster is attached to this machine's own network and its addresses
# cannot meet anyone else's.
#
#   cluster_hosts.sh up NAME [transparent] [storage]
#       make NAME-lb, NAME-s1, NAME-s2, NAME-c1, NAME-c2 (and NAME-net), with
#       storage also NAME-st1, NAME-st2 and NAME-st3, three storage hosts on
#       the back network
#   cluster_hosts.sh down NAME               remove them and their files under /etc/netns
#   cluster_hosts.sh delay NAME MS           with storage: each packet to or from a storage host
#                                            takes MS milliseconds more (0 for none)
#
# Addresses (inside the namespaces only):
#   front 10.241.1.0/24: balancer 10.241.1.1, client host 1 10.241.1.11-19, client host 2 10.241.1.21-29
#   back  10.241.2.0/24: balancer 10.241.2.1, server host 1 10.241.2.11, server host 2 10.241.2.12,
#                        storage hosts 10.241.2.21, 10.241.2.22, 10.241.2.23
# Each client host has nine addresses so that source hashing spreads its
# sessions over both server hosts.
#
# Each server host reserves 40000-40999, the range the balancer forwards
# and the servers' data ports (--data-ports), in ip_local_reserved_ports, so
# that none of its own outgoing connections takes one. Each server host gets, through /etc/netns (which ip
# netns exec mounts over /etc), a hosts file naming every address it may see
# as a peer, a name service that reads only that file, so that no lookup
# leaves the machine, and a hostname file ("server1", "server2") that tells
# a client which host served it.
#
# With storage, each storage host's link to the back network is a pair of
# VDE switches (vde2), one in the storage host with its interface, one in
# the switch's namespace with a port on the bridge, joined by a wirefilter
# that can delay every packet: this kernel has no netem. Their sockets and
# pid files are in /run/zorvik-cluster/NAME.
#
# transparent: the server hosts route the clients' network through the
# balancer, and the balancer takes the server hosts' replies to client
# addresses as its own (policy routing to a local route), which its proxy
# sockets bound to those addresses need.
set -euo pipefail

front=10.241.1
back=10.241.2
ports=40000-40999

hosts_of() { echo "$1-lb" "$1-s1" "$1-s2" "$1-c1" "$1-c2" "$1-st1" "$1-st2" "$1-st3" "$1-net"; }

# Ends a VDE process of the cluster by its pid file, while the pid is one.
end_vde() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] && [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" =~ ^(vde_switch|wirefilter)$ ]] &&
    kill -TERM "$pid" 2>/dev/null || true
  rm -f "$1"
}

down() {
  local name=$1 ns file
  for file in "/run/zorvik-cluster/$name"/*.pid; do
    [ ! -e "$file" ] || end_vde "$file"
  done
  rm -rf "/run/zorvik-cluster/$name"
  for ns in $(hosts_of "$name"); do
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}

# link NS IFNAME PORT BRIDGE ADDRESS...: a veth from host NS (as IFNAME) to
# the switch's bridge BRIDGE (as its port PORT), with the given addresses on
# the host side.
link() {
  local ns=$1 ifname=$2 port=$3 bridge=$4
  shift 4
  ip link add "$ifname" netns "$ns" mtu 65535 type veth peer name "$port" netns "$net" mtu 65535
  ip -n "$net" link set "$port" master "$bridge" up
  local address
  for address in "$@"; do
    ip -n "$ns" addr add "$address/24" dev "$ifname"
  done
  ip -n "$ns" link set "$ifname" up
}

# vde_link NS IFNAME PORT BRIDGE ADDRESS: as link, through the VDE switches
# and wirefilter described above.
vde_link() {
  local ns=$1 ifname=$2 port=$3 bridge=$4 address=$5 run="/run/zorvik-cluster/$name"
  mkdir -p "$run"
  ip netns exec "$ns" vde_switch -s "$run/$port-host" -t "$ifname" -d -p "$run/$port-host.pid"
  ip netns exec "$net" vde_switch -s "$run/$port-net" -t "$port" -d -p "$run/$port-net.pid"
  wire "$port" 0
  ip -n "$net" link set "$port" master "$bridge" up
  ip -n "$ns" addr add "$address/24" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
}

# wire PORT MS: the wirefilter of storage link PORT, with a delay of MS.
wire() {
  local run="/run/zorvik-cluster/$name"
  end_vde "$run/$1-wire.pid"
  wirefilter -v "$run/$1-host:$run/$1-net" -d "$2" --daemon -p "$run/$1-wire.pid"
}

up() {
  local name=$1 mode=plain storage=""
  shift
  local word
  for word in "$@"; do
    case "$word" in
      transparent) mode=transparent ;;
      storage) storage=yes ;;
      *) echo "cluster_hosts.sh: unknown word $word" >&2; return 64 ;;
    esac
  done
  net="$name-net"
  local lb="$name-lb"
  local ns
  for ns in $(hosts_of "$name"); do
    [ -n "$storage" ] || [[ "$ns" != "$name-st"? ]] || continue
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$net" link add front type bridge
  ip -n "$net" link add back type bridge
  ip -n "$net" link set front mtu 65535 up
  ip -n "$net" link set back mtu 65535 up

  link "$lb" front lb-front front "$front.1"
  link "$lb" back lb-back back "$back.1"
  local c i
  for c in 1 2; do
    local addresses=()
    for i in $(seq 1 9); do addresses+=("$front.$c$i"); done
    link "$name-c$c" eth0 "c$c" front "${addresses[@]}"
  done
  local st
  for st in 1 2 3; do
    [ -z "$storage" ] || vde_link "$name-st$st" eth0 "st$st" back "$back.2$st"
  done
  local s
  for s in 1 2; do
    link "$name-s$s" eth0 "s$s" back "$back.1$s"
    ip netns exec "$name-s$s" sysctl -q -w net.ipv4.ip_local_reserved_ports="$ports"
    local etc="/etc/netns/$name-s$s"
    mkdir -p "$etc"
    {
      printf '127.0.0.1\tlocalhost\n%s.1\tbalancer\n%s.11\tserver1\n%s.12\tserver2\n' "$back" "$back" "$back"
      for st in 1 2 3; do printf '%s.2%s\tstorage%s\n' "$back" "$st" "$st"; done
      for c in 1 2; do
        for i in $(seq 1 9); do printf '%s.%s%s\tclient%s-%s\n' "$front" "$c" "$i" "$c" "$i"; done
      done
    } >"$etc/hosts"
    echo "server$s" >"$etc/hostname"
    if [ -f /etc/nsswitch.conf ]; then
      sed 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf >"$etc/nsswitch.conf"
    else
      echo 'hosts: files' >"$etc/nsswitch.conf"
    fi
  done

  if [ "$mode" = transparent ]; then
    for s in 1 2; do
      ip -n "$name-s$s" route add "$front.0/24" via "$back.1"
    done
    ip -n "$lb" rule add iif back lookup 100
    ip -n "$lb" route add local "$front.0/24" dev lo table 100
  fi

  # Up once every host's link is.
  local tries
  for tries in $(seq 100); do
    if ! ip -n "$net" link show | grep 'state DOWN\|state LOWERLAYERDOWN' >/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "cluster_hosts.sh: links did not come up" >&2
  return 1
}

case "${1:-}" in
  up)
    [ $# -ge 2 ] || { echo "usage: $0 up NAME [transparent] [storage]" >&2; exit 64; }
    # A half-made cluster is removed again.
    trap 'status=$?; [ "$status" -eq 0 ] || down "$2"' EXIT
    shift
    up "$@"
    ;;
  down)
    [ $# -eq 2 ] || { echo "usage: $0 down NAME" >&2; exit 64; }
    down "$2"
    ;;
  delay)
    [ $# -eq 3 ] && [[ "$3" =~ ^[0-9]+$ ]] || { echo "usage: $0 delay NAME MS" >&2; exit 64; }
    name=$2
    for st in 1 2 3; do wire "st$st" "$3"; done
    ;;
  *) echo "usage: $0 up NAME [transparent] [storage] | down NAME" >&2; exit 64 ;;
esac
