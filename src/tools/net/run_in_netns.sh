#!/bin/sh
# Runs a test program in network and mount namespaces of its own, so that tests can serve from
# an address outside the ranges the network tools refuse: 198.18.0.1 (the benchmarking range)
# is made local, and a hosts file names it "public.orvel.test" and 127.0.0.1
# "loopback.orvel.test". The namespace's own loopback also keeps its ports apart from other
# tests. Where namespaces cannot be made, the program runs as it is and those tests skip.
set -u
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n198.18.0.1 public.orvel.test\n127.0.0.1 loopback.orvel.test\n' >"$hosts"
if unshare -rnm true 2>/dev/null; then
  PATH="$PATH:/usr/sbin:/sbin" unshare -rnm sh -c '
    ip link set lo up && ip addr add 198.18.0.1/32 dev lo && mount --bind "$0" /etc/hosts &&
    ORVEL_TEST_NETNS=1 exec "$@"' "$hosts" "$@"
else
  echo "run_in_netns: network namespaces are not available; the tests that need one skip" >&2
  "$@"
fi
