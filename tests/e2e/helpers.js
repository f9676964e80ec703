// Shared pieces of the end-to-end tests: the real orvel-relay and orvel programs as child
// processes, the REST API, a scriptable fake remote, and MCP clients from the real SDK.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.ORVEL_BUILD_DIR || path.join(here, '..', '..', 'build', 'dev');
export const relayBinary = path.join(buildDir, 'apps', 'orvel-relay', 'orvel-relay');
export const orvelBinary = path.join(buildDir, 'apps', 'orvel', 'orvel');

// A loopback port free at the moment of asking.
export async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function waitFor(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Collects a child's output lines so tests can wait for them.
function captureLines(stream) {
  const lines = [];
  let rest = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    rest += chunk;
    const parts = rest.split('\n');
    rest = parts.pop();
    lines.push(...parts);
  });
  return lines;
}

// The relay on a free loopback port with its own data directory.
export class Relay {
  static async start(extraEnv = {}) {
    const relay = new Relay();
    relay.dataDir = tempDir('orvel-relay-e2e-');
    relay.extraEnv = extraEnv;
    const listening = await relay.spawn('127.0.0.1:0');
    relay.port = Number(listening.addr.split(':').pop());
    relay.base = listening.publicUrl;
    relay.apiKey = extraEnv.ORVEL_RELAY_API_KEY ||
      (await waitFor(() => relay.stdout.join('\n').match(/orvel_[A-Za-z0-9_-]+/)?.[0], 'the key'));
    return relay;
  }

  // Starts the program on `listen` with this relay's data directory; resolves with the
  // "listening" log record.
  async spawn(listen) {
    this.child = spawn(relayBinary, ['--data-dir', this.dataDir, '--listen', listen], {
      env: { ...process.env, ...this.extraEnv },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stdout = captureLines(this.child.stdout);
    this.log = captureLines(this.child.stderr);
    return waitFor(
      () => this.log.map(parseJson).find((l) => l && l.msg === 'listening'),
      'the relay to listen',
    );
  }

  // Stops the program and starts it again on the same port and data (keys and remotes stay).
  async restart() {
    this.child.kill('SIGTERM');
    await once(this.child, 'exit');
    await this.spawn(`127.0.0.1:${this.port}`);
  }

  async api(method, p, { key = this.apiKey, body } = {}) {
    const res = await fetch(`${this.base}/api${p}`, {
      method,
      headers: key === null ? {} : { 'X-API-Key': key },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, text, json: () => JSON.parse(text) };
  }

  async register(name) {
    const res = await this.api('POST', '/remotes', { body: { name } });
    if (res.status !== 201) throw new Error(`register: ${res.status} ${res.text}`);
    return res.json();
  }

  async status(id) {
    const list = (await this.api('GET', '/remotes')).json();
    return list.find((r) => r.id === id)?.status;
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await once(this.child, 'exit');
    }
    fs.rmSync(this.dataDir, { recursive: true, force: true });
  }
}

export function parseJson(line) {
  try {
    return JSON.parse(line);
  } catch {
    return null;
  }
}

// A remote machine's end of the relay link with a few tools of its own.
export class FakeRemote {
  static async connect(relay, remote, tools = defaultTools(), tls = {}) {
    const fake = new FakeRemote();
    fake.tools = tools;
    fake.calls = [];
    fake.ws = new WebSocket(`${relay.base.replace(/^http/, 'ws')}/v1/remote/${remote.id}/ws`, {
      headers: { Authorization: `Bearer ${remote.secret}` },
      ...tls,
    });
    fake.ws.on('message', (data) => fake.onMessage(JSON.parse(data.toString())));
    await once(fake.ws, 'open');
    fake.send({
      jsonrpc: '2.0',
      method: 'system/handshake',
      params: { remoteId: remote.id, capabilities: ['files'], workspace: '/fake', gitRemote: '', version: '0.1.0' },
    });
    return fake;
  }

  send(message) {
    this.ws.send(JSON.stringify(message));
  }

  async onMessage(msg) {
    if (msg.method === 'tools/list') {
      const list = Object.keys(this.tools).map((name) => ({ name, requiredCapability: 'files' }));
      return this.send({ jsonrpc: '2.0', id: msg.id, result: { tools: list } });
    }
    if (msg.method === 'tools/call') {
      this.calls.push(msg.params);
      const tool = this.tools[msg.params.name];
      try {
        const text = await tool(msg.params.arguments ?? {});
        this.send({ jsonrpc: '2.0', id: msg.id, result: { content: [{ text, type: 'text' }] } });
      } catch (err) {
        this.send({ jsonrpc: '2.0', id: msg.id, error: { code: -32000, message: err.message } });
      }
    }
  }

  close() {
    this.ws.close();
  }
}

export function defaultTools(label = 'fake') {
  return {
    read_file: async ({ path: p }) => {
      if (p === 'missing.txt') throw new Error('stat file: no such file or directory');
      return `${label}:${p}`;
    },
    execute_command: async ({ command }) => `${label} ran ${command}`,
  };
}

// An MCP client of the real SDK, signed in with the key.
export async function mcpClient(relay, key = relay.apiKey) {
  const transport = new StreamableHTTPClientTransport(new URL(`${relay.base}/v1/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  const client = new Client({ name: 'orvel-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The real daemon, `orvel connect`, configured through the environment.
export class Daemon {
  static start(relay, remote, { secret = remote.secret, workspace, env = {} } = {}) {
    const daemon = new Daemon();
    daemon.home = tempDir('orvel-home-e2e-');
    daemon.workspace = workspace;
    daemon.child = spawn(orvelBinary, ['connect'], {
      cwd: workspace,
      env: {
        ...process.env,
        HOME: daemon.home,
        ORVEL_HEALTH_PORT: '0',
        ORVEL_RELAY_URL: relay.base,
        ORVEL_REMOTE_ID: remote.id,
        ORVEL_SECRET: secret,
        ORVEL_WORKSPACE: workspace,
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    daemon.log = captureLines(daemon.child.stdout);
    daemon.stderr = captureLines(daemon.child.stderr);
    return daemon;
  }

  messages(msg) {
    return this.log.map(parseJson).filter((l) => l && l.msg === msg);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await once(this.child, 'exit');
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}
