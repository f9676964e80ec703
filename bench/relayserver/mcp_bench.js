// MCP tools/call of read_file (1 KiB) through orvel-relay and a remote, 16 calls in flight,
// against the bare relay-link round trip (WebSocket ping to pong through the relay) measured
// in the same run. The remote is the real `orvel connect` when it serves read_file, else a
// fake remote in this process (said in the output).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import WebSocket from '../../tests/e2e/node_modules/ws/wrapper.mjs';
import { Daemon, FakeRemote, Relay, orvelBinary, tempDir, waitFor } from '../../tests/e2e/helpers.js';
import { drive as driveAll } from '../load.mjs';
import { addFigure } from '../summary.mjs';

const calls = Number(process.env.ORVEL_BENCH_CALLS || 4000);
const links = Number(process.env.ORVEL_BENCH_LINKS || 1000);
const inFlight = 16;
const drive = (total, op) => driveAll(total, inFlight, op);

// Node's http with keep-alive: fetch() costs more per request than the relay does.
const agent = new http.Agent({ keepAlive: true, maxSockets: inFlight });
function post(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, path: '/v1/mcp', method: 'POST', headers, agent },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ headers: res.headers, text: Buffer.concat(chunks).toString() }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

async function mcpSession(relay) {
  const headers = { Authorization: `Bearer ${relay.apiKey}`, 'Content-Type': 'application/json' };
  const init = await post(relay.port, headers,
    JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18' } }));
  return { ...headers, 'Mcp-Session-Id': init.headers['mcp-session-id'] };
}

async function main() {
  const relay = await Relay.start();
  const workspace = tempDir('orvel-bench-ws-');
  const content = 'x'.repeat(1023) + '\n';
  fs.writeFileSync(path.join(workspace, 'kib.txt'), content);
  const cleanup = [];
  try {
    // The remote: the daemon if it serves read_file, otherwise the fake.
    let remoteKind = 'fake remote (orvel connect does not serve read_file yet)';
    const remote = await relay.register('bench');
    let daemon = null;
    if (fs.existsSync(orvelBinary)) {
      daemon = Daemon.start(relay, remote, { workspace });
      cleanup.push(() => daemon.stop());
      await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');
    }
    const headers = await mcpSession(relay);
    const call = async (body) => JSON.parse((await post(relay.port, headers, body)).text);
    const listed = await waitFor(async () => {
      const r = await call(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }));
      return r.result.tools.length > 0 ? r.result.tools : null;
    }, 'tools');
    if (daemon && listed.some((t) => t.name === 'read_file')) {
      remoteKind = 'orvel connect';
    } else {
      if (daemon) await daemon.stop();
      cleanup.length = 0;
      const fake = await FakeRemote.connect(relay, remote, {
        read_file: async ({ path: p }) => fs.readFileSync(path.join(workspace, p), 'utf8'),
      });
      cleanup.push(() => fake.close());
      await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the fake online');
    }

    const body = JSON.stringify({
      jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'read_file', arguments: { path: 'kib.txt' } },
    });
    const check = await call(body);
    if (check.result?.content?.[0]?.text !== content) throw new Error(`bad answer: ${JSON.stringify(check)}`);
    await drive(200, () => call(body));  // warm-up
    const mcp = await drive(calls, () => call(body));

    // Reference: ping to pong over a second remote's relay link, 16 in flight.
    const ref = await relay.register('bench-ref');
    const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/v1/remote/${ref.id}/ws`, {
      headers: { Authorization: `Bearer ${ref.secret}` },
    });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const waiting = new Map();
    let seq = 0;
    ws.on('pong', (data) => { const r = waiting.get(data.toString()); waiting.delete(data.toString()); r?.(); });
    const ping = () => new Promise((resolve) => { const id = String(seq++); waiting.set(id, resolve); ws.ping(id); });
    await drive(200, ping);
    const link = await drive(calls, ping);
    ws.close();
    agent.destroy();

    const fmt = (s) => `${s.rate.toFixed(0)} calls/s, p50 ${s.p50.toFixed(2)} ms, p99 ${s.p99.toFixed(2)} ms`;
    console.log(`relayserver: ${calls} calls, ${inFlight} in flight, remote: ${remoteKind}`);
    console.log(`  mcp tools/call read_file 1 KiB: ${fmt(mcp)}`);
    console.log(`  relay link round trip (ping):   ${fmt(link)}`);
    console.log(`  ratio: throughput ${(mcp.rate / link.rate).toFixed(2)}x of the link, ` +
      `p50 latency ${(mcp.p50 / link.p50).toFixed(1)}x`);
    addFigure('relay mcp: tools/call read_file 1 KiB, 16 in flight (raw http)', `${mcp.rate.toFixed(0)} calls/s`,
      `${link.rate.toFixed(0)} calls/s (relay link ping)`, (mcp.rate / link.rate).toFixed(2), 'none set');
  } finally {
    for (const f of cleanup.reverse()) await f();
    await relay.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
  }
}

function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]) / 1024;
}

// The relay's resident memory once started, and what each idle relay link adds to it: `links`
// remotes each hold a link that has sent its handshake and answered the relay's tools/list.
async function memory() {
  const n = String(links + 10);
  const relay = await Relay.start({
    ORVEL_RELAY_MAX_LINKS_PER_ACCOUNT: n,
    ORVEL_RELAY_MAX_REMOTES_PER_ACCOUNT: n,
    ORVEL_RELAY_MAX_CONNECTIONS_PER_ADDRESS: n,
  });
  const open = [];
  try {
    await new Promise((r) => setTimeout(r, 500));
    const idle = rssMiB(relay.child.pid);
    const remotes = [];
    for (let i = 0; i < links; i++) remotes.push(await relay.register(`idle-${i}`));
    const before = rssMiB(relay.child.pid);
    for (let i = 0; i < remotes.length; i += 50) {
      open.push(...await Promise.all(remotes.slice(i, i + 50).map((r) => FakeRemote.connect(relay, r))));
    }
    await waitFor(async () => (await relay.status(remotes.at(-1).id)) === 'online', 'the links online');
    await new Promise((r) => setTimeout(r, 1000));
    const after = rssMiB(relay.child.pid);
    const perLink = ((after - before) * 1024) / links;
    console.log(`relayserver memory: ${idle.toFixed(1)} MB idle, ${before.toFixed(1)} MB with ${links} ` +
      `remotes registered, ${after.toFixed(1)} MB with their ${links} links: ${perLink.toFixed(1)} KB per link`);
    addFigure('orvel-relay: resident memory idle', `${idle.toFixed(1)} MB`, '-', '-', '<= 10 MB');
    addFigure(`orvel-relay: memory per idle relay link (${links} links)`, `${perLink.toFixed(1)} KB`, '-', '-', '<= 20 KB');
  } finally {
    for (const f of open) f.close();
    await relay.stop();
  }
}

await memory();

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
