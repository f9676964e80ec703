// The Orvel Browse extension in a real Chromium (headless, new mode), paired through its popup
// with a real daemon's token and driven through orvel-relay's MCP endpoint.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { Relay, Daemon, mcpClient, tempDir, waitFor, freePort } from './helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const extensionDir = path.join(here, '..', '..', 'extension');
const chromium = process.env.ORVEL_CHROMIUM || '/usr/bin/chromium';

const page = `<!doctype html><html><head><title>Orvel test page</title></head><body>
<h1>Greeter</h1><ul><li class="item">one</li><li class="item">two</li></ul>
<form id="f" onsubmit="return false"><input id="name"><button id="go" type="button"
onclick="document.getElementById('out').textContent='Hello, '+document.getElementById('name').value">Go</button></form>
<p id="out"></p></body></html>`;

// One DevTools call on a target's socket.
function cdp(ws) {
  let next = 0;
  const waiting = new Map();
  ws.on('message', (d) => {
    const msg = JSON.parse(d.toString());
    if (waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  return (method, params = {}) =>
    new Promise((resolve) => {
      const id = ++next;
      waiting.set(id, resolve);
      ws.send(JSON.stringify({ id, method, params }));
    });
}

describe('extension in Chromium', { skip: !fs.existsSync(chromium) && 'no Chromium here' }, () => {
  let relay;
  let daemon;
  let client;
  let browser;
  let site;
  let siteUrl;
  let profile;
  let workspace;
  const call = async (name, args = {}) => {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, `${name}: ${JSON.stringify(r.content)}`);
    return r;
  };
  const text = (r) => r.content.map((c) => c.text).join('');

  before(async () => {
    site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(req.url === '/second' ? '<title>Second page</title><p>second</p>' : page);
    });
    site.listen(0, '127.0.0.1');
    await once(site, 'listening');
    siteUrl = `http://127.0.0.1:${site.address().port}`;

    relay = await Relay.start();
    workspace = tempDir('orvel-chromium-ws-');
    const remote = await relay.register('chromium-box');
    const port = await freePort();
    daemon = Daemon.start(relay, remote, { workspace, env: { ORVEL_BROWSER_PORT: String(port) } });
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');
    const token = await waitFor(() => {
      try {
        return JSON.parse(fs.readFileSync(path.join(daemon.home, '.orvel', 'browser.json'), 'utf8')).token;
      } catch {
        return null;
      }
    }, 'the pairing token');

    profile = tempDir('orvel-chromium-profile-');
    browser = spawn(chromium, [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', `--user-data-dir=${profile}`,
      `--load-extension=${extensionDir}`, `--disable-extensions-except=${extensionDir}`,
      '--remote-debugging-port=0', '--window-size=1024,768', 'about:blank',
    ], { stdio: 'ignore' });
    const devtools = await waitFor(() => {
      try {
        return fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0];
      } catch {
        return null;
      }
    }, 'the DevTools port');
    const base = `http://127.0.0.1:${devtools}`;
    const worker = await waitFor(async () => {
      const list = await (await fetch(`${base}/json/list`)).json();
      return list.find((t) => t.type === 'service_worker' && t.url.startsWith('chrome-extension://'));
    }, 'the extension worker');
    const extensionId = new URL(worker.url).host;

    // Pair as a user does: paste the token and the port into the popup and press Connect.
    const popup = await (await fetch(`${base}/json/new?chrome-extension://${extensionId}/popup.html`, { method: 'PUT' })).json();
    const ws = new WebSocket(popup.webSocketDebuggerUrl);
    await once(ws, 'open');
    const send = cdp(ws);
    await waitFor(async () => (await send('Runtime.evaluate', { expression: '!!document.getElementById("save")', returnByValue: true })).result?.result?.value, 'the popup');
    await send('Runtime.evaluate', {
      expression: `document.getElementById('token').value=${JSON.stringify(token)};
        document.getElementById('port').value='${port}'; document.getElementById('save').click();`,
    });
    await waitFor(async () => {
      const r = await send('Runtime.evaluate', { expression: 'document.getElementById("state").textContent', returnByValue: true });
      return r.result?.result?.value === 'Connected to the Orvel daemon';
    }, 'the popup to show the connection');
    ws.close();
    await fetch(`${base}/json/close/${popup.id}`);
    assert.equal(daemon.messages('browser extension connected')[0].extensionId, extensionId);
    client = await mcpClient(relay);
  });

  after(async () => {
    await client?.close();
    browser?.kill('SIGKILL');
    await daemon?.stop();
    await relay?.stop();
    site?.close();
    for (const dir of [profile, workspace]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('navigates, reads, fills, clicks, extracts, captures, and opens and closes a tab', async () => {
    assert.match(text(await call('browser_navigate', { url: `${siteUrl}/` })), /Title: Orvel test page/);
    const read = text(await call('browser_read'));
    assert.match(read, /^Title: Orvel test page\nURL: http:\/\/127\.0\.0\.1:\d+\/\n/);
    assert.match(read, /Greeter/);
    await call('browser_fill', { selector: '#name', value: 'Ada' });
    await call('browser_click', { selector: '#go' });
    assert.deepEqual(JSON.parse(text(await call('browser_extract', { selector: '#out' }))), ['Hello, Ada']);
    assert.deepEqual(JSON.parse(text(await call('browser_extract', { selector: '.item' }))), ['one', 'two']);

    const shot = await call('browser_screenshot');
    assert.equal(shot.content[0].type, 'image');
    assert.equal(shot.content[0].mimeType, 'image/png');
    assert.equal(Buffer.from(shot.content[0].data, 'base64').subarray(1, 4).toString(), 'PNG');

    const opened = JSON.parse(text(await call('browser_tabs_new', { url: `${siteUrl}/second` })));
    let tabs = JSON.parse(text(await call('browser_tabs_list')));
    assert.ok(tabs.some((t) => t.id === opened.id && t.title === 'Second page'), JSON.stringify(tabs));
    await call('browser_tabs_close', { tabId: opened.id });
    tabs = JSON.parse(text(await call('browser_tabs_list')));
    assert.ok(!tabs.some((t) => t.id === opened.id));

    const missing = await client.callTool({ name: 'browser_click', arguments: { selector: '#nope' } });
    assert.equal(missing.isError, true);
    assert.equal(text(missing), 'no element matches #nope');
  });
});
