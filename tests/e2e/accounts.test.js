// Keys and accounts of orvel-relay: the first start's key, keys minted by the subcommand, a
// key from the settings, and accounts that see only their own remotes.
import { execFile } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { FakeRemote, Relay, mcpClient, relayBinary, tempDir, waitFor } from './helpers.js';

const run = promisify(execFile);

test('accounts see only their own remotes', async () => {
  const relay = await Relay.start();
  try {
    assert.match(relay.apiKey, /^orvel_[A-Za-z0-9_-]{43}$/);
    // The first start printed the key; the relay's files never hold it.
    for (const name of fs.readdirSync(relay.dataDir)) {
      const bytes = fs.readFileSync(`${relay.dataDir}/${name}`);
      assert.ok(!bytes.includes(relay.apiKey.slice(6)), name);
    }
    const mine = await relay.register('mine');
    const fake = await FakeRemote.connect(relay, mine);
    await waitFor(async () => (await relay.status(mine.id)) === 'online', 'mine online');

    const { stdout } = await run(relayBinary, ['--data-dir', relay.dataDir, 'keys', 'create', '--account', 'other']);
    const other = stdout.trim();
    assert.match(other, /^orvel_/);
    const { stdout: second } = await run(relayBinary, ['--data-dir', relay.dataDir, 'keys', 'create']);
    assert.notEqual(second.trim(), relay.apiKey);
    assert.equal((await relay.api('GET', '/remotes', { key: second.trim() })).json().length, 1);

    assert.deepEqual((await relay.api('GET', '/remotes', { key: other })).json(), []);
    assert.equal((await relay.api('DELETE', `/remotes/${mine.id}`, { key: other })).status, 404);
    const client = await mcpClient(relay, other);
    try {
      assert.deepEqual((await client.listTools()).tools, []);
      await assert.rejects(
        () => client.callTool({ name: 'read_file', arguments: { path: 'x', remote: mine.id } }),
        /unknown remote/,
      );
    } finally {
      await client.close();
    }
    // The other account's ssh endpoint cannot reach this remote either.
    const status = await new Promise((resolve, reject) => {
      const ws = new WebSocket(`${relay.base.replace(/^http/, 'ws')}/v1/ssh/${mine.id}`, {
        headers: { Authorization: `Bearer ${other}` },
      });
      ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
      ws.on('open', () => reject(new Error('opened')));
      ws.on('error', () => {});
    });
    assert.equal(status, 404);
    assert.equal(fake.calls.length, 0);
    fake.close();
  } finally {
    await relay.stop();
  }
});

test('a key from the settings is used instead of a minted one', async () => {
  const key = 'orvel_' + 'k'.repeat(40);
  const relay = await Relay.start({ ORVEL_RELAY_API_KEY: key });
  try {
    assert.equal(relay.stdout.join('\n'), '');
    assert.equal((await relay.api('GET', '/remotes', { key })).status, 200);
  } finally {
    await relay.stop();
  }
  const dir = tempDir('orvel-relay-badkey-');
  try {
    await assert.rejects(
      () => run(relayBinary, ['--data-dir', dir, '--listen', '127.0.0.1:0'], {
        env: { ...process.env, ORVEL_RELAY_API_KEY: 'short' },
      }),
      (err) => err.code === 1 && /must start with/.test(err.stderr),
    );
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
