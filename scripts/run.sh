#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: a local orvel-relay with this machine
# connected to it the way a user does it (`orvel auth login --api-key`, `orvel remote init`,
# `orvel connect`), ready for any MCP client. Ctrl+C stops both.
# A later run reuses the data directory (~/.orvel-relay), the API key and the registration in
# ~/.orvel (a registration for another workspace is replaced).
#
# Settings: ORVEL_RELAY_DATA_DIR (default ~/.orvel-relay), ORVEL_RELAY_LISTEN
# (default 127.0.0.1:8780), ORVEL_WORKSPACE (default: the directory run.sh was started from).
set -euo pipefail
start_dir="$PWD"
cd "$(dirname "$0")/.."
repo="$PWD"

bash scripts/install-deps.sh
source scripts/env.sh

cmake --preset dev >/dev/null
cmake --build --preset dev --target orvel-relay orvel -- -j"${ORVEL_JOBS}"

relay_bin="$repo/build/dev/apps/orvel-relay/orvel-relay"
orvel_bin="$repo/build/dev/apps/orvel/orvel"
data="${ORVEL_RELAY_DATA_DIR:-$HOME/.orvel-relay}"
listen="${ORVEL_RELAY_LISTEN:-127.0.0.1:8780}"
workspace="${ORVEL_WORKSPACE:-$start_dir}"
base="http://$listen"

umask 077
mkdir -p "$data"
# The relay keeps only digests of keys; the owner key lives here, readable by this user only.
key_file="$data/owner.key"

# The relay is started with this file as its owner key, so the key stays valid even when the
# relay's database was removed since the last run.
if [ ! -s "$key_file" ]; then
  echo "orvel_$(openssl rand -hex 24)" >"$key_file.tmp"
  mv "$key_file.tmp" "$key_file"
fi
api_key="$(head -n 1 "$key_file")"

# Another program on the port would answer the health probe below in the relay's place.
host="${listen%:*}"
port="${listen##*:}"
if (exec 3<>"/dev/tcp/${host:-127.0.0.1}/$port") 2>/dev/null; then
  echo "port $port is in use; set ORVEL_RELAY_LISTEN=127.0.0.1:NNNN" >&2
  exit 1
fi

relay_pid=""
daemon_pid=""
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then kill -TERM "$daemon_pid"; fi
  if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then kill -TERM "$relay_pid"; fi
  [ -z "$daemon_pid" ] || wait "$daemon_pid" 2>/dev/null || true
  [ -z "$relay_pid" ] || wait "$relay_pid" 2>/dev/null || true
  echo "  stopped orvel-relay and orvel connect"
  # Background processes started through process_start outlive the daemon on purpose (a
  # development server survives a restart); say which ones are still there.
  local left
  left="$(grep '"msg":"process left running"' "$data/daemon.out" 2>/dev/null || true)"
  if [ -n "$left" ]; then
    echo "  background processes still running:"
    while IFS= read -r line; do
      pid="$(printf '%s' "$line" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')"
      id="$(printf '%s' "$line" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')"
      cmd="$(printf '%s' "$line" | sed -n 's/.*"command":"\(.*\)"}$/\1/p')"
      echo "    pid $pid ($id): $cmd"
    done <<<"$left"
    echo "  end one with: kill PID"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

"$relay_bin" --data-dir "$data" --listen "$listen" --log-file "$data/relay.log" \
  --api-key-file "$key_file" >/dev/null &
relay_pid=$!
for _ in $(seq 1 100); do
  # A relay that failed to start (its port was taken in the meantime) must not be mistaken for
  # whatever answers there.
  if ! kill -0 "$relay_pid" 2>/dev/null; then
    echo "orvel-relay did not start; the end of $data/relay.log:" >&2
    tail -n 5 "$data/relay.log" >&2 || true
    exit 1
  fi
  if curl -fsS "$base/health" >/dev/null 2>&1; then break; fi
  sleep 0.1
done

orvel() { NO_COLOR=1 "$orvel_bin" "$@"; }
# Only remote.json may configure the daemon: the environment would win over it.
unset ORVEL_RELAY_URL RELAY_URL ORVEL_REMOTE_ID REMOTE_ID
# The value of a member of one of the CLI's JSON files (two-space indented, one per line).
member() { sed -n "s/^  \"$1\": \"\(.*\)\",\{0,1\}\$/\1/p" "$2" 2>/dev/null || true; }

# Point the CLI at this relay, then sign in with the owner key.
state_dir="$HOME/.orvel"
if [ "$(member apiUrl "$state_dir/config.json")" != "$base/api" ]; then
  mkdir -p "$state_dir"
  printf '{\n  "apiUrl": "%s",\n  "apiKey": ""\n}' "$base/api" >"$state_dir/config.json"
fi
orvel auth login --api-key "$api_key"

# Keep a registration this relay still knows for this workspace; replace any other.
remote_file="$state_dir/remote.json"
registered=""
if [ -s "$remote_file" ] && orvel remote refresh 2>/dev/null | grep -q "Config refreshed"; then
  if [ "$(member workspace "$remote_file")" = "$workspace" ]; then
    registered=1
  else
    echo y | orvel remote unregister >/dev/null
  fi
fi
if [ -z "$registered" ]; then
  (cd "$workspace" && orvel remote init)
fi
remote_id="$(member remoteId "$remote_file")"

"$orvel_bin" connect >"$data/daemon.out" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 150); do
  if orvel status 2>/dev/null | grep -q "Status: *online"; then break; fi
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "orvel connect stopped; its output:" >&2
    tail -n 5 "$data/daemon.out" >&2 || true
    exit 1
  fi
  sleep 0.1
done

cat <<INFO

  Orvel relay running on $base, with this machine ($remote_id) online.
  Workspace: $workspace
INFO
orvel mcp config
cat <<INFO
  Or, for Claude Code:
  claude mcp add --transport http orvel $base/v1/mcp --header "Authorization: Bearer $api_key"

  Shell: ssh orvel-<name> (see: orvel remote list). Status: orvel status.
  Logs: $data/relay.log and ~/.orvel/daemon.log. Press Ctrl+C to stop.

INFO

# Ends when either program ends (or on Ctrl+C); the trap stops the other.
wait -n "$relay_pid" "$daemon_pid" || true
