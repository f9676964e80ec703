// The relay's sign-in page and dashboard in a real browser: Debian's headless Chromium driven
// through the DevTools protocol. A sign-in link opens a session, a CLI sign-in is approved and
// its key lands on a callback server of the test on 127.0.0.1, the real daemon comes online
// with that key's registration, and the machine is deleted from the dashboard. `login-link`
// signs a browser in to another account, which sees none of the owner's machines.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import { test } from 'node:test';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';
import { Daemon, Relay, relayBinary, tempDir, waitFor } from './helpers.js';

const run = promisify(execFile);

const chromium = process.env.ORVEL_CHROMIUM || '/usr/bin/chromium';

// The CLI's end of the browser sign-in: records every call of /callback.
async function callbackServer() {
  const calls = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    calls.push({ path: url.pathname, state: url.searchParams.get('state'), key: url.searchParams.get('key') });
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>Authenticated</title><h1>Authenticated</h1>');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, calls, port: server.address().port };
}

async function launch(profile) {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

test('a browser signs in, approves a CLI sign-in, sees the machine online and deletes it', async (t) => {
  if (!fs.existsSync(chromium)) {
    t.skip(`no browser at ${chromium} (apt-get install chromium)`);
    return;
  }
  const relay = await Relay.start();
  const profile = tempDir('orvel-chromium-e2e-');
  const workspace = tempDir('orvel-ws-e2e-');
  const callback = await callbackServer();
  let browser;
  let daemon;
  try {
    // The first start printed a sign-in link next to the owner's key.
    const link = await waitFor(
      () => relay.stdout.join('\n').match(/http:\/\/\S+\/auth\/link\?token=\S+/)?.[0],
      'the sign-in link',
    );
    browser = await launch(profile);
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // A narrow window: the pages must not need sideways scrolling.
    await page.setViewport({ width: 360, height: 740 });

    await page.goto(link);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.$eval('#account', (e) => e.textContent), 'owner');
    // Without orvel-desktop's page bridge the page's own script leaves "This computer" hidden
    // and raises no error.
    assert.equal(await page.evaluate(() => typeof window.__ORVEL_DESKTOP__), 'undefined');
    assert.equal(await page.$eval('#desktop', (e) => e.hidden), true);
    const [cookie] = await browser.cookies();
    assert.equal(cookie.name, 'orvel_session');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Lax');
    // The link was used up: a second browser page gets no session from it.
    const reused = await browser.newPage();
    const again = await reused.goto(link);
    assert.equal(again.status(), 400);
    await reused.close();

    // The CLI's sign-in: approve, and the key goes to the loopback callback with the state.
    const state = 'a1b2c3d4e5f60718293a4b5c6d7e8f90';
    await page.goto(`${relay.base}/auth/cli-callback?port=${callback.port}&state=${state}`);
    assert.match(await page.$eval('main', (e) => e.textContent), new RegExp(`127\\.0\\.0\\.1:${callback.port}/callback`));
    await Promise.all([page.waitForNavigation(), page.click('#approve')]);
    assert.equal(page.url().split('?')[0], `http://127.0.0.1:${callback.port}/callback`);
    // The browser may ask for a favicon too; the callback itself comes once.
    const calls = callback.calls.filter((c) => c.path === '/callback');
    assert.equal(calls.length, 1);
    const { state: returned, key } = calls[0];
    assert.equal(returned, state);
    assert.match(key, /^orvel_[A-Za-z0-9_-]{43}$/);

    // The machine registers with that key and connects for real.
    const remote = await (async () => {
      const res = await relay.api('POST', '/remotes', { key, body: { name: 'e2e-laptop' } });
      assert.equal(res.status, 201, res.text);
      return res.json();
    })();
    daemon = Daemon.start(relay, remote, { workspace });
    await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');

    const item = `.remote[data-remote-id="${remote.id}"]`;
    await page.goto(relay.base);
    await waitFor(async () => {
      await page.reload();
      const text = await page.$eval(item, (e) => e.textContent).catch(() => '');
      return text.includes('online') && text.includes(workspace);
    }, 'the dashboard to show the machine online in its workspace');
    assert.match(await page.$eval(item, (e) => e.textContent), /e2e-laptop/);
    assert.match(await page.$eval('#mcp textarea', (e) => e.value), new RegExp(`"url": "${relay.base}/v1/mcp"`));
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `the dashboard is ${width} pixels wide in a 360-pixel window`);
    assert.deepEqual(pageErrors, []);

    await Promise.all([page.waitForNavigation(), page.click(`${item} button[type=submit]`)]);
    assert.equal(await page.$(item), null);
    const listed = (await relay.api('GET', '/remotes')).json();
    assert.ok(!listed.some((r) => r.id === remote.id));
  } finally {
    await browser?.close();
    await daemon?.stop();
    callback.server.close();
    await relay.stop();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(workspace, { recursive: true, force: true });
  }
});

test('login-link signs a browser in to the named account only', async (t) => {
  if (!fs.existsSync(chromium)) {
    t.skip(`no browser at ${chromium} (apt-get install chromium)`);
    return;
  }
  const relay = await Relay.start();
  const profile = tempDir('orvel-chromium-e2e-');
  let browser;
  try {
    const owners = await relay.register('owners-machine');
    // Beside a running relay whose port was chosen at start, the command needs its address.
    await assert.rejects(
      () => run(relayBinary, ['login-link', '--data-dir', relay.dataDir, '--listen', '127.0.0.1:0']),
      (err) => err.code === 1 && /--public-url/.test(err.stderr),
    );
    const { stdout } = await run(relayBinary, [
      'login-link', '--account', 'alice', '--data-dir', relay.dataDir, '--public-url', relay.base,
    ]);
    const link = stdout.trim();
    assert.ok(link.startsWith(`${relay.base}/auth/link?token=`), link);

    browser = await launch(profile);
    const page = await browser.newPage();
    await page.goto(link);
    assert.equal(await page.$eval('#account', (e) => e.textContent), 'alice');
    assert.equal(await page.$(`.remote[data-remote-id="${owners.id}"]`), null);
    assert.match(await page.$eval('#remotes', (e) => e.textContent), /No machines yet/);

    // Signing out ends the session: the dashboard asks for a link again.
    await Promise.all([page.waitForNavigation(), page.click('header button[type=submit]')]);
    assert.equal(await page.$('#account'), null);
    assert.match(await page.$eval('main', (e) => e.textContent), /orvel-relay login-link/);
  } finally {
    await browser?.close();
    await relay.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
