// Pieces of the orvel-desktop tests: the program copied beside `orvel` as the package installs
// them, a home folder with XDG folders of its own, and the window's page driven through the
// DevTools protocol of Qt's web engine.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import WebSocket from 'ws';
import { buildDir, orvelBinary, tempDir, waitFor } from './helpers.js';

export const desktopBinary = path.join(buildDir, 'apps', 'orvel-desktop', 'orvel-desktop');

// The web engine refuses to run as root with its sandbox on.
const engineFlags = '--no-sandbox --disable-background-networking --disable-component-update --disable-gpu';

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// A user's machine: HOME with its XDG folders, and a bin folder holding orvel-desktop with
// `orvel` beside it (real, or a script given as daemon), first on PATH.
export class Machine {
  constructor({ daemon } = {}) {
    this.home = tempDir('orvel-desktop-home-');
    this.bin = tempDir('orvel-desktop-bin-');
    this.launched = [];
    fs.copyFileSync(desktopBinary, path.join(this.bin, 'orvel-desktop'));
    if (daemon) {
      fs.writeFileSync(path.join(this.bin, 'orvel'), daemon);
    } else {
      fs.copyFileSync(orvelBinary, path.join(this.bin, 'orvel'));
    }
    for (const f of ['orvel-desktop', 'orvel']) fs.chmodSync(path.join(this.bin, f), 0o755);
    const env = { ...process.env };
    for (const name of ['XDG_RUNTIME_DIR', 'XDG_CURRENT_DESKTOP', 'DISPLAY', 'WAYLAND_DISPLAY',
      'DBUS_SESSION_BUS_ADDRESS', 'BROWSER', 'ORVEL_DESKTOP_URL', 'ORVEL_DESKTOP_DEV_ORIGIN']) {
      delete env[name];
    }
    this.env = {
      ...env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      XDG_DATA_DIRS: '/usr/share',
      PATH: `${this.bin}:${process.env.PATH}`,
      QT_QPA_PLATFORM: 'offscreen',
      QTWEBENGINE_CHROMIUM_FLAGS: engineFlags,
    };
  }

  file(rel) {
    return path.join(this.home, rel);
  }

  read(rel) {
    try {
      return fs.readFileSync(this.file(rel), 'utf8');
    } catch {
      return null;
    }
  }

  write(rel, text) {
    fs.mkdirSync(path.dirname(this.file(rel)), { recursive: true });
    fs.writeFileSync(this.file(rel), text);
  }

  remote() {
    const text = this.read('.orvel/remote.json');
    return text ? JSON.parse(text) : null;
  }

  // Starts orvel-desktop from the bin folder. Its output is kept in .output (printed by the
  // test runner on failure via t.diagnostic) and let go at the end, so that nothing it left
  // running keeps this process waiting.
  launch(args, env = this.env) {
    const child = spawn('orvel-desktop', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.output = [];
    for (const s of [child.stdout, child.stderr]) s.on('data', (d) => child.output.push(String(d)));
    this.launched.push(child);
    return child;
  }

  // Ends every copy still running (SIGTERM) and lets go of their output.
  async stopAll() {
    for (const child of this.launched) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
      child.stdout.destroy();
      child.stderr.destroy();
    }
  }

  remove() {
    fs.rmSync(this.home, { recursive: true, force: true });
    fs.rmSync(this.bin, { recursive: true, force: true });
  }
}

// The window's page through the DevTools protocol (QTWEBENGINE_REMOTE_DEBUGGING).
export class View {
  static async connect(port) {
    const target = await waitFor(async () => {
      try {
        const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
        return list.find((t) => t.type === 'page');
      } catch {
        return null;
      }
    }, 'the window\'s page', 60000);
    const view = new View();
    view.next = 1;
    view.waiting = new Map();
    view.ws = new WebSocket(target.webSocketDebuggerUrl);
    view.ws.on('message', (data) => {
      const msg = JSON.parse(data);
      const w = view.waiting.get(msg.id);
      if (!w) return;
      view.waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(msg.error.message));
      else w.resolve(msg.result);
    });
    await once(view.ws, 'open');
    return view;
  }

  send(method, params) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }

  // The value of a page expression (a promise is awaited); a page exception is thrown.
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    }
    return r.result.value;
  }

  // Polls a page expression until it is truthy; a page between two documents counts as false.
  until(expression, what, timeoutMs = 30000) {
    return waitFor(() => this.eval(expression).catch(() => false), what, timeoutMs);
  }

  close() {
    this.ws.close();
  }
}
