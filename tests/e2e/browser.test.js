// The browser bridge of the real daemon: a `ws` client plays the extension on the daemon's
// loopback port, and the browser tools are called through orvel-relay's MCP endpoint.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, Daemon, mcpClient, orvelBinary, tempDir, waitFor } from './helpers.js';

const origin = 'chrome-extension://abcdefghijklmnop';

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Opens a connection; resolves with the socket once open, or with the HTTP refusal.
function open(port, headers = { Origin: origin }) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { headers });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve({ ws }));
    ws.once('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    ws.once('error', reject);
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}

// The extension's side: hello, then answers from `handler` (which may return undefined to stay
// silent, or {result} / {error} / {} to answer).
class FakeExtension {
  static async connect(port, token, handler = () => ({ result: { content: [{ type: 'text', text: 'ok' }] } }), { keepAlive = true } = {}) {
    const ext = new FakeExtension();
    const { ws } = await open(port);
    ext.ws = ws;
    ext.calls = [];
    ext.handler = handler;
    ext.closed = closed(ws);
    // Any JSON message keeps the connection; the daemon's idle limit is shortened below.
    if (keepAlive) {
      const timer = setInterval(() => ws.readyState === WebSocket.OPEN && ws.send('{"jsonrpc":"2.0","method":"browser/keepalive"}'), 200);
      ext.closed.then(() => clearInterval(timer));
    }
    const ack = new Promise((resolve) => ws.once('message', (d) => resolve(JSON.parse(d.toString()))));
    ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'browser/hello', params: { token, extensionId: 'x', version: '1' } }));
    ext.ack = await Promise.race([ack, ext.closed]);
    ws.on('message', async (d) => {
      const msg = JSON.parse(d.toString());
      ext.calls.push(msg);
      const answer = await ext.handler(msg);
      if (answer !== undefined) ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, ...answer }));
    });
    return ext;
  }

  close() {
    this.ws.close();
  }
}

function text(result) {
  return result.content.map((c) => c.text).join('');
}

