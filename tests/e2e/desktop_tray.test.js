// orvel-desktop's tray and single instance on a virtual X server with a private session bus.
// With a StatusNotifier watcher as the tray host, the item and its menu are driven over D-Bus
// the way a panel does it: the menu shows Pause or Resume as the machine is, its items act,
// Activate (a left click) shows the window, and "Quit Orvel" stops the daemon and ends the
// program. A second launch with an orvel:// link reaches the first and shows its window;
// "--minimized" counts in any position. With trayer (an XEmbed tray) the menu opens under a
// real right click (the screen is saved as an artefact) and keys pick its items: the folder
// dialog of "Change Workspace Folder…" takes a typed path, "Open Orvel" shows the window. `orvel` is a script here: the
// tray is what is tested, and it notes every argument list and the SIGTERM it gets.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { once } from 'node:events';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { buildDir, tempDir, waitFor } from './helpers.js';
import { Machine, desktopBinary, freePort } from './desktop_helpers.js';

const run = promisify(execFile);

const tools = ['Xvfb', 'dbus-daemon', 'status-notifier-watcher', 'gdbus', 'xdotool', 'trayer', 'import'];

const fakeDaemon = `#!/bin/sh
log="$(dirname "$0")/calls.log"
[ "$1" = connect ] && trap 'echo term >> "$log"; exit 0' TERM && echo $$ >> "$log.pids"
echo "$*" >> "$log"
case "$1" in connect) while :; do sleep 0.05; done;; esac
exit 0
`;

function missingTools() {
  const dirs = (process.env.PATH || '').split(':');
  return tools.filter((t) => !dirs.some((d) => fs.existsSync(path.join(d, t))));
}

// A child that is ours to stop.
async function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    await once(child, 'exit');
  }
}

// Xvfb on the first free display it finds, and a session bus of the test's own; each child is
// put into session as soon as it runs, so that the caller can stop what did start.
async function startSession(dir, session) {
  session.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let number = '';
  session.xvfb.stdio[3].on('data', (d) => { number += d; });
  await waitFor(() => number.includes('\n'), 'the X server');
  session.display = `:${number.trim()}`;
  session.bus = `unix:path=${dir}/bus`;
  session.dbus = spawn('dbus-daemon', ['--session', '--nofork', `--address=${session.bus}`], { stdio: 'ignore' });
  await waitFor(() => fs.existsSync(`${dir}/bus`), 'the session bus');
}

function gdbus(env, dest, objectPath, method, ...args) {
  return run('gdbus', ['call', '--session', '--dest', dest, '--object-path', objectPath, '--method', method, ...args],
    { env, timeout: 10000 }).then((r) => r.stdout);
}

// The items of a dbusmenu layout as [{id, label, visible}], from gdbus's text form.
function menuItems(layout) {
  const items = [];
  for (const m of layout.matchAll(/\((\d+), \{([^{}]*)\}, (?:@av )?\[\]\)/g)) {
    const label = m[2].match(/'label': <'([^']*)'>/)?.[1];
    if (label === undefined) continue;  // separators
    items.push({ id: Number(m[1]), label, visible: !/'visible': <false>/.test(m[2]) });
  }
  return items;
}

// The visible windows that match xdotool's search options.
async function visibleWindows(env, ...search) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', ...search], { env, timeout: 10000 });
    return stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool ends with 1 when nothing matches
  }
}

async function visibleWindow(env, name) {
  return (await visibleWindows(env, '--name', name)).length > 0;
}

