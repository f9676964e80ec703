// Tunnels opened through the relay's tunnel front: the real relay and the real daemon, a local
// web server of the test behind a tunnel, reached by host name (<tunnel>--<remote>.localhost)
// with curl and with Debian's headless Chromium, which follows root-relative links of a small
// multi-page app. Only the owning account gets through.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';
import { Daemon, Relay, relayBinary, tempDir, waitFor } from './helpers.js';

const run = promisify(execFile);
const chromium = process.env.ORVEL_CHROMIUM || '/usr/bin/chromium';

const css = 'h1 { color: rgb(1, 2, 3); }';
const gzipped = zlib.gzipSync(Buffer.from('compressed text '.repeat(200)));

// The local web server behind the tunnel; counts what reaches it.
function localApp() {
  const app = { requests: [] };
  app.server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      app.requests.push({ method: req.method, url: req.url, headers: req.headers, length: body.length });
      const html = (title, inner) => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(`<!doctype html><html><head><title>${title}</title>` +
          `<link rel="stylesheet" href="/style.css"></head><body>${inner}</body></html>`);
      };
      switch (req.url.split('?')[0]) {
        case '/':
          return html('Home', '<h1>Home</h1><a id="next" href="/page2?from=home">next</a>');
        case '/page2':
          return html('Page 2', '<h1>Page 2</h1><a id="home" href="/">home</a><script src="/app.js"></script>');
        case '/style.css':
          res.writeHead(200, { 'Content-Type': 'text/css', 'Content-Length': css.length });
          return res.end(css);
        case '/app.js':
          res.writeHead(200, { 'Content-Type': 'text/javascript' });
          return res.end('fetch("/echo", {method: "POST", body: "from the page"})' +
            '.then((r) => r.json()).then((j) => { document.body.dataset.echo = j.body; });');
        case '/echo':
          res.writeHead(200, { 'Content-Type': 'application/json', 'X-Custom': 'yes' });
          return res.end(req.method === 'HEAD' ? undefined : JSON.stringify({
            method: req.method, url: req.url, headers: req.headers, body: body.toString(),
          }));
        case '/gzip':
          res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'gzip' });
          return res.end(gzipped);
        case '/cookies':
          res.setHeader('Set-Cookie', [
            'first=1; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT',
            'second=2; Path=/; HttpOnly',
          ]);
          return res.end('two cookies');
        case '/slow':
          return setTimeout(() => res.end('finally'), 3000);
        case '/elsewhere':
          res.writeHead(302, { Location: `http://127.0.0.1:${app.trapPort}/hit` });
          return res.end();
        default:
          res.writeHead(404);
          return res.end('no such page');
      }
    });
  });
  return app;
}

// A server that must never be reached: a redirect's target.
function trap() {
  const t = { hits: 0 };
  t.server = http.createServer((req, res) => {
    t.hits += 1;
    res.end('trapped');
  });
  return t;
}

// curl's view of one exchange: status, header lines and the body bytes, undecoded.
async function curl(url, args = []) {
  let stdout;
  try {
    ({ stdout } = await run('curl', ['-s', '-i', '--max-time', '60', ...args, url], {
      encoding: 'buffer',
      maxBuffer: 256 << 20,
    }));
  } catch (err) {
    // A refusal cuts an upload short: curl fails the send but has the answer.
    if (!err.stdout?.length) throw err;
    stdout = err.stdout;
  }
  let rest = stdout;
  for (;;) {
    const end = rest.indexOf('\r\n\r\n');
    const head = rest.subarray(0, end).toString('latin1').split('\r\n');
    rest = rest.subarray(end + 4);
    const status = Number(head[0].split(' ')[1]);
    if (status >= 200) {
      const headers = head.slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]);
      const all = (name) => headers.filter(([k]) => k === name).map(([, v]) => v);
      return { status, headers, all, get: (name) => all(name)[0], body: rest };
    }
  }
}

let relay;
let daemon;
let app;
let trapServer;
let remote;
let tunnelUrl;
let workspace;

before(async () => {
  app = localApp();
  trapServer = trap();
  app.server.listen(0, '127.0.0.1');
  trapServer.server.listen(0, '127.0.0.1');
  await Promise.all([once(app.server, 'listening'), once(trapServer.server, 'listening')]);
  app.trapPort = trapServer.server.address().port;

  relay = await Relay.start();
  remote = await relay.register('tunnel-laptop');
  workspace = tempDir('orvel-ws-e2e-');
  daemon = Daemon.start(relay, remote, { workspace });
  await waitFor(async () => (await relay.status(remote.id)) === 'online', 'the daemon online');

  const created = await relay.api('POST', `/remotes/${remote.id}/tunnels`, {
    body: { name: 'app', port: app.server.address().port },
  });
  assert.equal(created.status, 201, created.text);
  tunnelUrl = created.json().url;
  assert.equal(tunnelUrl, `http://app--${remote.id}.localhost:${relay.port}`);
});

