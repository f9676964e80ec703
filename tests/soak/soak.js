// A short soak of orvel-relay and the real daemon: several MCP clients drive a mix of file,
// search, command and process tools while the relay is killed with SIGKILL and started again on
// the same port and data directory. Fails when a call is lost or answered wrongly, when the
// daemon does not come back, or when memory or descriptors stay above their level after warm-up.
// Run: node tests/soak/soak.js (ORVEL_BUILD_DIR picks the build; README.md has the settings).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { Relay, mcpClient, orvelBinary, parseJson, relayBinary, tempDir, waitFor } from '../e2e/helpers.js';

const env = process.env;
const setting = (name, fallback) => Number(env[name] ?? fallback);
const kClients = setting('ORVEL_SOAK_CLIENTS', 4);
const kWorkersPerClient = setting('ORVEL_SOAK_WORKERS', 2);
const kWarmupMs = setting('ORVEL_SOAK_WARMUP_S', 15) * 1000;
const kBeforeKillMs = setting('ORVEL_SOAK_BEFORE_KILL_S', 8) * 1000;
const kAfterReconnectMs = setting('ORVEL_SOAK_AFTER_RECONNECT_S', 15) * 1000;
const kOutageMs = 1000; // the relay stays down this long before it is started again
const kDaemonFdLimit = 256;
const kCallsPerSession = 500; // then the client ends its MCP session and opens another
const kCallTimeoutMs = 30000; // a call unanswered this long counts as lost
const kWatchdogMs = 150000;
// Margins over the warm-up level, reasoning in README.md.
const kFdMargin = setting('ORVEL_SOAK_FD_MARGIN', 1);
const kRssMarginKiB = setting('ORVEL_SOAK_RSS_MARGIN_MIB', 8) * 1024;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(message) {
  console.error(`soak: FAIL: ${message}`);
  process.exitCode = 1;
}

// ---- the programs and their resources --------------------------------------------------

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB/m)[1]);
}

function fdCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// What the descriptors point at ("socket:[…]" and "pipe:[…]" without their inode), counted.
function fdKinds(pid) {
  const kinds = {};
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/:\[\d+\]$/, '');
    } catch {
      continue;
    }
    kinds[target] = (kinds[target] ?? 0) + 1;
  }
  return kinds;
}

function openFileLimit(pid) {
  const limits = fs.readFileSync(`/proc/${pid}/limits`, 'utf8');
  return Number(limits.match(/^Max open files\s+(\d+)/m)[1]);
}

// Waits until the descriptor count has held still for a while, then reads both figures. The
// MCP clients' idle keep-alive connections close about 4 s after their last request.
async function settledUsage(pid) {
  await sleep(4500);
  let last = fdCount(pid);
  let still = 0;
  for (let i = 0; i < 40 && still < 4; i++) {
    await sleep(250);
    const now = fdCount(pid);
    still = now === last ? still + 1 : 0;
    last = now;
  }
  return { fds: last, rssKiB: rssKiB(pid), kinds: fdKinds(pid) };
}

async function usage(relay, daemon) {
  const [r, d] = await Promise.all([settledUsage(relay.child.pid), settledUsage(daemon.child.pid)]);
  return { relay: r, daemon: d };
}

