// MCP tools/call of read_file (1 KiB) through node B of two relay nodes joined by NATS, the
// remote linked to node A, against the same calls on node A in the same run.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { FakeRemote, Relay, tempDir, waitFor } from '../../tests/e2e/helpers.js';
import { drive as driveAll } from '../load.mjs';
import { addFigure } from '../summary.mjs';

const calls = Number(process.env.ORVEL_BENCH_CALLS || 4000);
const inFlight = 16;
const drive = (total, op) => driveAll(total, inFlight, op);

const agent = new http.Agent({ keepAlive: true, maxSockets: 2 * inFlight });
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

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

async function startNats(dir) {
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'nats.conf'), `listen: 127.0.0.1:${port}\nmax_payload: 8MB\n`);
  const bin = fs.existsSync('/usr/sbin/nats-server') ? '/usr/sbin/nats-server' : 'nats-server';
  const child = spawn(bin, ['-c', path.join(dir, 'nats.conf')], { stdio: 'ignore' });
  await waitFor(() => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }), 'nats-server to listen');
  return { child, url: `nats://127.0.0.1:${port}` };
}

async function mcpCaller(relay) {
  const headers = { Authorization: `Bearer ${relay.apiKey}`, 'Content-Type': 'application/json' };
  const init = await post(relay.port, headers,
    JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18' } }));
  const session = { ...headers, 'Mcp-Session-Id': init.headers['mcp-session-id'] };
  return async (body) => JSON.parse((await post(relay.port, session, body)).text);
}

async function main() {
  const dir = tempDir('orvel-bench-cluster-');
  const workspace = tempDir('orvel-bench-ws-');
  const content = 'x'.repeat(1023) + '\n';
  fs.writeFileSync(path.join(workspace, 'kib.txt'), content);
  const nats = await startNats(dir);
  const env = {
    ORVEL_RELAY_BUS: nats.url,
    ORVEL_RELAY_STORE: `sqlite:${path.join(dir, 'relay.db')}`,
    ORVEL_RELAY_API_KEY: 'orvel_' + crypto.randomBytes(32).toString('base64url'),
  };
  const a = await Relay.start({ ...env, ORVEL_RELAY_NODE: 'node-a' });
  const b = await Relay.start({ ...env, ORVEL_RELAY_NODE: 'node-b' });
  let fake = null;
  try {
    const remote = await a.register('bench');
    fake = await FakeRemote.connect(a, remote, {
      read_file: async ({ path: p }) => fs.readFileSync(path.join(workspace, p), 'utf8'),
    });
    await waitFor(async () => (await b.status(remote.id)) === 'online', 'the remote online on node b');
    const body = JSON.stringify({
      jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'read_file', arguments: { path: 'kib.txt' } },
    });
    const onA = await mcpCaller(a);
    const onB = await mcpCaller(b);
    // Node B lists the remote's tools once node A has recorded them with the lease.
    await waitFor(async () => (await onB(body)).result?.content?.[0]?.text === content, 'a call through node b');
    for (const call of [onA, onB]) {
      const check = await call(body);
      if (check.result?.content?.[0]?.text !== content) throw new Error(`bad answer: ${JSON.stringify(check)}`);
      await drive(200, () => call(body));  // warm-up
    }
    const single = await drive(calls, () => onA(body));
    const across = await drive(calls, () => onB(body));
    agent.destroy();

    const fmt = (s) => `${s.rate.toFixed(0)} calls/s, p50 ${s.p50.toFixed(2)} ms, p99 ${s.p99.toFixed(2)} ms`;
    console.log(`relaycluster: ${calls} calls, ${inFlight} in flight, fake remote linked to node a`);
    console.log(`  through node b (nats hop to a): ${fmt(across)}`);
    console.log(`  on node a (single node):        ${fmt(single)}`);
    console.log(`  ratio: throughput ${(across.rate / single.rate).toFixed(2)}x of a single node, ` +
      `p50 latency ${(across.p50 / single.p50).toFixed(1)}x`);
    addFigure('relay across nodes: tools/call read_file 1 KiB through node b, 16 in flight',
      `${across.rate.toFixed(0)} calls/s`, `${single.rate.toFixed(0)} calls/s (on the node holding the link)`,
      (across.rate / single.rate).toFixed(2), 'none set');
  } finally {
    fake?.close();
    await b.stop();
    await a.stop();
    nats.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(workspace, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
