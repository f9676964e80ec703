// orvel-desktop end to end against the real relay, offscreen: the dashboard in the program's
// window signs in with a sign-in link and asks to sign this computer in; the approval page opens
// in "the browser" (a script that notes the URL), the approval's orvel:// link goes through the
// real xdg-open and the orvel-desktop.desktop handler to a second launch that hands it to the
// first; the program runs the real `orvel setup` beside it and starts the daemon, which comes
// online at the relay. Then the dashboard drives the machine through the page bridge (pause,
// resume, start at login) and shows what it did. The daemon's own start at login gives way to
// the program's (an XDG autostart entry with --minimized).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { Relay, buildDir, relayBinary, waitFor } from './helpers.js';
import { Machine, View, desktopBinary, freePort } from './desktop_helpers.js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const desktopEntry = path.join(here, '..', '..', 'apps', 'orvel-desktop', 'orvel-desktop.desktop');

// The browser's part: a session from a sign-in link, the approval page, and its Approve form;
// answers where the relay sends the browser then.
async function approve(relay, approvalUrl) {
  const { stdout } = await run(relayBinary, ['login-link', '--data-dir', relay.dataDir, '--public-url', relay.base]);
  const signedIn = await fetch(stdout.trim(), { redirect: 'manual' });
  assert.equal(signedIn.status, 303);
  const cookie = signedIn.headers.get('set-cookie').split(';')[0];
  const page = await (await fetch(approvalUrl, { headers: { cookie } })).text();
  assert.match(page, /Sign in Orvel on this computer\?/);
  const field = (name) => page.match(new RegExp(`name="${name}" value="([^"]*)"`))[1];
  const res = await fetch(`${relay.base}/auth/cli-callback`, {
    method: 'POST',
    redirect: 'manual',
    headers: { cookie, 'content-type': 'application/x-www-form-urlencoded', origin: relay.base },
    body: new URLSearchParams({ mode: field('mode'), state: field('state'), csrf: field('csrf') }).toString(),
  });
  assert.equal(res.status, 303);
  return res.headers.get('location');
}