describe('browser bridge', () => {
  let relay;
  let daemon;
  let remote;
  let port;
  let client;
  let workspace;
  const token = () => JSON.parse(fs.readFileSync(path.join(daemon.home, '.orvel', 'browser.json'), 'utf8')).token;
  const call = (name, args = {}) => client.callTool({ name, arguments: args });

  before(async () => {
    relay = await Relay.start();
    workspace = tempDir('orvel-browser-ws-');
    remote = await relay.register('browser-box');
    port = await freePort();
    daemon = Daemon.start(relay, remote, {
      workspace,
      env: { ORVEL_BROWSER_PORT: String(port), ORVEL_BROWSER_FORWARD_MS: '1500', ORVEL_BROWSER_IDLE_MS: '1000' },
    });
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');
    await waitFor(() => daemon.messages('browser extension server listening').length > 0, 'the browser server');
    client = await mcpClient(relay);
  });

  after(async () => {
    await client?.close();
    await daemon?.stop();
    await relay?.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
  });

  test('refuses origins that are not a bare extension id', async () => {
    for (const bad of [`${origin}/`, 'https://example.com', 'moz-extension://abc', 'chrome-extension://']) {
      const r = await open(port, { Origin: bad });
      assert.equal(r.status, 403, bad);
      assert.match(r.body, /^forbidden origin/);
    }
    const r = await open(port, {});
    assert.equal(r.status, 403);
  });

  test('refuses a hello that is late, too big, or has the wrong token', async () => {
    const good = token();
    for (const wrong of [good.slice(0, -1), good.slice(0, -1) + (good.endsWith('a') ? 'b' : 'a'), '']) {
      const ext = await FakeExtension.connect(port, wrong);
      assert.deepEqual(ext.ack, { code: 4401, reason: 'invalid pairing token' });
    }
    const { ws } = await open(port);
    const late = await closed(ws);
    assert.equal(late.code, 4401);
    assert.match(late.reason, /^read hello: /);

    // Nothing larger than a hello is read before the token is checked.
    const big = await open(port);
    const bigClosed = closed(big.ws);
    big.ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'browser/hello', params: { token: good, pad: 'x'.repeat(8192) } }));
    const c = await bigClosed;
    assert.notEqual(c.code, 1000);
    assert.ok(!c.reason.includes('ok'));
  });

  test('without an extension the tools say what to do', async () => {
    const r = await call('browser_read');
    assert.equal(r.isError, true);
    assert.equal(text(r), 'browser extension is not connected — open the Orvel extension in your browser');
  });

  test('forwards calls, lists the tools, and keeps ids unique under a burst', async () => {
    const ext = await FakeExtension.connect(port, token(), (msg) => {
      if (msg.params.name === 'browser_back') return {};
      if (msg.params.name === 'browser_click') return { error: { code: -32000, message: 'no element matches "#nope"' } };
      return { result: { content: [{ type: 'text', text: `${msg.params.name} ${JSON.stringify(msg.params.arguments)}` }] } };
    });
    try {
      assert.deepEqual(ext.ack, { jsonrpc: '2.0', id: 1, result: { ok: true } });
      await waitFor(() => daemon.messages('browser extension state changed').some((m) => m.connected), 'the state change');
      const { tools } = await waitFor(async () => {
        const r = await client.listTools();
        return r.tools.some((t) => t.name === 'browser_navigate') ? r : null;
      }, 'the browser tools listed');
      const names = tools.map((t) => t.name).filter((n) => n.startsWith('browser_'));
      assert.equal(names.length, 15, names.join(','));

      const r = await call('browser_navigate', { url: 'http://127.0.0.1/' });
      assert.equal(text(r), 'browser_navigate {"url":"http://127.0.0.1/"}');
      const first = ext.calls.at(-1);
      assert.equal(first.method, 'tools/call');
      assert.match(first.id, /^ext-\d+$/);

      const empty = await call('browser_back');
      assert.equal(empty.isError, true);
      assert.equal(text(empty), 'browser extension returned an empty result');
      const failed = await call('browser_click', { selector: '#nope' });
      assert.equal(failed.isError, true);
      assert.equal(text(failed), 'no element matches "#nope"');

      const before = ext.calls.length;
      const burst = await Promise.all(Array.from({ length: 24 }, (_, i) => call('browser_scroll', { y: i })));
      burst.forEach((b, i) => assert.equal(text(b), `browser_scroll {"y":${i}}`));
      const ids = ext.calls.slice(before).map((m) => m.id);
      assert.equal(new Set(ids).size, 24);
    } finally {
      ext.close();
      await ext.closed;
    }
  });

  test('a call waits no longer than the limit', async () => {
    const ext = await FakeExtension.connect(port, token(), () => undefined);
    try {
      const r = await call('browser_wait', { ms: 100000 });
      assert.equal(text(r), 'browser extension timed out');
      assert.ok(daemon.messages('browser tool call timed out').some((m) => m.tool === 'browser_wait'));
    } finally {
      ext.close();
      await ext.closed;
    }
  });

  test('a newer connection supersedes the first, and a lost one fails its calls', async () => {
    const first = await FakeExtension.connect(port, token(), () => undefined);
    const pending = call('browser_read');
    await waitFor(() => first.calls.length > 0, 'the call at the first extension');
    const second = await FakeExtension.connect(port, token(), () => undefined);
    assert.equal(text(await pending), 'Browser extension reconnected; request superseded');
    await first.closed;

    const lost = call('browser_read');
    await waitFor(() => second.calls.length > 0, 'the call at the second extension');
    second.close();
    assert.equal(text(await lost), 'Browser extension disconnected');
  });

  test('an extension that sends no data is dropped, pings or not', async () => {
    const ext = await FakeExtension.connect(port, token(), () => undefined, { keepAlive: false });
    const pinger = setInterval(() => ext.ws.ping(), 200);
    try {
      const pending = call('browser_read');
      assert.equal(text(await pending), 'Browser extension disconnected');
      await ext.closed;
      const after = await call('browser_read');
      assert.equal(text(after), 'browser extension is not connected — open the Orvel extension in your browser');
    } finally {
      clearInterval(pinger);
    }
  });

  test('the relay keeps seeing "browser" across a reconnect of the relay link', async () => {
    const capabilities = async () =>
      (await relay.api('GET', '/remotes')).json().find((r) => r.id === remote.id)?.capabilities ?? [];
    const ext = await FakeExtension.connect(port, token());
    try {
      await waitFor(async () => (await capabilities()).includes('browser'), '"browser" announced');
      await relay.restart();
      // The new link's handshake lists the start-up capabilities; the daemon corrects them.
      await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon back online');
      await waitFor(async () => (await capabilities()).includes('browser'), '"browser" announced again');
    } finally {
      ext.close();
      await ext.closed;
    }
    await waitFor(async () => !(await capabilities()).includes('browser'), '"browser" withdrawn');
  });

  test('orvel browser pair takes effect in the running daemon at once', async () => {
    const old = token();
    const env = { ...process.env, HOME: daemon.home, NO_COLOR: '1', ORVEL_BROWSER_PORT: String(port) };
    const pair = spawnSync(orvelBinary, ['browser', 'pair'], { env, encoding: 'utf8' });
    assert.equal(pair.status, 0, pair.stderr);
    const fresh = token();
    assert.notEqual(fresh, old);
    assert.ok(pair.stdout.includes(fresh));

    const refused = await FakeExtension.connect(port, old);
    assert.deepEqual(refused.ack, { code: 4401, reason: 'invalid pairing token' });
    const accepted = await FakeExtension.connect(port, fresh);
    assert.deepEqual(accepted.ack.result, { ok: true });
    accepted.close();
    await accepted.closed;

    const status = spawnSync(orvelBinary, ['browser'], { env, encoding: 'utf8' });
    assert.equal(status.status, 0, status.stderr);
    assert.match(status.stdout, /Status: +daemon listening/);
    assert.ok(status.stdout.includes(`Pairing token: ${fresh}`));
  });
});