after(async () => {
  await daemon?.stop();
  await relay?.stop();
  app?.server.close();
  trapServer?.server.close();
  if (workspace) fs.rmSync(workspace, { recursive: true, force: true });
});

test('the REST routes list, create and delete tunnels of the account only', async () => {
  const listed = await relay.api('GET', `/remotes/${remote.id}/tunnels`);
  assert.equal(listed.status, 200, listed.text);
  assert.deepEqual(listed.json().tunnels, [{ name: 'app', port: app.server.address().port, url: tunnelUrl }]);

  const other = await relay.register('scratch');
  const tmp = await relay.api('POST', `/remotes/${remote.id}/tunnels`, { body: { name: 'tmp', port: 1 } });
  assert.equal(tmp.status, 201, tmp.text);
  assert.equal((await relay.api('DELETE', `/remotes/${remote.id}/tunnels/tmp`)).status, 204);
  const gone = await relay.api('DELETE', `/remotes/${remote.id}/tunnels/tmp`);
  assert.equal(gone.status, 404);
  assert.match(gone.text, /tunnel not found: tmp/);
  const bad = await relay.api('POST', `/remotes/${remote.id}/tunnels`, { body: { name: 'x', port: 70000 } });
  assert.equal(bad.status, 400);
  assert.equal(bad.text, 'invalid port: 70000');
  // A remote that is not online, and a key of another account.
  assert.equal((await relay.api('GET', `/remotes/${other.id}/tunnels`)).status, 503);
  const { stdout } = await run(relayBinary, ['--data-dir', relay.dataDir, 'keys', 'create', '--account', 'mallory']);
  const mallory = stdout.trim();
  assert.equal((await relay.api('GET', `/remotes/${remote.id}/tunnels`, { key: mallory })).status, 404);
  assert.equal((await relay.api('GET', `/remotes/${remote.id}/tunnels`, { key: null })).status, 401);
});

test('curl reaches the local server through the tunnel host with the owner key only', async () => {
  const key = ['-H', `X-API-Key: ${relay.apiKey}`];

  // Credentials and hop-by-hop fields stay at the relay; the app's own fields pass.
  const echo = await curl(`${tunnelUrl}/echo?q=1`, [...key,
    '-H', 'Cookie: orvel_tunnel=x; app=1; orvel_session=y',
    '-H', 'Connection: keep-alive, X-Hop', '-H', 'X-Hop: 1', '-H', 'X-App: 2',
    '--data-binary', 'héllo']);
  assert.equal(echo.status, 200, echo.body.toString());
  assert.equal(echo.get('x-custom'), 'yes');
  const seen = JSON.parse(echo.body);
  assert.equal(seen.method, 'POST');
  assert.equal(seen.url, '/echo?q=1');
  assert.equal(seen.body, 'héllo');
  assert.equal(seen.headers.cookie, 'app=1');
  assert.equal(seen.headers['x-app'], '2');
  for (const h of ['x-api-key', 'x-hop', 'authorization']) assert.equal(seen.headers[h], undefined, h);
  const bearer = await curl(`${tunnelUrl}/echo`, ['-H', `Authorization: Bearer ${relay.apiKey}`]);
  assert.equal(bearer.status, 200);
  assert.equal(JSON.parse(bearer.body).headers.authorization, undefined);

  // HEAD: the length the app gives, no body.
  const head = await curl(`${tunnelUrl}/style.css`, [...key, '-I']);
  assert.equal(head.status, 200);
  assert.equal(head.body.length, 0);
  assert.equal(head.get('content-type'), 'text/css');
  assert.equal(Number(head.get('content-length')), css.length);

  // A gzip body comes through byte for byte, still encoded.
  const gz = await curl(`${tunnelUrl}/gzip`, [...key, '-H', 'Accept-Encoding: gzip']);
  assert.equal(gz.get('content-encoding'), 'gzip');
  assert.ok(gz.body.equals(gzipped));
  assert.equal(Number(gz.get('content-length')), gzipped.length);

  // Two cookies stay two Set-Cookie fields, the comma of a date inside the first.
  const cookies = await curl(`${tunnelUrl}/cookies`, key);
  assert.deepEqual(cookies.all('set-cookie'), [
    'first=1; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT',
    'second=2; Path=/; HttpOnly',
  ]);

  // A slow reply is waited for.
  const slow = await curl(`${tunnelUrl}/slow`, key);
  assert.equal(slow.status, 200);
  assert.equal(slow.body.toString(), 'finally');

  // A redirect elsewhere is handed back, not followed.
  const moved = await curl(`${tunnelUrl}/elsewhere`, key);
  assert.equal(moved.status, 302);
  assert.equal(moved.get('location'), `http://127.0.0.1:${app.trapPort}/hit`);
  assert.equal(trapServer.hits, 0);

});

