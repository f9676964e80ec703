#!/usr/bin/env bash
# SSH throughput: `cat` through the bridge and the embedded server against the system sshd.
# Usage: bench/ssh/run.sh   (ORVEL_SSH_BENCH_MIB sets the size, default 200)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -x /usr/sbin/sshd ]; then
  echo "ssh: skipped (openssh-server is not installed; see scripts/install-deps.sh)"
  exit 0
fi
# sshd started as root needs its privilege-separation directory.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then mkdir -p -m 0755 /run/sshd; fi
exec build/dev/bench/ssh/ssh_bench
