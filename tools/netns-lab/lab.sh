#!/usr/bin/env bash
# A two-host network lab in network namespaces, for the end-to-end tests and the demo.
#
#   lab.sh up DIR               make the lab, write its facts to DIR/lab.env, start the server's
#                               WireGuard peer
#   lab.sh down DIR             remove everything that "up" made (safe to run more than once)
#   lab.sh uplink DIR 1|2       move the client's default route to uplink 1 or 2
#   lab.sh flap DIR SECONDS [1|2]
#                               take the client's side of an uplink (1 unless given) down for SECONDS,
#                               bring it up again and put back its IPv6 address and the default
#                               routes (both families) that went through it
#
# Layout ("ID" is chosen by "up" so that several labs can exist at once):
#   server namespace zt-srv-ID: veth zthID 10.200.ID.1/24 (uplink 1), veth zthIDb 10.201.ID.1/24
#                               (uplink 2), the "public" address 198.18.ID.1/32 on lo, WireGuard peer
#                               ztsrvID on 198.18.ID.1:51820 with tunnel address 10.77.ID.1
#                               IPv6 on uplink 1: fd20:ID::1/64, and the "public" IPv6 address
#                               2001:db8:ID::1/128 on lo
#   client namespace zt-cli-ID: veth ztcID 10.200.ID.2/24 and ztcIDb 10.201.ID.2/24, default route via
#                               10.200.ID.1 (uplink 1); fd20:ID::2/64 on ztcID, IPv6 default route
#                               via fd20:ID::1
# The client reaches 198.18.ID.1 only through its default route, over either uplink: two networks
# with their own gateways and the same way to the server, like a laptop moving from one network to
# another. Once a tunnel with AllowedIPs 0.0.0.0/0 is up, that default is the tunnel, so the relay's
# own packets to 198.18.ID.1 reach the server only through a host route pinned to the LAN gateway;
# moving or flapping the uplink takes that route away or leaves it pointing at the wrong gateway.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
usage() {
  echo "usage: lab.sh up|down DIR | lab.sh uplink DIR 1|2 | lab.sh flap DIR SECONDS [1|2]" >&2
  exit 2
}
[ -n "$cmd" ] && [ -n "$dir" ] || usage
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1

lab_down() {
  [ -f "$dir/lab.env" ] || return 0
  # shellcheck disable=SC1091
  . "$dir/lab.env"
  for ns in "$LAB_CLIENT_NS" "$LAB_SERVER_NS"; do
    if ip netns list | grep -qw "$ns"; then
      # Every process still running in the namespace goes with it.
      local pids; pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] || { kill $pids 2>/dev/null || true; sleep 0.3; kill -9 $pids 2>/dev/null || true; }
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  # A pair that "up" made but had not yet moved into the namespaces.
  ip link del "zth$LAB_ID" 2>/dev/null || true
  ip link del "zth${LAB_ID}b" 2>/dev/null || true
  # wireguard-go keeps its control sockets in a directory that all namespaces share.
  rm -f "/var/run/wireguard/ztsrv$LAB_ID.sock"
  rm -f "$dir/lab.env"
}

# Waits (a few seconds at most) until each named interface of namespace $1 has its link-local
# address and no address is still tentative: tests compare the client's routes before and after a
# run, and the kernel adds these routes on its own shortly after a link comes up.
settle_ipv6() {
  local ns=$1; shift
  for _ in $(seq 50); do
    local ready=1
    for ifc in "$@"; do
      ip -n "$ns" -6 addr show dev "$ifc" scope link | grep -q inet6 || ready=0
    done
    [ -z "$(ip -n "$ns" -6 addr show tentative)" ] || ready=0
    [ "$ready" = 1 ] && return 0
    sleep 0.1
  done
}

pick_id() {
  for id in $(seq 20 250 | shuf); do
    if ! ip netns list | grep -qw "zt-srv-$id"; then echo "$id"; return; fi
  done
  echo "no free lab id" >&2; exit 1
}

