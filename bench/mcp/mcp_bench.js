// orvel's two MCP faces against the MCP servers people install for the same job, all driven by
// the official SDK client in one run: `orvel mcp serve` (stdio), orvel-relay + `orvel connect`
// (HTTP), @modelcontextprotocol/server-filesystem, desktop-commander and mcp-server-commands
// (stdio), and bare servers of our own that answer MCP with nothing else (the client's
// ceiling on stdio and on HTTP). Prints a table and the ratios the project aims for.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Daemon, Relay, orvelBinary, tempDir, waitFor } from '../../tests/e2e/helpers.js';
import { addFigure } from '../summary.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = (name) => path.join(here, 'node_modules', '.bin', name);
const scale = Number(process.env.ORVEL_BENCH_SCALE || 1);
const counts = {
  readMedian: Math.round(300 * scale),
  readFlight: Math.round(2000 * scale),
  write: Math.round(30 * scale),
  echo: Math.round(100 * scale),
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

async function timeEach(n, op) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await op(i);
    out.push(ms(t0));
  }
  return out;
}

async function rate(n, inFlight, op) {
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: inFlight }, async () => {
    while (next < n) {
      next++;
      await op();
    }
  }));
  return n / (ms(t0) / 1000);
}

function rssMiB(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(status.match(/VmRSS:\s+(\d+)/)[1]) / 1024;
  } catch {
    return NaN;
  }
}

// The server's own process and its children that are programs of their own (node's .bin
// shims exec node, so the shim's pid is the server).
function treeRss(pid) {
  let total = rssMiB(pid);
  try {
    for (const child of fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/)) {
      if (child) total += treeRss(Number(child));
    }
  } catch { /* gone */ }
  return total;
}

async function check(result, what) {
  if (result.isError) throw new Error(`${what}: ${JSON.stringify(result.content)}`);
  return result;
}

async function measure(target, ws) {
  const client = new Client({ name: 'orvel-bench', version: '1.0.0' });
  await client.connect(target.transport());
  const kib = path.join(ws, 'kib.txt');
  const row = { name: target.name };
  try {
    const call = (name, args) => client.callTool({ name, arguments: args });
    if (target.read) {
      const read = () => call(target.read, { path: kib }).then((r) => check(r, 'read'));
      await timeEach(30, read);
      row.readMedian = median(await timeEach(counts.readMedian, read));
      row.readRate = await rate(counts.readFlight, 16, read);
    }
    if (target.write) {
      const mib = 'w'.repeat(1024 * 1024);
      const write = (i) => call(target.write, { path: path.join(ws, `w${i % 4}.txt`), content: mib, ...target.writeExtra })
        .then((r) => check(r, 'write'));
      await timeEach(4, write);
      row.writeMedian = median(await timeEach(counts.write, write));
    }
    if (target.exec) {
      const echo = () => call(target.exec.name, target.exec.args('echo hello')).then((r) => check(r, 'echo'));
      await timeEach(5, echo);
      row.echoMedian = median(await timeEach(counts.echo, echo));
    }
    row.memory = target.memory();
  } finally {
    await client.close();
  }
  return row;
}

function stdioTarget(name, command, args, tools, env = {}) {
  let transport;
  return {
    name,
    ...tools,
    transport: () => {
      transport = new StdioClientTransport({ command, args, env: { ...process.env, ...env }, stderr: 'ignore' });
      return transport;
    },
    memory: () => `${treeRss(transport.pid).toFixed(1)} MB`,
  };
}

