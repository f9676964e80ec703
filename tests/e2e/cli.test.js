// The real orvel CLI against orvel-relay's REST API: sign-in with a key, registration, the
// remote list, and a daemon started from the files registration wrote.
import { execFile, spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { Relay, orvelBinary, tempDir, waitFor } from './helpers.js';

let relay;
let home;
let workspace;

// Runs orvel with the temporary home; resolves with the exit code and the output.
function orvel(args, input = '') {
  return new Promise((resolve) => {
    const child = execFile(orvelBinary, args, {
      cwd: workspace,
      env: { ...process.env, HOME: home, NO_COLOR: '1', ORVEL_HEALTH_PORT: '0' },
      timeout: 30000,
    }, (err, stdout, stderr) => resolve({ code: err ? err.code ?? 1 : 0, stdout, stderr }));
    child.stdin.end(input);
  });
}

before(async () => {
  relay = await Relay.start();
  home = tempDir('orvel-cli-home-');
  workspace = tempDir('orvel-cli-ws-');
  fs.mkdirSync(path.join(home, '.orvel'));
  fs.writeFileSync(path.join(home, '.orvel', 'config.json'), JSON.stringify({ apiUrl: `${relay.base}/api` }));
});

after(async () => {
  await relay.stop();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(workspace, { recursive: true, force: true });
});

test('sign-in, registration and the daemon through the CLI', { skip: !fs.existsSync(orvelBinary) && 'orvel is not built' }, async () => {
  const wrong = await orvel(['auth', 'login', '--api-key', 'orvel_wrongwrongwrongwrongwrongwrong']);
  assert.notEqual(wrong.code, 0);
  assert.match(wrong.stderr, /API key verification failed: API error 401: unauthorized/);

  const login = await orvel(['auth', 'login', '--api-key', relay.apiKey]);
  assert.equal(login.code, 0, login.stderr);
  const whoami = await orvel(['auth', 'whoami']);
  assert.match(whoami.stdout, new RegExp(`API Key: ${relay.apiKey.slice(0, 14)}\\.\\.\\.\n`));

  const init = await orvel(['remote', 'init']);
  assert.equal(init.code, 0, init.stderr);
  const remoteFile = JSON.parse(fs.readFileSync(path.join(home, '.orvel', 'remote.json'), 'utf8'));
  assert.equal(remoteFile.relayUrl, relay.base);
  const listed = (await relay.api('GET', '/remotes')).json();
  assert.equal(listed.length, 1);
  assert.equal(listed[0].id, remoteFile.remoteId);
  assert.equal(listed[0].name, os.hostname());

  const list = await orvel(['remote', 'list']);
  assert.equal(list.code, 0, list.stderr);
  assert.match(list.stdout, new RegExp(`${os.hostname()}\\s+machine\\s+offline`));

  // The daemon started without settings in its environment reads remote.json.
  const env = { ...process.env, HOME: home, ORVEL_HEALTH_PORT: '0' };
  for (const k of ['ORVEL_RELAY_URL', 'RELAY_URL', 'ORVEL_REMOTE_ID', 'REMOTE_ID']) delete env[k];
  const daemon = spawn(orvelBinary, ['connect'], { cwd: workspace, env, stdio: 'ignore' });
  try {
    await waitFor(async () => (await relay.status(remoteFile.remoteId)) === 'online', 'the daemon online');
    const online = await orvel(['remote', 'list']);
    assert.match(online.stdout, /online/);
    const status = await orvel(['status']);
    assert.equal(status.code, 0, status.stderr);
    assert.match(status.stdout, new RegExp(`● Running \\(PID: ${daemon.pid}\\)`));
    assert.match(status.stdout, /Status: {8}online\n/);
    assert.match(status.stdout, /Capabilities: {2}files, code-edit/);
  } finally {
    daemon.kill('SIGTERM');
    await once(daemon, 'exit');
  }

  // The configuration an MCP client is given works with the relay's MCP endpoint.
  const mcp = await orvel(['mcp', 'config']);
  assert.equal(mcp.code, 0, mcp.stderr);
  const server = JSON.parse(mcp.stdout.slice(mcp.stdout.indexOf('{'))).mcpServers.orvel;
  assert.equal(server.url, `${relay.base}/v1/mcp`);
  const initialized = await fetch(server.url, {
    method: 'POST',
    headers: { ...server.headers, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } }),
  });
  assert.equal(initialized.status, 200);

  const gone = await orvel(['remote', 'unregister'], 'y\n');
  assert.equal(gone.code, 0, gone.stderr);
  assert.equal((await relay.api('GET', '/remotes')).json().length, 0);

  const logout = await orvel(['auth', 'logout']);
  assert.equal(logout.code, 0, logout.stderr);
  const config = JSON.parse(fs.readFileSync(path.join(home, '.orvel', 'config.json'), 'utf8'));
  assert.deepEqual(config, { apiUrl: `${relay.base}/api`, apiKey: '' });
});