test('the desktop signs in, registers with orvel setup, and drives the machine from its window', async (t) => {
  if (!fs.existsSync(desktopBinary)) {
    t.skip(`no ${desktopBinary} (a build without the desktop program)`);
    return;
  }
  const relay = await Relay.start();
  const machine = new Machine();
  const healthPort = await freePort();
  const debugPort = await freePort();
  const opened = machine.file('browser-opened.txt');
  const env = {
    ...machine.env,
    BROWSER: path.join(machine.bin, 'browser'),
    ORVEL_HEALTH_PORT: String(healthPort),
    ORVEL_DESKTOP_HEALTH_URL: `http://127.0.0.1:${healthPort}/health`,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  };
  fs.writeFileSync(env.BROWSER, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  // The package's handler of orvel:// links, registered the way an installation does it.
  fs.mkdirSync(machine.file('.local/share/applications'), { recursive: true });
  fs.copyFileSync(desktopEntry, machine.file('.local/share/applications/orvel-desktop.desktop'));
  await run('xdg-mime', ['default', 'orvel-desktop.desktop', 'x-scheme-handler/orvel'], { env });
  // The machine knows the relay; no key yet. The daemon's own start at login is installed as an
  // XDG autostart entry: a systemctl on PATH that fails stands for a session without a user
  // service manager (and keeps a real one on this machine out of the test).
  fs.writeFileSync(path.join(machine.bin, 'systemctl'), '#!/bin/sh\necho "no user manager" >&2\nexit 1\n', { mode: 0o755 });
  machine.write('.orvel/config.json', JSON.stringify({ apiUrl: `${relay.base}/api` }));
  await run(path.join(machine.bin, 'orvel'), ['service', 'install'], { env, cwd: machine.home, timeout: 60000 });
  assert.match(machine.read('.orvel/service.backend'), /^autostart/);
  assert.ok(machine.read('.config/autostart/orvel.desktop'));

  const desktop = machine.launch([], env);
  let view;
  let passed = false;
  try {
    // The daemon's start at login made way for ours.
    await waitFor(() => machine.read('.config/autostart/orvel-desktop.desktop'), 'our autostart entry');
    assert.equal(machine.read('.config/autostart/orvel.desktop'), null);
    assert.equal(machine.read('.orvel/service.backend'), null);
    assert.match(machine.read('.config/autostart/orvel-desktop.desktop'),
      new RegExp(`^Exec=${machine.bin}/orvel-desktop --minimized$`, 'm'));

    // The window shows the relay's dashboard; a sign-in link opens a session there.
    view = await View.connect(debugPort);
    const link = await waitFor(
      () => relay.stdout.join('\n').match(/http:\/\/\S+\/auth\/link\?token=\S+/)?.[0],
      'the sign-in link',
    );
    await view.until('document.readyState === "complete"', 'the first page');
    await view.eval(`location.href = ${JSON.stringify(link)}`);
    const status = 'document.getElementById("desktop-status").textContent';
    await view.until(`!document.getElementById("desktop").hidden && ${status} === "unauthenticated"`,
      'the desktop section');
    assert.equal(await view.eval('document.getElementById("desktop-signin").hidden'), false);
    assert.equal(await view.eval('document.getElementById("desktop-autostart").checked'), true);

    // Sign this computer in: the approval page opens in the browser.
    await view.eval('document.getElementById("desktop-signin").click()');
    const approvalUrl = await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 'the browser');
    assert.match(approvalUrl, new RegExp(`^${relay.base}/auth/cli-callback\\?mode=desktop&state=[0-9a-f]{32}$`));
    const callback = await approve(relay, approvalUrl);
    assert.match(callback, /^orvel:\/\/callback\?key=orvel_[A-Za-z0-9_-]+&state=[0-9a-f]{32}$/);

    // The browser hands the link to the system: a second copy starts, passes it on, and ends.
    await run('xdg-open', [callback], { env: { ...env, DISPLAY: ':e2e' }, timeout: 60000 });

    // `orvel setup` registers the machine with the new key; the daemon comes online.
    const remote = await waitFor(() => machine.remote()?.remoteId && machine.remote(), 'remote.json', 60000);
    assert.equal(remote.workspace, machine.home);
    assert.equal(JSON.parse(machine.read('.orvel/config.json')).apiKey, new URL(callback).searchParams.get('key'));
    await waitFor(async () => (await relay.status(remote.remoteId)) === 'online', 'the machine online', 60000);

    // The dashboard, reloaded, shows the machine and drives it through the bridge.
    await view.until(`${status} === "online"`, 'the page to show the machine online');
    assert.equal(await view.eval('document.getElementById("desktop-workspace").textContent'), machine.home);
    assert.equal(await view.eval('document.getElementById("desktop-signin").hidden'), true);
    const artefacts = path.join(buildDir, 'artifacts');
    fs.mkdirSync(artefacts, { recursive: true });
    const shot = path.join(artefacts, 'desktop-dashboard.png');
    fs.writeFileSync(shot, Buffer.from((await view.send('Page.captureScreenshot', { format: 'png' })).data, 'base64'));
    console.log(`the dashboard in the window: ${shot}`);
    await view.eval('document.getElementById("desktop-pause").click()');
    await view.until(`${status} === "paused" && document.getElementById("desktop-pause").hidden`, 'paused');
    assert.equal(machine.remote().paused, true);
    await waitFor(async () => (await relay.status(remote.remoteId)) !== 'online', 'the machine offline');
    await view.eval('document.getElementById("desktop-resume").click()');
    await view.until(`${status} === "online"`, 'online again');
    assert.ok(!machine.remote().paused);
    assert.equal(await relay.status(remote.remoteId), 'online');

    await view.eval('document.getElementById("desktop-autostart").click()');
    await waitFor(() => machine.read('.config/autostart/orvel-desktop.desktop') === null, 'start at login off');
    await view.eval('document.getElementById("desktop-autostart").click()');
    await waitFor(() => machine.read('.config/autostart/orvel-desktop.desktop'), 'start at login on');

    // Paused, the daemon is stopped before the program ends.
    await view.eval('document.getElementById("desktop-pause").click()');
    await view.until(`${status} === "paused"`, 'paused at the end');
    passed = true;
  } finally {
    view?.close();
    if (!passed) t.diagnostic(desktop.output.join(''));
    await machine.stopAll();
    // A program ended by a signal leaves the daemon running (it holds our output open).
    const pid = Number(machine.read('.orvel/orvel.pid'));
    if (pid > 0) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    await relay.stop();
    machine.remove();
  }
});