// The daemon, `orvel connect`, with its open-file limit lowered by the shell that execs it.
function startDaemon(relay, remote, workspace, home) {
  const child = spawn('/bin/sh', ['-c', `ulimit -n ${kDaemonFdLimit} && exec "$0" connect`, orvelBinary], {
    cwd: workspace,
    env: {
      ...env,
      HOME: home,
      ORVEL_HEALTH_PORT: '0',
      ORVEL_RELAY_URL: relay.base,
      ORVEL_REMOTE_ID: remote.id,
      ORVEL_SECRET: remote.secret,
      ORVEL_WORKSPACE: workspace,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => log.push(chunk));
  child.stderr.resume();
  return { child, log };
}

// ---- the load ----------------------------------------------------------------------------

// Every call is one record: when it started and ended, and how it came out.
const calls = [];
let killAt = Infinity; // when the relay got SIGKILL
let backAt = Infinity; // when a call through the restarted relay reached the daemon again

class WrongAnswer extends Error {}

function textOf(result) {
  return (result.content ?? []).map((c) => c.text ?? '').join('');
}

// One client of the relay's MCP endpoint shared by several workers. Its MCP session is
// replaced after kCallsPerSession calls (sessions come and go all through the run) and after a
// transport error (the restarted relay knows none of the old sessions); a replaced session is
// ended once its calls in flight are answered.
class Session {
  constructor(relay) {
    this.relay = relay;
    this.client = null;
    this.connecting = null;
  }

  // The client for one call; hand it back with release().
  async acquire() {
    const client = this.client ?? (await this.connect());
    client.inflight++;
    if (++client.uses >= kCallsPerSession) this.retire(client);
    return client;
  }

  release(client) {
    client.inflight--;
    if (client.retired && client.inflight === 0) end(client);
  }

  retire(client) {
    if (this.client === client) this.client = null;
    if (client.retired) return;
    client.retired = true;
    if (client.inflight === 0) end(client);
  }

  connect() {
    this.connecting ??= (async () => {
      for (;;) {
        try {
          const client = await mcpClient(this.relay);
          Object.assign(client, { uses: 0, inflight: 0, retired: false });
          sessionsOpened++;
          this.client = client;
          return client;
        } catch {
          await sleep(200);
        }
      }
    })().finally(() => {
      this.connecting = null;
    });
    return this.connecting;
  }

  async close() {
    if (this.client) this.retire(this.client);
    await Promise.all(ending);
  }
}

const ending = new Set();
let sessionsOpened = 0;

function end(client) {
  const done = (async () => {
    await client.transport.terminateSession().catch(() => {});
    await client.close().catch(() => {});
  })();
  ending.add(done);
  done.finally(() => ending.delete(done));
}

// Calls a tool and checks the answer with `check` (which throws WrongAnswer); records it.
async function call(session, name, args, check) {
  const client = await session.acquire();
  const record = { name, start: Date.now(), end: 0, outcome: 'ok', detail: '' };
  calls.push(record);
  try {
    const result = await client.callTool({ name, arguments: args }, undefined, { timeout: kCallTimeoutMs });
    const text = textOf(result);
    if (result.isError) {
      record.outcome = /no remote is online|offline|not connected/i.test(text) ? 'outage' : 'tool error';
      record.detail = text.slice(0, 200);
      return null;
    }
    check?.(text);
    return text;
  } catch (err) {
    if (err instanceof WrongAnswer) {
      record.outcome = 'wrong answer';
    } else if (err?.code === -32602 && /unknown tool/.test(err.message)) {
      // The relay knows a reconnected remote's tools only once its tools/list is answered.
      record.outcome = 'outage';
    } else if (err?.code === -32001) {
      record.outcome = 'timeout';
    } else if (typeof err?.code === 'number' && err.code < 0 && !/Connection closed/.test(err.message)) {
      record.outcome = 'rpc error';
    } else {
      record.outcome = 'transport';
      session.retire(client);
    }
    record.detail = `${err?.message ?? err}${err?.cause ? ` (${err.cause.code ?? err.cause.message})` : ''}`.slice(0, 200);
    return null;
  } finally {
    record.end = Date.now();
    session.release(client);
    // Eases off while the relay or the daemon is away instead of spinning on quick refusals.
    if (record.outcome === 'outage' || record.outcome === 'transport') await sleep(100);
  }
}

function expect(condition, what) {
  if (!condition) throw new WrongAnswer(what);
}

// One worker's round of the mix; every answer is checked against what it must say.
async function round(session, dir, n) {
  const token = `${dir}-${n}`;
  const note = `${dir}/note.txt`;
  const content = `round ${n} of ${dir}\n`.repeat(1 + (n % 50));
  const wrote = await call(session, 'write_file', { path: note, content }, (t) => expect(t.length > 0, 'write_file said nothing'));
  if (wrote !== null) {
    await call(session, 'read_file', { path: note }, (t) => expect(t === content, `read_file of ${note} gave other content`));
  }
  await call(session, 'read_file', { path: 'fixture.txt' }, (t) => expect(t === kFixture, 'read_file of fixture.txt gave other content'));
  await call(session, 'execute_command', { command: `echo ${token}` }, (t) => expect(t.includes(token), `execute_command lost its output: ${t}`));
  await call(session, 'grep_files', { pattern: 'needle-[0-9]+', path: '.' }, (t) => expect(t.includes('fixture.txt') && t.includes('needle-42'), `grep_files missed the fixture: ${t.slice(0, 200)}`));
  await call(session, 'list_directory', { path: dir }, (t) => expect(t.includes('note.txt'), `list_directory missed note.txt: ${t}`));
  // A process that runs until stopped, and one that ends by itself; the output of both must
  // reach process_logs, and stay there after the stop.
  for (const command of [`echo ${token}; exec sleep 60`, `echo ${token}`]) {
    const started = await call(session, 'process_start', { command }, (t) => expect(/^Started process p\d+ /.test(t), `process_start: ${t}`));
    if (started === null) continue;
    const id = started.match(/^Started process (p\d+)/)[1];
    // Polled for up to 5 s; the last poll must show the output.
    let seen = false;
    for (let i = 0; i < 100 && !seen; i++) {
      const check = i < 99 ? null : (t) => expect(t.includes(token), `process_logs of ${id} never showed its output: ${t}`);
      const logs = await call(session, 'process_logs', { id }, check);
      if (logs === null) break;
      seen = logs.includes(token);
      if (!seen) await sleep(50);
    }
    if (!seen) continue;
    await call(session, 'process_stop', { id }, (t) => expect(t.startsWith(`Process ${id} stopped`), `process_stop: ${t}`));
    await call(session, 'process_logs', { id }, (t) => expect(t.includes(token), `process_logs of ${id} after the stop: ${t}`));
  }
}

const kFixture = Array.from({ length: 200 }, (_, i) => `line ${i} needle-${i}\n`).join('');

// ---- the run -----------------------------------------------------------------------------

async function main() {
  for (const binary of [relayBinary, orvelBinary]) {
    if (!fs.existsSync(binary)) throw new Error(`${binary} is not built`);
  }
  const watchdog = setTimeout(() => {
    fail(`the soak did not finish in ${kWatchdogMs / 1000} s`);
    process.exit(1);
  }, kWatchdogMs);
  watchdog.unref();

  const relay = await Relay.start();
  const workspace = tempDir('orvel-soak-ws-');
  const home = tempDir('orvel-soak-home-');
  fs.writeFileSync(path.join(workspace, 'fixture.txt'), kFixture);
  const remote = await relay.register('soak');
  const daemon = startDaemon(relay, remote, workspace, home);
  const sessions = [];
  try {
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online', 30000);
    const limit = openFileLimit(daemon.child.pid);
    if (limit !== kDaemonFdLimit) fail(`the daemon's open-file limit is ${limit}, not ${kDaemonFdLimit}`);

    for (let c = 0; c < kClients; c++) sessions.push(new Session(relay));
    // Waits until the daemon's tools are known to the relay.
    await waitFor(async () => (await call(sessions[0], 'read_file', { path: 'fixture.txt' })) !== null, 'the daemon tools', 30000);
    calls.length = 0;

    // Every worker has a folder of its own; rounds of the second load go on numbering.
    const dirs = [];
    for (let c = 0; c < kClients; c++) {
      for (let w = 0; w < kWorkersPerClient; w++) {
        dirs.push({ session: sessions[c], dir: `c${c}w${w}` });
        fs.mkdirSync(path.join(workspace, `c${c}w${w}`));
      }
    }
    let running = false;
    let workers = [];
    const startLoad = (first) => {
      running = true;
      workers = dirs.map(({ session, dir }) => (async () => {
        for (let n = first; running; n++) await round(session, dir, n);
      })());
    };
    const stopLoad = async () => {
      running = false;
      await Promise.all(workers);
      await Promise.all(sessions.map((s) => s.close()));
    };

    // The daemon's peak descriptor count under load, to show the headroom below its limit.
    let peakFds = 0;
    const sampler = setInterval(() => {
      try {
        peakFds = Math.max(peakFds, fdCount(daemon.child.pid));
      } catch {}
    }, 100);

    // Warm-up, then the level both programs must come back to.
    startLoad(0);
    await sleep(kWarmupMs);
    await stopLoad();
    const warm = await usage(relay, daemon);
    const warmCalls = calls.length;

    startLoad(100000);
    await sleep(kBeforeKillMs);
    killAt = Date.now();
    relay.child.kill('SIGKILL');
    await once(relay.child, 'exit');
    await sleep(kOutageMs);
    await relay.spawn(`127.0.0.1:${relay.port}`);
    const probe = new Session(relay);
    await waitFor(async () => (await call(probe, 'read_file', { path: 'fixture.txt' }, (t) => expect(t === kFixture, 'probe read'))) !== null,
      'the daemon back through the restarted relay', 60000);
    backAt = Date.now();
    await probe.close();
    await sleep(kAfterReconnectMs);
    await stopLoad();
    clearInterval(sampler);
    console.log(`soak: the daemon held at most ${peakFds} descriptors under load (limit ${kDaemonFdLimit})`);
    // A round cut by the kill can leave its long process running, which rightly keeps its pipe.
    const cleaner = new Session(relay);
    const list = JSON.parse((await call(cleaner, 'process_list', {}, null)) ?? '[]');
    for (const p of list.filter((p) => p.running)) {
      await call(cleaner, 'process_stop', { id: p.id }, (t) => expect(t.startsWith(`Process ${p.id} stopped`), `process_stop: ${t}`));
    }
    console.log(`soak: stopped ${list.filter((p) => p.running).length} process(es) left running by cut rounds`);
    await cleaner.close();
    const end = await usage(relay, daemon);

    // Calls work again from fresh clients.
    const after = new Session(relay);
    await round(after, 'c0w0', 999999);
    await after.close();

    report(warm, end, warmCalls, daemon);
  } finally {
    await Promise.all(sessions.map((s) => s.close()));
    if (daemon.child.exitCode === null) {
      daemon.child.kill('SIGTERM');
      await once(daemon.child, 'exit');
    }
    await relay.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

function report(warm, end, warmCalls, daemon) {
  const excused = (c) => c.start < backAt && c.end >= killAt && (c.outcome === 'transport' || c.outcome === 'outage');
  const lost = calls.filter((c) => c.outcome !== 'ok' && !excused(c));
  const failedInOutage = calls.filter((c) => c.outcome !== 'ok' && excused(c));
  const afterBack = calls.filter((c) => c.start >= backAt && c.outcome === 'ok').length;
  const starts = calls.filter((c) => c.name === 'process_start' && c.outcome === 'ok').length;
  console.log(`soak: ${calls.length} calls (${warmCalls} in warm-up, ${starts} process starts, ${sessionsOpened} MCP sessions), ${failedInOutage.length} failed during the ` +
    `${backAt - killAt} ms outage, ${afterBack} answered after the daemon was back`);
  const byOutcome = {};
  for (const c of failedInOutage) byOutcome[c.outcome] = (byOutcome[c.outcome] ?? 0) + 1;
  if (failedInOutage.length) console.log(`soak: outage failures by kind: ${JSON.stringify(byOutcome)}`);
  const kinds = {};
  for (const c of lost) {
    const kind = `${c.name} ${c.outcome}: ${c.detail.slice(0, 60)}`;
    kinds[kind] = (kinds[kind] ?? 0) + 1;
  }
  for (const [kind, n] of Object.entries(kinds)) console.log(`soak: lost ${n} x ${kind}`);
  for (const c of lost.slice(0, 10)) {
    fail(`lost ${c.name} (${c.outcome}) at +${c.start - killAt} ms from the kill: ${c.detail}`);
  }
  if (lost.length > 10) fail(`and ${lost.length - 10} more lost calls`);
  if (afterBack === 0) fail('no call was answered after the relay restart');
  const reconnects = daemon.log.join('').split('\n').map(parseJson).filter((l) => l?.msg === 'connected to relay').length;
  if (reconnects < 2) fail(`the daemon logged ${reconnects} "connected to relay" lines, expected a reconnect`);

  for (const who of ['relay', 'daemon']) {
    const w = warm[who];
    const e = end[who];
    console.log(`soak: ${who}: descriptors ${w.fds} -> ${e.fds} (margin ${kFdMargin}), ` +
      `VmRSS ${(w.rssKiB / 1024).toFixed(1)} -> ${(e.rssKiB / 1024).toFixed(1)} MiB (margin ${kRssMarginKiB / 1024} MiB)`);
    if (e.fds > w.fds + kFdMargin) {
      fail(`${who} holds ${e.fds} descriptors, ${w.fds} after warm-up: ` +
        `${JSON.stringify(e.kinds)}, after warm-up ${JSON.stringify(w.kinds)}`);
    }
    if (e.rssKiB > w.rssKiB + kRssMarginKiB) fail(`${who} VmRSS is ${e.rssKiB} KiB, ${w.rssKiB} KiB after warm-up`);
  }
}

main().then(
  () => console.log(process.exitCode ? 'soak: failed' : 'soak: passed'),
  (err) => {
    fail(err.stack ?? err);
    process.exit(1);
  },
);