async function main() {
  const ws = fs.realpathSync(tempDir('orvel-bench-mcp-'));
  const home = tempDir('orvel-bench-home-');
  fs.writeFileSync(path.join(ws, 'kib.txt'), 'x'.repeat(1023) + '\n');
  const ours = { read: 'read_file', write: 'write_file', exec: { name: 'execute_command', args: (command) => ({ command }) } };
  const targets = [
    stdioTarget('orvel mcp serve', orvelBinary, ['mcp', 'serve', '--workspace', ws], ours, { HOME: home }),
    stdioTarget('bare stdio server', process.execPath, [path.join(here, 'bare_server.js'), '--stdio'], ours),
    stdioTarget('server-filesystem', bin('mcp-server-filesystem'), [ws], { read: 'read_text_file', write: 'write_file' }),
    stdioTarget('desktop-commander', bin('desktop-commander'), [], {
      read: 'read_file', write: 'write_file', writeExtra: { mode: 'rewrite' },
      exec: { name: 'start_process', args: (command) => ({ command, timeout_ms: 10000 }) },
    }, { HOME: home }),
    stdioTarget('mcp-server-commands', bin('mcp-server-commands'), [], {
      exec: { name: 'run_command', args: (command) => ({ command }) },
    }),
  ];

  // Over HTTP: the relay with the real daemon, and the bare node:http server.
  const relay = await Relay.start();
  const remote = await relay.register('bench');
  const daemon = Daemon.start(relay, remote, { workspace: ws });
  const bare = spawn(process.execPath, [path.join(here, 'bare_server.js'), '--http', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');
    const [portLine] = await once(bare.stdout, 'data');
    const barePort = Number(String(portLine).trim());
    targets.push({
      name: 'orvel-relay + orvel connect (HTTP)', ...ours,
      transport: () => new StreamableHTTPClientTransport(new URL(`${relay.base}/v1/mcp`), {
        requestInit: { headers: { Authorization: `Bearer ${relay.apiKey}` } },
      }),
      memory: () => `daemon ${rssMiB(daemon.child.pid).toFixed(1)} MB, relay ${rssMiB(relay.child.pid).toFixed(1)} MB`,
    });
    targets.push({
      name: 'bare node:http server', ...ours,
      transport: () => new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${barePort}/mcp`)),
      memory: () => `${rssMiB(bare.pid).toFixed(1)} MB`,
    });

    const rows = {};
    // ORVEL_BENCH_ONLY=relay,bare limits a run to the servers whose names contain a word.
    const only = (process.env.ORVEL_BENCH_ONLY || '').split(',').filter(Boolean);
    for (const t of targets.filter((t) => !only.length || only.some((w) => t.name.includes(w)))) {
      try {
        rows[t.name] = await measure(t, ws);
      } catch (e) {
        rows[t.name] = { name: t.name, failed: e.message };
      }
    }
    const f = (v, unit, digits = 2) => (v === undefined ? '–' : `${v.toFixed(digits)}${unit}`);
    console.log('| server | read 1 KB median | read 1 KB, 16 in flight | write 1 MB median | echo hello median | memory |');
    console.log('|---|---|---|---|---|---|');
    for (const r of Object.values(rows)) {
      if (r.failed) {
        console.log(`| ${r.name} | failed: ${r.failed} |||||`);
        continue;
      }
      console.log(`| ${r.name} | ${f(r.readMedian, ' ms')} | ${f(r.readRate, ' calls/s', 0)} | ${f(r.writeMedian, ' ms')} | ${f(r.echoMedian, ' ms')} | ${r.memory} |`);
    }
    const shown = (v, unit) => (unit === 'calls/s' ? `${v.toFixed(0)} ${unit}` : `${v.toFixed(2)} ${unit}`);
    const ratio = (label, a, b, want, unit, ref) => {
      if (typeof a !== 'number' || typeof b !== 'number') return console.log(`${label}: not measured`);
      console.log(`${label}: ${(a / b).toFixed(2)} (aim ${want})`);
      if (unit) addFigure(label, shown(a, unit), `${shown(b, unit)} (${ref})`, (a / b).toFixed(2), want);
    };
    const row = (name) => rows[name] || {};
    const serve = row('orvel mcp serve'), sfs = row('server-filesystem'), cmds = row('mcp-server-commands');
    const viaRelay = row('orvel-relay + orvel connect (HTTP)'), bareHttp = row('bare node:http server');
    const bareStdio = row('bare stdio server');
    console.log('');
    ratio('mcp serve: read 1 KB, 16 in flight', serve.readRate, sfs.readRate, '>= 2', 'calls/s', 'server-filesystem');
    ratio('mcp serve: read 1 KB, median', serve.readMedian, sfs.readMedian, '<= 0.5', 'ms', 'server-filesystem');
    ratio('mcp serve: echo hello, median', serve.echoMedian, cmds.echoMedian, '<= 0.5', 'ms', 'mcp-server-commands');
    ratio('mcp serve: write 1 MB, median', serve.writeMedian, sfs.writeMedian, '<= 0.5', 'ms', 'server-filesystem');
    ratio('mcp serve: read 1 KB, median, against the stdio floor', serve.readMedian, bareStdio.readMedian, 'the floor', 'ms', 'bare stdio server');
    ratio('relay mcp: read 1 KB, 16 in flight', viaRelay.readRate, bareHttp.readRate, '>= 0.9', 'calls/s', 'bare node:http');
    ratio('relay mcp: read 1 KB, median', viaRelay.readMedian, bareHttp.readMedian, '<= 1.0', 'ms', 'bare node:http');
    ratio('relay mcp: write 1 MB, median', viaRelay.writeMedian, bareHttp.writeMedian, '<= 1.0', 'ms', 'bare node:http');
    ratio('relay mcp: echo hello, median', viaRelay.echoMedian, bareHttp.echoMedian, 'none set', 'ms', 'bare node:http');
  } finally {
    bare.kill();
    await daemon.stop();
    await relay.stop();
    fs.rmSync(ws, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

await main();
