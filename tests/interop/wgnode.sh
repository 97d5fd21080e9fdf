#!/usr/bin/env bash
# Real WireGuard peers for the interop tests and the benchmark: wireguard-go
# on the host (its UDP socket stays on the host's loopback) with its TUN
# device moved into a network namespace made here. Everything started is
# recorded under the state directory so that "down" can undo it all.
#
#   wgnode.sh ns     NS                                  make the namespace
#   wgnode.sh node   NS IF CIDR KEYFILE PORT             start wireguard-go IF in NS at CIDR
#   wgnode.sh peer   IF PUBKEY ALLOWED [ENDPOINT [KEEPALIVE]]
#   wgnode.sh stop   NS IF                               end wireguard-go IF (its device goes with it)
#   wgnode.sh http   NS SCRIPT ARGS...                   run python3 SCRIPT in NS in the background
#   wgnode.sh down   NS                                  end everything recorded for NS, delete NS
#   wgnode.sh sweep                                      "down" for namespaces whose test process is gone
#
# Namespace names are "lqns<pid>x<n>", pid being the test process that made them.
set -euo pipefail

state_root=/run/lumaq-interop
state() { echo "$state_root/$1"; }

die() { echo "wgnode.sh: $*" >&2; exit 1; }

wait_for() {  # tries, command...
  local tries=$1; shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

end_pid() {  # pid file
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait_for 50 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

cmd_ns() {
  local ns=$1 dir
  dir=$(state "$ns")
  mkdir -p "$dir"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
}

cmd_node() {
  local ns=$1 ifname=$2 cidr=$3 keyfile=$4 port=$5 dir
  dir=$(state "$ns")
  [ -d "$dir" ] || die "no namespace $ns made here"
  # A half-made node is taken down again.
  trap 'end_pid "$dir/wg-$ifname.pid"' ERR
  WG_PROCESS_FOREGROUND=1 wireguard-go "$ifname" >"$dir/wg-$ifname.log" 2>&1 &
  echo $! >"$dir/wg-$ifname.pid"
  wait_for 100 test -S "/var/run/wireguard/$ifname.sock" || die "wireguard-go $ifname did not start"
  ip link set "$ifname" netns "$ns"
  ip -n "$ns" addr add "$cidr" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
  wg set "$ifname" private-key "$keyfile" listen-port "$port"
  trap - ERR
}

cmd_peer() {
  local ifname=$1 pub=$2 allowed=$3 endpoint=${4:-} keepalive=${5:-}
  local args=(peer "$pub" allowed-ips "$allowed")
  [ -n "$endpoint" ] && args+=(endpoint "$endpoint")
  [ -n "$keepalive" ] && args+=(persistent-keepalive "$keepalive")
  wg set "$ifname" "${args[@]}"
}

cmd_stop() {
  local ns=$1 ifname=$2
  end_pid "$(state "$ns")/wg-$ifname.pid"
  wait_for 50 bash -c "! test -S /var/run/wireguard/$ifname.sock" || rm -f "/var/run/wireguard/$ifname.sock"
}

cmd_http() {
  local ns=$1 script=$2; shift 2
  local dir name
  dir=$(state "$ns")
  name=$(basename "$script" .py)
  ip netns exec "$ns" python3 "$script" "$@" >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
  wait_for 100 bash -c "ip netns exec $ns ss -Hltn 'sport = :80' | grep -q LISTEN" \
    || die "the HTTP node in $ns did not start: $(cat "$dir/$name.log")"
}

cmd_down() {
  local ns=$1 dir f
  dir=$(state "$ns")
  if [ -d "$dir" ]; then
    for f in "$dir"/*.pid; do
      [ -e "$f" ] && end_pid "$f"
    done
    rm -rf "$dir"
  fi
  # Processes still inside the namespace (started by hand, say) go too.
  if ip netns pids "$ns" >/dev/null 2>&1; then
    for pid in $(ip netns pids "$ns"); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  fi
}

cmd_sweep() {
  local dir name pid
  for dir in "$state_root"/lqns*; do
    [ -d "$dir" ] || continue
    name=$(basename "$dir")
    pid=${name#lqns}
    pid=${pid%%x*}
    kill -0 "$pid" 2>/dev/null || cmd_down "$name"
  done
}

[ $# -ge 1 ] || die "usage: wgnode.sh ns|node|peer|stop|http|down|sweep ..."
command=$1; shift
case "$command" in
  ns) cmd_ns "$@" ;;
  node) cmd_node "$@" ;;
  peer) cmd_peer "$@" ;;
  stop) cmd_stop "$@" ;;
  http) cmd_http "$@" ;;
  down) cmd_down "$@" ;;
  sweep) cmd_sweep ;;
  *) die "unknown command $command" ;;
esac
