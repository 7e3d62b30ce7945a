#!/usr/bin/env bash
# `kestrune send` and `kestrune receive` in the two namespaces of a veth pair, each with a HOME of its
# own and, in a mount namespace of its own, a resolv.conf that is missing, a directory, or names a
# server whose packets an nftables rule drops. Every bind builds the system resolver; the file must
# arrive equal in every case and no packet may leave either namespace for port 53.
# Usage: dns_config_e2e_test.sh KESTRUNE_BINARY   (root)
set -euo pipefail
bin=${1:?usage: dns_config_e2e_test.sh KESTRUNE_BINARY}
work=$(mktemp -d /tmp/kst-dns-e2e-XXXXXX)
a="kst$$-dns-a"
b="kst$$-dns-b"
cleanup() {
  [ -n "${send_pid:-}" ] && kill -TERM -- "-$send_pid" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ip netns add "$a"
ip netns add "$b"
ip -n "$a" link add veth0 type veth peer name veth0 netns "$b"
for ns in "$a" "$b"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set veth0 up
  ip netns exec "$ns" nft -f - <<'NFT'
table inet kestrune_dns_count {
  chain out {
    type filter hook output priority 0;
    udp dport 53 counter
    tcp dport 53 counter
    ip daddr 10.0.0.53 drop
  }
}
NFT
done
ip -n "$a" addr add 10.0.0.1/24 dev veth0
ip -n "$b" addr add 10.0.0.2/24 dev veth0
head -c 400000 /dev/urandom > "$work/file"

# Runs "$@" in namespace $1 with /etc replaced by a copy whose resolv.conf is as $2 says.
in_ns() {
  local ns=$1 conf=$2
  shift 2
  ip netns exec "$ns" unshare --mount bash -c '
    set -e
    etc=$(mktemp -d '"$work"'/etc-XXXXXX)
    mount -t tmpfs tmpfs "$etc"
    cp -a /etc/. "$etc"/ 2>/dev/null || true
    rm -rf "$etc/resolv.conf"
    case "'"$conf"'" in
      missing) ;;
      directory) mkdir "$etc/resolv.conf" ;;
      dropped) echo "nameserver 10.0.0.53" > "$etc/resolv.conf" ;;
    esac
    mount --bind "$etc" /etc
    exec "$@"' _ "$@"
}

for conf in missing directory dropped; do
  mkdir -p "$work/$conf/send" "$work/$conf/recv"
  # A session of its own, so that the whole chain of wrappers stops with it.
  HOME="$work/$conf/send" KESTRUNE_SERVER=http://127.0.0.1:9 \
    setsid bash -c "$(declare -f in_ns); work='$work'; in_ns '$a' '$conf' '$bin' send '$work/file'" \
    >"$work/$conf/send.out" 2>"$work/$conf/send.err" &
  send_pid=$!
  for _ in $(seq 600); do grep -q '^blob' "$work/$conf/send.out" 2>/dev/null && break; sleep 0.1; done
  ticket=$(grep -o '^blob[A-Za-z0-9]*' "$work/$conf/send.out" | head -1) || true
  [ -n "$ticket" ] || fail "$conf: no ticket: $(cat "$work/$conf/send.err")"
  (cd "$work/$conf/recv" && HOME="$work/$conf/recv" KESTRUNE_SERVER=http://127.0.0.1:9 \
    timeout 40 bash -c "$(declare -f in_ns); work='$work'; in_ns '$b' '$conf' '$bin' receive '$ticket'" \
    >"$work/$conf/recv.out" 2>"$work/$conf/recv.err") || fail "$conf: receive failed: $(tail -5 "$work/$conf/recv.err")"
  kill -TERM -- "-$send_pid" 2>/dev/null || true
  wait "$send_pid" 2>/dev/null || true
  send_pid=
  cmp "$work/file" "$work/$conf/recv/kestrune-download" || fail "$conf: the file differs"
  for ns in "$a" "$b"; do
    packets=$(ip netns exec "$ns" nft list chain inet kestrune_dns_count out | awk '/counter packets/ { s += $5 } END { print s + 0 }')
    [ "$packets" = 0 ] || fail "$conf: $packets packets left $ns for port 53"
  done
  echo "ok: $conf"
done
