// The real OpenSSH client reaching the real daemon through `orvel proxy` and the relay's SSH
// endpoint, with the client configuration block that `orvel remote init` writes.
import { execFile, spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { Daemon, Relay, orvelBinary, tempDir, waitFor } from './helpers.js';

const run = promisify(execFile);

describe('ssh through orvel proxy', { skip: !fs.existsSync(orvelBinary) && 'orvel is not built' }, () => {
  let relay;
  let daemon;
  let workspace;
  let home; // the signed-in CLI user's home: config.json, .ssh/config, the client key
  let sshArgs;

  before(async () => {
    relay = await Relay.start();
    workspace = tempDir('orvel-ssh-ws-');
    home = tempDir('orvel-ssh-home-');
    const remote = await relay.register('ssh-box');
    daemon = Daemon.start(relay, remote, { workspace });
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');

    fs.mkdirSync(path.join(home, '.orvel'));
    fs.writeFileSync(path.join(home, '.orvel', 'config.json'),
      JSON.stringify({ apiUrl: `${relay.base}/api`, apiKey: relay.apiKey }));
    // Registration writes the Host orvel-* block naming this orvel binary.
    const env = { ...process.env, HOME: home, NO_COLOR: '1' };
    await run(orvelBinary, ['remote', 'init'], { env, cwd: workspace });
    const block = fs.readFileSync(path.join(home, '.ssh', 'config'), 'utf8');
    assert.ok(block.includes(`ProxyCommand ${orvelBinary} proxy %h %p`), block);

    const key = path.join(home, 'id');
    await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
    sshArgs = [
      '-F', path.join(home, '.ssh', 'config'), '-i', key, '-o', 'IdentitiesOnly=yes',
      '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
      '-o', 'LogLevel=ERROR',
    ];
  });

  after(async () => {
    await daemon?.stop();
    await relay?.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  });

  const env = () => ({ ...process.env, HOME: home });

  test('runs a command', async () => {
    const { stdout } = await run('ssh', [...sshArgs, 'tester@orvel-ssh-box', 'echo hello-through-the-relay'],
      { env: env(), timeout: 60000 });
    assert.equal(stdout.trim(), 'hello-through-the-relay');
    await waitFor(() => relay.log.some((l) => l.includes('"ssh session closed"')), 'the session to close');
  });

  test('carries a terminal session', async () => {
    const ssh = spawn('ssh', [...sshArgs, '-tt', 'tester@orvel-ssh-box'], { env: env() });
    let out = '';
    ssh.stdout.on('data', (d) => { out += d; });
    ssh.stdin.write('echo "sum=$((6*7))"; tty; exit\n');
    const [code] = await once(ssh, 'exit');
    assert.equal(code, 0, out);
    assert.match(out, /sum=42/);
    assert.match(out, /\/dev\/pts\//);
  });

  test('forwards a local port', async () => {
    const server = http.createServer((req, res) => res.end(`answered ${req.url}`));
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    const free = net.createServer().listen(0, '127.0.0.1');
    await once(free, 'listening');
    const local = free.address().port;
    free.close();
    const ssh = spawn('ssh', [...sshArgs, '-N', '-o', 'ExitOnForwardFailure=yes',
      '-L', `127.0.0.1:${local}:127.0.0.1:${server.address().port}`, 'tester@orvel-ssh-box'], { env: env() });
    try {
      const body = await waitFor(async () => {
        try {
          return await (await fetch(`http://127.0.0.1:${local}/through-the-tunnel`)).text();
        } catch {
          return null;
        }
      }, 'the forwarded port', 30000);
      assert.equal(body, 'answered /through-the-tunnel');
    } finally {
      ssh.kill('SIGTERM');
      server.close();
    }
  });

  test('ends with the relay, and works again once the daemon is back', async () => {
    const ssh = spawn('ssh', [...sshArgs, 'tester@orvel-ssh-box', 'echo started; sleep 600'], { env: env() });
    let out = '';
    ssh.stdout.on('data', (d) => { out += d; });
    const ended = once(ssh, 'exit');
    await waitFor(() => out.includes('started'), 'the session to start', 30000);
    await relay.restart();
    const [code] = await ended;
    assert.notEqual(code, 0, 'the session cannot outlive the relay');

    const remote = (await relay.api('GET', '/remotes')).json().find((r) => r.name === 'ssh-box');
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon back', 30000);
    const { stdout } = await run('ssh', [...sshArgs, 'tester@orvel-ssh-box', 'echo again'],
      { env: env(), timeout: 60000 });
    assert.equal(stdout.trim(), 'again');
  });

  test('refuses names the account does not have', async () => {
    const err = await run('ssh', [...sshArgs, 'tester@orvel-no-such-box', 'true'], { env: env(), timeout: 60000 })
      .then(() => null, (e) => e);
    assert.ok(err, 'ssh must fail');
    assert.match(err.stderr, /remote not found: no-such-box/);
  });
});
