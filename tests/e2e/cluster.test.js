// Two orvel-relay nodes sharing one database and a real nats-server, with the real daemon
// behind a small TCP balancer: the daemon links to node A and is used through node B (MCP and
// the SSH bridge); after A is killed the balancer sends it to B, and it is used there again.
import { execFile } from 'node:child_process';
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { Daemon, mcpClient, orvelBinary, parseJson, relayBinary, tempDir, waitFor, freePort } from './helpers.js';

const run = promisify(execFile);
const natsBinary = ['/usr/sbin/nats-server', '/usr/bin/nats-server'].find((p) => fs.existsSync(p));
const skip = (!fs.existsSync(orvelBinary) && 'orvel is not built') ||
  (!natsBinary && 'nats-server is not installed (scripts/install-deps.sh)');

// Forwards each new connection to whichever port `target` names at that moment, as a load
// balancer in front of the nodes would.
function balancer(target) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(target.port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => { client.destroy(); upstream.destroy(); });
    }
    client.pipe(upstream).pipe(client);
  });
  server.closeAll = () => { for (const s of sockets) s.destroy(); server.close(); };
  return server;
}

class Node {
  static async start(name, { store, bus, apiKey }) {
    const node = new Node();
    node.dataDir = tempDir(`orvel-relay-${name}-`);
    node.child = spawn(relayBinary, ['--data-dir', node.dataDir, '--listen', '127.0.0.1:0',
      '--store', store, '--bus', bus, '--node', name], {
      env: { ...process.env, ORVEL_RELAY_API_KEY: apiKey },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    node.log = [];
    let rest = '';
    node.child.stderr.on('data', (d) => {
      const parts = (rest + d).split('\n');
      rest = parts.pop();
      node.log.push(...parts);
    });
    const listening = await waitFor(
      () => node.log.map(parseJson).find((l) => l && l.msg === 'listening'), `node ${name} to listen`);
    node.port = Number(listening.addr.split(':').pop());
    node.base = listening.publicUrl;
    node.apiKey = apiKey;
    return node;
  }

  async api(method, p, body) {
    const res = await fetch(`${this.base}/api${p}`, {
      method,
      headers: { 'X-API-Key': this.apiKey },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, json: () => JSON.parse(text), text };
  }

  async status(id) {
    return (await this.api('GET', '/remotes')).json().find((r) => r.id === id)?.status;
  }

  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill(signal);
      await once(this.child, 'exit');
    }
    fs.rmSync(this.dataDir, { recursive: true, force: true });
  }
}

async function readThrough(node, file) {
  const client = await mcpClient(node);
  try {
    return await client.callTool({ name: 'read_file', arguments: { remote: 'cluster-box', path: file } });
  } finally {
    await client.close();
  }
}

describe('two relay nodes', { skip }, () => {
  let nats;
  let natsDir;
  let a;
  let b;
  let lb;
  let target;
  let daemon;
  let remote;
  let workspace;
  let home;
  let sshArgs;

  before(async () => {
    natsDir = tempDir('orvel-nats-e2e-');
    const natsPort = await freePort();
    fs.writeFileSync(path.join(natsDir, 'nats.conf'), `listen: 127.0.0.1:${natsPort}\nmax_payload: 8MB\n`);
    nats = spawn(natsBinary, ['-c', path.join(natsDir, 'nats.conf')], { stdio: 'ignore' });
    const bus = `nats://127.0.0.1:${natsPort}`;
    await waitFor(() => new Promise((resolve) => {
      const s = net.connect(natsPort, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    }), 'nats-server to listen');

    const shared = tempDir('orvel-cluster-db-');
    const settings = { store: `sqlite:${path.join(shared, 'relay.db')}`, bus,
      apiKey: `orvel_${crypto.randomBytes(24).toString('hex')}` };
    a = await Node.start('node-a', settings);
    b = await Node.start('node-b', settings);
    a.shared = shared;

    target = { port: a.port };
    lb = balancer(target);
    lb.listen(0, '127.0.0.1');
    await once(lb, 'listening');

    workspace = tempDir('orvel-cluster-ws-');
    fs.writeFileSync(path.join(workspace, 'hello.txt'), 'hello from the cluster\n');
    const reg = await b.api('POST', '/remotes', { name: 'cluster-box' });
    assert.equal(reg.status, 201, reg.text);
    remote = reg.json();
    daemon = Daemon.start({ base: `http://127.0.0.1:${lb.address().port}` }, remote, { workspace });
    await waitFor(async () => (await b.status(remote.id)) === 'online', 'the daemon online on node B');

    // The SSH client side signs in against node B.
    home = tempDir('orvel-cluster-home-');
    fs.mkdirSync(path.join(home, '.orvel'));
    fs.writeFileSync(path.join(home, '.orvel', 'config.json'),
      JSON.stringify({ apiUrl: `${b.base}/api`, apiKey: b.apiKey }));
    const key = path.join(home, 'id');
    await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
    sshArgs = ['-i', key, '-o', 'IdentitiesOnly=yes', '-o', 'BatchMode=yes',
      '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
      '-o', `ProxyCommand=${orvelBinary} proxy %h %p`];
  });

  after(async () => {
    await daemon?.stop();
    lb?.closeAll();
    await a?.stop();
    await b?.stop();
    if (nats && nats.exitCode === null) {
      nats.kill('SIGTERM');
      await once(nats, 'exit');
    }
    for (const dir of [natsDir, a?.shared, workspace, home]) {
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a daemon linked to node A is used through MCP and SSH on node B', async () => {
    assert.ok(a.log.some((l) => l.includes('"remote connected"')), 'the daemon links to node A');
    assert.ok(!b.log.some((l) => l.includes('"remote connected"')), 'and not to node B');
    const result = await readThrough(b, 'hello.txt');
    assert.ok(!result.isError, JSON.stringify(result));
    assert.match(result.content[0].text, /hello from the cluster/);

    const { stdout } = await run('ssh', [...sshArgs, 'tester@cluster-box', `cat ${path.join(workspace, 'hello.txt')}; echo via-b`],
      { env: { ...process.env, HOME: home }, timeout: 60000 });
    assert.equal(stdout, 'hello from the cluster\nvia-b\n');
  });

  test('after node A is killed the daemon moves to node B and is used there', async () => {
    target.port = b.port;
    await a.stop('SIGKILL');
    await waitFor(() => b.log.some((l) => l.includes('"remote connected"')), 'the daemon to link to node B', 60000);
    await waitFor(async () => (await b.status(remote.id)) === 'online', 'the daemon online on node B', 30000);
    const result = await readThrough(b, 'hello.txt');
    assert.ok(!result.isError, JSON.stringify(result));
    assert.match(result.content[0].text, /hello from the cluster/);
  });
});