test('tray menu, left click, quit, and a second launch under a real tray host', async (t) => {
  const missing = missingTools();
  if (!fs.existsSync(desktopBinary) || missing.length) {
    t.skip(`needs ${desktopBinary} and ${missing.join(', ') || 'nothing else'} (scripts/install-deps.sh)`);
    return;
  }
  const dir = tempDir('orvel-desktop-x-');
  const session = {};
  const machine = new Machine({ daemon: fakeDaemon });
  machine.write('.orvel/remote.json', JSON.stringify({ relayUrl: 'ws://r', remoteId: 'id', secret: 's' }));
  const calls = () => (fs.existsSync(path.join(machine.bin, 'calls.log'))
    ? fs.readFileSync(path.join(machine.bin, 'calls.log'), 'utf8').trim().split('\n') : []);
  let env;
  const launch = (args) => machine.launch(args, env);
  let watcher, desktop, trayer;
  let passed = false;
  try {
    await startSession(dir, session);
    env = {
      ...machine.env,
      DISPLAY: session.display,
      DBUS_SESSION_BUS_ADDRESS: session.bus,
      QT_QPA_PLATFORM: 'xcb',
      // Nothing answers there: the daemon counts as not running until the program starts it.
      ORVEL_DESKTOP_HEALTH_URL: `http://127.0.0.1:${await freePort()}/health`,
    };
    watcher = spawn('status-notifier-watcher', [], { env, stdio: 'ignore' });
    const watcherPath = '/StatusNotifierWatcher';
    await waitFor(() => gdbus(env, 'org.kde.StatusNotifierWatcher', watcherPath,
      'org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost', 'org.kde.StatusNotifierHost-e2e').then(() => true, () => false),
    'the StatusNotifier watcher');

    desktop = launch(['--verbose', '--minimized']);
    const registered = await waitFor(async () => {
      const out = await gdbus(env, 'org.kde.StatusNotifierWatcher', watcherPath, 'org.freedesktop.DBus.Properties.Get',
        'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems').catch(() => '');
      return out.match(/'([^']+)'/)?.[1];
    }, 'the tray item', 60000);
    const slash = registered.indexOf('/');
    const service = slash < 0 ? registered : registered.slice(0, slash);
    const itemPath = slash < 0 ? '/StatusNotifierItem' : registered.slice(slash);
    const menuPath = (await gdbus(env, service, itemPath, 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierItem', 'Menu')).match(/objectpath '([^']+)'/)[1];
    const menu = async () => menuItems(await gdbus(env, service, menuPath, 'com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '[]'));
    const shown = async () => (await menu()).filter((i) => i.visible).map((i) => i.label);
    const click = async (label) => {
      const item = (await menu()).find((i) => i.label === label);
      assert.ok(item, `no menu item ${label}`);
      await gdbus(env, service, menuPath, 'com.canonical.dbusmenu.Event', String(item.id), 'clicked', '<0>', '0');
    };

    // Started minimized: no window, the daemon started, and the menu offers to pause.
    assert.equal(await visibleWindow(env, '^Orvel$'), false);
    await waitFor(() => calls().includes('connect --headless'), 'the daemon');
    assert.deepEqual(await shown(), ['Open Orvel', 'Pause Machine', 'Change Workspace Folder…', 'Quit Orvel']);

    await click('Pause Machine');
    await waitFor(() => machine.remote().paused === true && calls().includes('term'), 'the pause');
    await waitFor(async () => (await shown()).includes('Resume Machine'), 'the menu to offer Resume');
    assert.deepEqual(await shown(), ['Open Orvel', 'Resume Machine', 'Change Workspace Folder…', 'Quit Orvel']);
    await click('Resume Machine');
    await waitFor(() => !machine.remote().paused
      && calls().filter((c) => c === 'connect --headless').length === 2, 'the resume');
    await waitFor(async () => (await shown()).includes('Pause Machine'), 'the menu to offer Pause');

    // A left click on the icon shows the window.
    await gdbus(env, service, itemPath, 'org.kde.StatusNotifierItem.Activate', '0', '0');
    await waitFor(() => visibleWindow(env, '^Orvel$'), 'the window');

    // Quit stops the daemon (SIGTERM, which it notes) and ends the program.
    await click('Quit Orvel');
    const [code] = await once(desktop, 'exit');
    assert.equal(code, 0);
    assert.equal(calls().filter((c) => c === 'term').length, 2);

    // Paused from here on: no daemon outlives a program ended by a signal.
    machine.write('.orvel/remote.json', JSON.stringify({ relayUrl: 'ws://r', remoteId: 'id', secret: 's', paused: true }));

    // "--minimized" after a link; a second launch with a link reaches this copy and ends.
    // The socket appears when the copy listens (a file left by the last one is removed first).
    const socket = machine.file('.orvel/run/desktop.sock');
    fs.rmSync(socket, { force: true });
    desktop = launch(['orvel://nothing', '--minimized']);
    await waitFor(() => fs.existsSync(socket), 'the single-instance socket', 60000);
    assert.equal(await visibleWindow(env, '^Orvel$'), false);
    const second = launch(['--minimized', 'orvel://callback?key=k&state=s']);
    const [secondCode] = await once(second, 'exit');
    assert.equal(secondCode, 0);
    await waitFor(() => visibleWindow(env, '^Orvel$'), 'the first copy\'s window');
    assert.equal(desktop.exitCode, null);
    // The link was no answer to a sign-in of this copy: nothing stored.
    assert.equal(machine.read('.orvel/config.json'), null);
    await stop(desktop);

    // trayer instead of the watcher: Qt falls back to an XEmbed icon; right click opens the menu.
    await stop(watcher);
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'left', '--widthtype', 'request', '--height', '32',
      '--SetDockType', 'false', '--transparent', 'false', '--expand', 'false'], { env, stdio: 'ignore' });
    desktop = launch(['--minimized']);
    const trayWindow = await waitFor(async () => (await visibleWindows(env, '--class', 'trayer'))[0], 'trayer');
    // The program's only visible window is its icon, docked in the tray.
    const icon = await waitFor(async () => {
      const ours = await visibleWindows(env, '--classname', 'orvel-desktop');
      return ours.length === 1 && ours[0];
    }, 'the icon in the tray', 60000);
    assert.equal(await visibleWindow(env, '^Orvel$'), false);
    // The icon is the tray's first and only one, at its left edge. The menu lists Open, Resume
    // (paused), Change Workspace Folder… and Quit; keys pick from it as a user would.
    const ours = () => visibleWindows(env, '--classname', 'orvel-desktop');
    const openMenu = () => waitFor(async () => {
      await run('xdotool', ['mousemove', '--window', trayWindow, '12', '16', 'click', '3'], { env });
      return (await ours()).some((w) => w !== icon);
    }, 'the menu');
    await openMenu();
    const artefacts = path.join(buildDir, 'artifacts');
    fs.mkdirSync(artefacts, { recursive: true });
    const shot = path.join(artefacts, 'desktop-tray-menu-xvfb.png');
    await run('import', ['-window', 'root', '-crop', '400x200+0+0', shot], { env });
    console.log(`tray menu under Xvfb: ${shot}`);

    // "Change Workspace Folder…": the folder dialog opens after the menu closes; a typed path
    // picks the folder, stored in remote.json (paused: no daemon started).
    const folder = machine.file('projects');
    fs.mkdirSync(folder);
    await run('xdotool', ['key', 'Down', 'Down', 'Down', 'Return'], { env });
    await waitFor(async () => (await visibleWindows(env, '--name', '^Find Directory$')).length > 0, 'the folder dialog');
    await run('xdotool', ['type', '--delay', '20', folder], { env });
    await run('xdotool', ['key', 'Return'], { env });
    await waitFor(() => machine.remote().workspace === folder, 'the new workspace');
    assert.equal(machine.remote().paused, true);

    // "Open Orvel" shows the window; so does a left click on the icon (checked with the other
    // tray host above, where the window can be hidden first).
    await openMenu();
    await run('xdotool', ['key', 'Down', 'Return'], { env });
    await waitFor(() => visibleWindow(env, '^Orvel$'), 'the window from "Open Orvel"');
    passed = true;
  } finally {
    if (!passed) t.diagnostic(machine.launched.map((c) => c.output.join('')).join('\n'));
    await machine.stopAll();
    // The daemon script outlives a program ended by a signal.
    const pids = path.join(machine.bin, 'calls.log.pids');
    for (const pid of fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').split('\n').filter(Boolean) : []) {
      try {
        process.kill(Number(pid), 'SIGTERM');
      } catch {
        // ended already
      }
    }
    await stop(trayer);
    await stop(watcher);
    await stop(session.dbus);
    await stop(session.xvfb);
    session.xvfb?.stdio[3].destroy();
    machine.remove();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
