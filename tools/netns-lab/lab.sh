#!/usr/bin/env bash
# A two-host network lab in network namespaces, for the end-to-end tests and the demo.
#
#   lab.sh up DIR      make the lab, write its facts to DIR/lab.env, start the server's WireGuard peer
#   lab.sh down DIR    remove everything that "up" made (safe to run more than once)
#
# Layout ("ID" is chosen by "up" so that several labs can exist at once):
#   server namespace zt-srv-ID: veth 10.200.ID.1/24, the "public" address 198.18.ID.1/32 on lo,
#                               WireGuard peer ztsrvID on 198.18.ID.1:51820 with tunnel address 10.77.ID.1
#   client namespace zt-cli-ID: veth 10.200.ID.2/24, default route via 10.200.ID.1
# The client reaches 198.18.ID.1 only through its default route. Once a tunnel with AllowedIPs
# 0.0.0.0/0 is up, that default is the tunnel, so the relay's own packets to 198.18.ID.1 reach the
# server only through a host route pinned to the LAN gateway.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: lab.sh up|down DIR" >&2; exit 2; }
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
  ip link del "zth$LAB_ID" 2>/dev/null || true
  # wireguard-go keeps its control sockets in a directory that all namespaces share.
  rm -f "/var/run/wireguard/ztsrv$LAB_ID.sock"
  rm -f "$dir/lab.env"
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
LAB_PUBLIC_IP=198.18.$id.1
LAB_WG_PORT=51820
LAB_SERVER_TUNNEL_IP=10.77.$id.1
LAB_CLIENT_TUNNEL_IP=10.77.$id.2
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
DNS = 10.200.$id.1

[Peer]
PublicKey = $spub
AllowedIPs = 0.0.0.0/0, ::/0
Endpoint = 198.18.$id.1:51820
PersistentKeepalive = 5
CONF
  umask 022
  ip netns exec "$srv" wg-quick up "$dir/ztsrv$id.conf" >"$dir/server-wg.log" 2>&1
}

case "$cmd" in
  up) lab_up ;;
  down) lab_down ;;
  *) echo "usage: lab.sh up|down DIR" >&2; exit 2 ;;
esac