test('a body over the limit is refused with 413 before it reaches the remote', async () => {
  const dir = tempDir('orvel-tunnel-body-');
  const big = path.join(dir, 'big');
  const fits = path.join(dir, 'fits');
  fs.writeFileSync(big, Buffer.alloc(60 << 20, 'a'));
  fs.writeFileSync(fits, Buffer.alloc(5 << 20, 'b'));
  const before = app.requests.length;
  try {
    const res = await curl(`${tunnelUrl}/echo`, ['-H', `X-API-Key: ${relay.apiKey}`, '--data-binary', `@${big}`]);
    assert.equal(res.status, 413);
    // The same through chunked encoding, where the length is not known at the start.
    const chunked = await curl(`${tunnelUrl}/echo`, ['-H', `X-API-Key: ${relay.apiKey}`,
      '-H', 'Transfer-Encoding: chunked', '--data-binary', `@${big}`]);
    assert.equal(chunked.status, 413);
    assert.equal(app.requests.length, before);
    // Below the limit a large body passes whole.
    const ok = await curl(`${tunnelUrl}/echo`, ['-H', `X-API-Key: ${relay.apiKey}`, '--data-binary', `@${fits}`]);
    assert.equal(ok.status, 200);
    assert.equal(app.requests.at(-1).length, 5 << 20);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('another account and a caller without credentials are refused', async () => {
  const { stdout } = await run(relayBinary, ['--data-dir', relay.dataDir, 'keys', 'create', '--account', 'eve']);
  const before = app.requests.length;
  const foreign = await curl(`${tunnelUrl}/echo`, ['-H', `X-API-Key: ${stdout.trim()}`]);
  assert.equal(foreign.status, 404);
  const none = await curl(`${tunnelUrl}/echo`);
  assert.equal(none.status, 401);
  const forged = await curl(`${tunnelUrl}/echo`, ['-H', 'Cookie: orvel_tunnel=forged']);
  assert.equal(forged.status, 401);
  // A browser without a session is sent to the dashboard to start one.
  const browserLike = await curl(`${tunnelUrl}/page2`, ['-H', 'Accept: text/html']);
  assert.equal(browserLike.status, 303);
  assert.ok(browserLike.get('location').startsWith(`${relay.base}/tunnels/open?`));
  assert.equal(app.requests.length, before);
});

test('headless Chromium opens the tunnel from a dashboard session and follows root-relative links', async (t) => {
  if (!fs.existsSync(chromium)) {
    t.skip(`no browser at ${chromium} (apt-get install chromium)`);
    return;
  }
  const profile = tempDir('orvel-chromium-tunnel-');
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: profile,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage();
    // Without a dashboard session the tunnel does not open.
    const refused = await page.goto(`${tunnelUrl}/`);
    assert.equal(refused.status(), 401);
    assert.equal(new URL(page.url()).host, new URL(relay.base).host);

    const link = relay.stdout.join('\n').match(/http:\/\/\S+\/auth\/link\?token=\S+/)?.[0];
    assert.ok(link, 'the sign-in link');
    await page.goto(link);

    // Through the dashboard and back with a one-time code, to the page asked for.
    const res = await page.goto(`${tunnelUrl}/?start=1`);
    assert.equal(res.status(), 200);
    assert.equal(page.url(), `${tunnelUrl}/?start=1`);
    assert.equal(await page.title(), 'Home');
    assert.equal(await page.$eval('h1', (e) => getComputedStyle(e).color), 'rgb(1, 2, 3)');

    await Promise.all([page.waitForNavigation(), page.click('#next')]);
    assert.equal(page.url(), `${tunnelUrl}/page2?from=home`);
    await page.waitForFunction(() => document.body.dataset.echo === 'from the page');
    await Promise.all([page.waitForNavigation(), page.click('#home')]);
    assert.equal(await page.title(), 'Home');

    // The session cookie lives on the tunnel host only, out of the page's reach.
    const tunnelCookies = await page.cookies(tunnelUrl);
    assert.deepEqual(tunnelCookies.map((c) => c.name), ['orvel_tunnel']);
    assert.equal(tunnelCookies[0].httpOnly, true);
    assert.equal(tunnelCookies[0].sameSite, 'Lax');
    assert.equal(await page.evaluate(() => document.cookie), '');
    const dashboardCookies = await page.cookies(relay.base);
    assert.deepEqual(dashboardCookies.map((c) => c.name), ['orvel_session']);
    // The app never saw either cookie.
    assert.ok(app.requests.every((r) => !/orvel_/.test(r.headers.cookie ?? '')));
  } finally {
    await browser?.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
