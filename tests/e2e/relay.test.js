// The relay's MCP endpoint used by the real MCP SDK client, with remotes that are fakes
// driven by the test or the real `orvel connect` daemon.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Daemon, FakeRemote, Relay, defaultTools, mcpClient, orvelBinary, tempDir, waitFor } from './helpers.js';

describe('mcp through the relay to fake remotes', () => {
  let relay;
  before(async () => {
    relay = await Relay.start();
  });
  after(async () => {
    await relay.stop();
  });

  test('a wrong key is refused with 401 and leaks nothing', async () => {
    await assert.rejects(() => mcpClient(relay, 'orvel_wrong'));
    for (const key of [null, 'orvel_wrong', `${relay.apiKey}x`]) {
      const res = await relay.api('GET', '/remotes', { key });
      assert.equal(res.status, 401);
      assert.equal(res.text, 'unauthorized');
    }
    const res = await fetch(`${relay.base}/v1/mcp`, { method: 'POST', body: '{}' });
    assert.equal(res.status, 401);
    assert.equal(await res.text(), 'unauthorized');
  });

  test('one remote: tools are listed and called without naming it', async () => {
    const remote = await relay.register('solo');
    const fake = await FakeRemote.connect(relay, remote);
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'solo online');
    const client = await mcpClient(relay);
    try {
      const { tools } = await waitFor(async () => {
        const r = await client.listTools();
        return r.tools.length === 2 ? r : null;
      }, 'the remote tools');
      assert.deepEqual(tools.map((t) => t.name), ['read_file', 'execute_command']);
      const read = tools[0];
      assert.equal(read.inputSchema.type, 'object');
      assert.ok(read.inputSchema.properties.path);
      assert.ok(read.inputSchema.properties.remote);
      assert.deepEqual(read.inputSchema.required, ['path']);

      const ok = await client.callTool({ name: 'read_file', arguments: { path: 'a.txt' } });
      assert.deepEqual(ok.content, [{ type: 'text', text: 'fake:a.txt' }]);
      assert.ok(!ok.isError);
      assert.deepEqual(fake.calls.at(-1), { name: 'read_file', arguments: { path: 'a.txt' } });

      const failed = await client.callTool({ name: 'read_file', arguments: { path: 'missing.txt' } });
      assert.equal(failed.isError, true);
      assert.equal(failed.content[0].text, 'stat file: no such file or directory');

      // 16 calls in flight come back matched to their own arguments.
      const many = await Promise.all(
        Array.from({ length: 16 }, (_, i) =>
          client.callTool({ name: 'read_file', arguments: { path: `f${i}` } })),
      );
      many.forEach((r, i) => assert.equal(r.content[0].text, `fake:f${i}`));
    } finally {
      await client.close();
      fake.close();
      await waitFor(async () => (await relay.status(remote.id)) === 'offline', 'solo offline');
      await relay.api('DELETE', `/remotes/${remote.id}`);
    }
  });

  test('two remotes: the remote argument picks the machine', async () => {
    const alpha = await relay.register('alpha');
    const beta = await relay.register('beta');
    const fa = await FakeRemote.connect(relay, alpha, defaultTools('alpha'));
    const fb = await FakeRemote.connect(relay, beta, defaultTools('beta'));
    await waitFor(async () => (await relay.status(beta.id)) === 'online', 'beta online');
    const client = await mcpClient(relay);
    try {
      const { tools } = await client.listTools();
      assert.ok(tools[0].inputSchema.required.includes('remote'));
      const byName = await client.callTool({ name: 'execute_command', arguments: { command: 'ls', remote: 'beta' } });
      assert.equal(byName.content[0].text, 'beta ran ls');
      const byId = await client.callTool({ name: 'execute_command', arguments: { command: 'pwd', remote: alpha.id } });
      assert.equal(byId.content[0].text, 'alpha ran pwd');
      assert.deepEqual(fa.calls.at(-1).arguments, { command: 'pwd' });

      await assert.rejects(
        () => client.callTool({ name: 'execute_command', arguments: { command: 'ls' } }),
        /several remotes are online/,
      );
      await assert.rejects(
        () => client.callTool({ name: 'execute_command', arguments: { command: 'ls', remote: 'gamma' } }),
        /unknown remote: gamma/,
      );
      fb.close();
      await waitFor(async () => (await relay.status(beta.id)) === 'offline', 'beta offline');
      const offline = await client.callTool({ name: 'execute_command', arguments: { command: 'ls', remote: 'beta' } });
      assert.equal(offline.isError, true);
      assert.match(offline.content[0].text, /offline/);
    } finally {
      await client.close();
      fa.close();
      fb.close();
    }
  });
});

describe('mcp through the relay to the real daemon', { skip: !fs.existsSync(orvelBinary) && 'orvel is not built' }, () => {
  let relay;
  let workspace;
  before(async () => {
    relay = await Relay.start();
    workspace = tempDir('orvel-ws-e2e-');
    fs.writeFileSync(path.join(workspace, 'notes.txt'), 'written by the test\n');
  });
  after(async () => {
    await relay.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
  });

  test('orvel connect comes online and serves its tools', async (t) => {
    const remote = await relay.register('daemon-box');
    const daemon = Daemon.start(relay, remote, { workspace });
    try {
      await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');
      const record = (await relay.api('GET', '/remotes')).json().find((r) => r.id === remote.id);
      assert.equal(record.workspace, workspace);
      assert.ok(record.capabilities.includes('files'));

      const client = await mcpClient(relay);
      try {
        const { tools } = await waitFor(async () => {
          const r = await client.listTools();
          return r.tools.length > 0 ? r : null;
        }, 'the daemon tools');
        const names = tools.map((t) => t.name);
        assert.ok(names.includes('set_workspace'), names.join(','));
        for (const name of ['skill_list', 'skill_load', 'skill_save', 'skill_delete', 'skill_import']) {
          assert.ok(names.includes(name), `${name} in ${names.join(',')}`);
        }
        const listed = await client.callTool({ name: 'skill_list', arguments: {} });
        assert.deepEqual(listed.content, [{ type: 'text', text: '[]' }]);
        if (!names.includes('read_file')) {
          t.skip('this daemon does not register read_file yet');
          return;
        }
        const read = await client.callTool({ name: 'read_file', arguments: { path: 'notes.txt' } });
        assert.deepEqual(read.content, [{ type: 'text', text: 'written by the test\n' }]);
        const missing = await client.callTool({ name: 'read_file', arguments: { path: 'none.txt' } });
        assert.equal(missing.isError, true);
        assert.match(missing.content[0].text, /^stat file: /);
      } finally {
        await client.close();
      }
    } finally {
      await daemon.stop();
    }
  });

  test('a daemon with a wrong secret is refused and keeps retrying', async () => {
    const remote = await relay.register('wrong-secret');
    const daemon = Daemon.start(relay, remote, { secret: 'not-the-secret', workspace });
    try {
      await waitFor(() => daemon.messages('websocket disconnected').length >= 2, 'two refused attempts', 20000);
      assert.equal(await relay.status(remote.id), 'offline');
      const refused = relay.log.filter((l) => l.includes('"relay link refused"'));
      assert.ok(refused.length >= 2);
      // Neither the wrong secret nor the key shows up in the relay's log.
      const log = relay.log.join('\n');
      assert.ok(!log.includes('not-the-secret'));
      assert.ok(!log.includes(remote.secret));
      assert.ok(!log.includes(relay.apiKey));
    } finally {
      await daemon.stop();
    }
  });
});