lab_up() {
  mkdir -p "$dir"
  lab_down
  local id; id=$(pick_id)
  local srv=zt-srv-$id cli=zt-cli-$id
  cat > "$dir/lab.env" <<ENV
LAB_ID=$id
LAB_SERVER_NS=$srv
LAB_CLIENT_NS=$cli
LAB_GATEWAY=10.200.$id.1
LAB_CLIENT_IP=10.200.$id.2
LAB_CLIENT_IF=ztc$id
LAB_GATEWAY2=10.201.$id.1
LAB_CLIENT_IP2=10.201.$id.2
LAB_CLIENT_IF2=ztc${id}b
LAB_PUBLIC_IP=198.18.$id.1
LAB_WG_PORT=51820
LAB_SERVER_TUNNEL_IP=10.77.$id.1
LAB_CLIENT_TUNNEL_IP=10.77.$id.2
LAB_GATEWAY6=fd20:$id::1
LAB_CLIENT_IP6=fd20:$id::2
LAB_PUBLIC_IP6=2001:db8:$id::1
ENV
  ip netns add "$srv"
  ip netns add "$cli"
  ip link add "zth$id" type veth peer name "ztc$id"
  ip link set "zth$id" netns "$srv"
  ip link set "ztc$id" netns "$cli"
  ip -n "$srv" addr add "10.200.$id.1/24" dev "zth$id"
  ip -n "$srv" addr add "198.18.$id.1/32" dev lo
  ip -n "$srv" link set lo up
  ip -n "$srv" link set "zth$id" up
  ip -n "$cli" addr add "10.200.$id.2/24" dev "ztc$id"
  ip -n "$cli" link set lo up
  ip -n "$cli" link set "ztc$id" up
  ip -n "$cli" route add default via "10.200.$id.1"
  # IPv6 beside IPv4 on uplink 1, as on most home networks now; nodad: usable at once.
  ip -n "$srv" -6 addr add "fd20:$id::1/64" dev "zth$id" nodad
  ip -n "$srv" -6 addr add "2001:db8:$id::1/128" dev lo
  ip -n "$cli" -6 addr add "fd20:$id::2/64" dev "ztc$id" nodad
  ip -n "$cli" -6 route add default via "fd20:$id::1" dev "ztc$id"
  # The second uplink: another network, another gateway, the same server behind it.
  ip link add "zth${id}b" type veth peer name "ztc${id}b"
  ip link set "zth${id}b" netns "$srv"
  ip link set "ztc${id}b" netns "$cli"
  ip -n "$srv" addr add "10.201.$id.1/24" dev "zth${id}b"
  ip -n "$srv" link set "zth${id}b" up
  ip -n "$cli" addr add "10.201.$id.2/24" dev "ztc${id}b"
  ip -n "$cli" link set "ztc${id}b" up
  settle_ipv6 "$cli" "ztc$id" "ztc${id}b"
  # The client's resolver file inside its namespace ("ip netns exec" mounts it over /etc/resolv.conf).
  mkdir -p "/etc/netns/$cli"
  echo "nameserver 10.200.$id.1" > "/etc/netns/$cli/resolv.conf"

  # Keys for both ends and the server's WireGuard peer.
  local spriv spub cpriv cpub
  spriv=$(wg genkey); spub=$(wg pubkey <<<"$spriv")
  cpriv=$(wg genkey); cpub=$(wg pubkey <<<"$cpriv")
  umask 077
  cat > "$dir/ztsrv$id.conf" <<CONF
[Interface]
PrivateKey = $spriv
Address = 10.77.$id.1/24
ListenPort = 51820

[Peer]
PublicKey = $cpub
AllowedIPs = 10.77.$id.2/32
CONF
  # What the panel hands out for this client: the real server endpoint, everything through the tunnel.
  cat > "$dir/client.conf" <<CONF
[Interface]
PrivateKey = $cpriv
Address = 10.77.$id.2/32, fd00:77::2/128
DNS = 10.77.$id.1

[Peer]
PublicKey = $spub
AllowedIPs = 0.0.0.0/0, ::/0
Endpoint = 198.18.$id.1:51820
PersistentKeepalive = 5
CONF
  umask 022
  ip netns exec "$srv" wg-quick up "$dir/ztsrv$id.conf" >"$dir/server-wg.log" 2>&1
}

load_lab() {
  [ -f "$dir/lab.env" ] || { echo "no lab in $dir" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$dir/lab.env"
}

# The client's interface and gateway of uplink $1.
uplink_if() { case "$1" in 1) echo "$LAB_CLIENT_IF" ;; 2) echo "$LAB_CLIENT_IF2" ;; *) usage ;; esac; }
uplink_gw() { case "$1" in 1) echo "$LAB_GATEWAY" ;; 2) echo "$LAB_GATEWAY2" ;; *) usage ;; esac; }

# Points the client's default route at uplink $1. Right after a link comes up its connected route
# may not be there yet, so the gateway can be briefly unreachable: a few tries.
set_default() {
  local ifc gw; ifc=$(uplink_if "$1"); gw=$(uplink_gw "$1")
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    ip -n "$LAB_CLIENT_NS" route replace default via "$gw" dev "$ifc" 2>/dev/null && return 0
    sleep 0.1
  done
  ip -n "$LAB_CLIENT_NS" route replace default via "$gw" dev "$ifc"
}

lab_uplink() {
  local n=${1:-}
  [ "$n" = 1 ] || [ "$n" = 2 ] || usage
  load_lab
  set_default "$n"
}

lab_flap() {
  local secs=${1:-} n=${2:-1}
  [[ "$secs" =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
  [ "$n" = 1 ] || [ "$n" = 2 ] || usage
  load_lab
  local ifc; ifc=$(uplink_if "$n")
  # Taking the link down drops every route through it, the default among them; IPv6 also drops the
  # link's addresses. What the network gave the link comes back with it, as a router's
  # advertisement would bring it, so that a run is judged against the network it found.
  # grep reads to the end (no -q): one that stopped at the first match could end ip with SIGPIPE,
  # and pipefail would then read the match as a miss.
  local carried=0 carried6=0 addr6=0
  ip -n "$LAB_CLIENT_NS" -4 route show default | grep -w "dev $ifc" >/dev/null && carried=1
  ip -n "$LAB_CLIENT_NS" -6 route show default | grep -w "dev $ifc" >/dev/null && carried6=1
  ip -n "$LAB_CLIENT_NS" -6 addr show dev "$ifc" | grep -w "$LAB_CLIENT_IP6" >/dev/null && addr6=1
  ip -n "$LAB_CLIENT_NS" link set "$ifc" down
  sleep "$secs"
  ip -n "$LAB_CLIENT_NS" link set "$ifc" up
  if [ "$carried" = 1 ]; then set_default "$n"; fi
  if [ "$addr6" = 1 ]; then ip -n "$LAB_CLIENT_NS" -6 addr replace "$LAB_CLIENT_IP6/64" dev "$ifc" nodad; fi
  if [ "$carried6" = 1 ]; then
    ip -n "$LAB_CLIENT_NS" -6 route replace default via "$LAB_GATEWAY6" dev "$ifc"
  fi
  settle_ipv6 "$LAB_CLIENT_NS" "$ifc"
}

case "$cmd" in
  up) lab_up ;;
  down) lab_down ;;
  uplink) lab_uplink "${3:-}" ;;
  flap) lab_flap "${3:-}" "${4:-}" ;;
  *) usage ;;
esac
