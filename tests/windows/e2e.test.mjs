// orvel.exe (the Windows build) under wine as the remote of the Linux orvel-relay on loopback,
// driven through the relay's MCP endpoint by the real MCP client: the handshake, the tool list,
// files, commands through "cmd" "/C", a background process started and stopped, and the SSH
// bridge with the system OpenSSH client and the Linux `orvel proxy`.
//
// Run by scripts/windows-e2e.sh, which provides the wine prefix and a running wineserver;
// ORVEL_BUILD_DIR names the Linux build (relay and `orvel`), ORVEL_WINDOWS_BUILD_DIR the Windows one.
import { execFile, spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { Relay, mcpClient, orvelBinary, tempDir, waitFor } from '../e2e/helpers.js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const windowsBuild = process.env.ORVEL_WINDOWS_BUILD_DIR || path.join(here, '..', '..', 'build', 'windows');
const orvelExe = path.join(windowsBuild, 'apps', 'orvel', 'orvel.exe');
const prefix = process.env.WINEPREFIX;
const skip = (!fs.existsSync(orvelExe) && 'orvel.exe is not built') ||
  (!prefix && 'no WINEPREFIX (run scripts/windows-e2e.sh)') ||
  (!fs.existsSync(orvelBinary) && 'the Linux orvel is not built');

// wine maps the Linux root to drive Z:.
const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;
const text = (r) => r.content.map((c) => c.text).join('');

// wine runs each Windows process as a Linux one whose command line shows the Windows one; the
// background process of the test is found by its ping's unusual count.
const pingMarker = '-n 297 127.0.0.1';
const commandLines = () => fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).map((pid) => {
  try {
    return { pid: Number(pid), line: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim() };
  } catch {
    return { pid: Number(pid), line: '' };
  }
});
const pingTree = () => commandLines().filter((p) => p.line.includes(pingMarker));
const winePrograms = () => commandLines().filter((p) => /\.exe|wine/i.test(p.line)).map((p) => `${p.pid} ${p.line}`).join('\n');

// wine sets %USERPROFILE% itself, so the daemon keeps its state in the prefix's user profile.
const stateDir = () => path.join(prefix, 'drive_c', 'users', os.userInfo().username, '.orvel');

// `orvel.exe connect` under wine, configured through the environment as a service would be.
class WineDaemon {
  static start(relay, remote, workspace) {
    const daemon = new WineDaemon();
    const env = {
      ...process.env,
      WINEDEBUG: '-all',
      ORVEL_HEALTH_PORT: '0',
      ORVEL_RELAY_URL: relay.base,
      ORVEL_REMOTE_ID: remote.id,
      ORVEL_SECRET: remote.secret,
      ORVEL_WORKSPACE: windowsPath(workspace),
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    // Its output goes to a file: a pipe would also be held by the processes it leaves running.
    daemon.outFile = path.join(workspace, '..', `${path.basename(workspace)}.out`);
    const out = fs.openSync(daemon.outFile, 'w');
    daemon.child = spawn('wine', [orvelExe, 'connect'], { cwd: workspace, env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    return daemon;
  }

  // What the daemon said, for a failing assertion: its output and the tail of its log file.
  diagnostics() {
    let log = '';
    try {
      log = fs.readFileSync(path.join(stateDir(), 'daemon.log'), 'utf8').split('\n').slice(-30).join('\n');
    } catch {
      // no log file yet
    }
    return `output:\n${fs.readFileSync(this.outFile, 'utf8')}\ndaemon.log:\n${log}`;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = once(this.child, 'exit');
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.outFile, { force: true });
  }
}

describe('orvel.exe under wine behind the Linux relay', { skip }, () => {
  let relay;
  let remote;
  let daemon;
  let workspace;
  let client;

  before(async () => {
    relay = await Relay.start();
    workspace = tempDir('orvel-win-ws-');
    fs.writeFileSync(path.join(workspace, 'from-linux.txt'), 'written on Linux\r\n');
    remote = await relay.register('win-box');
    daemon = WineDaemon.start(relay, remote, workspace);
    try {
      await waitFor(async () => (await relay.status(remote.id)) === 'online', 'orvel.exe online', 60000);
    } catch (err) {
      err.message += `\n${daemon.diagnostics()}`;
      throw err;
    }
    client = await mcpClient(relay);
  });

  after(async () => {
    await client?.close();
    await daemon?.stop();
    // What a failed test left running.
    for (const { pid } of pingTree()) process.kill(pid, 'SIGKILL');
    await relay?.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
  });

  const call = async (name, args = {}) => client.callTool({ name, arguments: { ...args, remote: remote.id } });

  test('handshake: the relay records the Windows workspace and the capabilities', async () => {
    const record = (await relay.api('GET', '/remotes')).json().find((r) => r.id === remote.id);
    assert.equal(record.workspace, windowsPath(workspace));
    for (const cap of ['files', 'shell']) assert.ok(record.capabilities.includes(cap), JSON.stringify(record));
  });

  test('tools/list reaches the MCP client', async () => {
    const { tools } = await waitFor(async () => {
      const r = await client.listTools();
      return r.tools.length > 0 ? r : null;
    }, 'the daemon tools', 30000);
    const names = tools.map((t) => t.name);
    for (const name of ['read_file', 'write_file', 'execute_command', 'process_start', 'process_stop', 'set_workspace']) {
      assert.ok(names.includes(name), `${name} in ${names.join(',')}`);
    }
  });

  test('files: read, write into a new folder, and a missing file', async () => {
    assert.equal(text(await call('read_file', { path: 'from-linux.txt' })), 'written on Linux\r\n');

    const wrote = await call('write_file', { path: 'sub\\dir/from-windows.txt', content: 'über\nzwei\n' });
    assert.ok(!wrote.isError, text(wrote));
    assert.equal(fs.readFileSync(path.join(workspace, 'sub', 'dir', 'from-windows.txt'), 'utf8'), 'über\nzwei\n');
    assert.equal(text(await call('read_file', { path: 'sub/dir/from-windows.txt' })), 'über\nzwei\n');

    const missing = await call('read_file', { path: 'none.txt' });
    assert.equal(missing.isError, true);
  });

  test('execute_command runs through cmd /C in the workspace', async () => {
    const r = await call('execute_command', { command: 'echo hello from %CD% & echo %ComSpec%' });
    const out = text(r);
    assert.ok(!r.isError, out);
    const [first, second] = out.split(/\r?\n/);
    assert.equal(first.trim().toLowerCase(), `hello from ${windowsPath(workspace)}`.toLowerCase());
    assert.match(second, /cmd\.exe$/i);

    // cmd's own syntax (&&, ||, exit /b), and a failing command's exit status
    const failed = await call('execute_command', { command: 'echo before && exit /b 3' });
    assert.match(text(failed), /^before\r?\n\(exit error: exit status 3\)$/);

    // The command sees the file written through the tools.
    assert.match(text(await call('execute_command', { command: 'type sub\\dir\\from-windows.txt' })), /zwei/);
  });

  test('a background process: started, its output, stopped with its tree', async () => {
    const started = await call('process_start', { command: `echo started & ping ${pingMarker} >nul` });
    assert.ok(!started.isError, text(started));
    const id = text(started).match(/^Started process (p\d+) \(PID \d+\)/)?.[1];
    assert.ok(id, text(started));

    await waitFor(async () => text(await call('process_logs', { id })).includes('started'), 'its output', 30000);
    assert.equal(JSON.parse(text(await call('process_list'))).find((p) => p.id === id).running, true);
    // cmd.exe and the ping.exe it started
    await waitFor(() => pingTree().length >= 2, 'cmd and ping running', 15000)
      .catch((err) => { err.message += `\n${winePrograms()}`; throw err; });

    const stopped = await call('process_stop', { id });
    assert.ok(!stopped.isError, text(stopped));
    const ended = JSON.parse(text(await call('process_list'))).find((p) => p.id === id);
    assert.equal(ended.running, false, JSON.stringify(ended));
    await waitFor(() => pingTree().length === 0, 'the whole tree to end', 30000)
      .catch((err) => { err.message += `\nstill running:\n${winePrograms()}\n${text(stopped)}`; throw err; });
  });

  describe('ssh through the relay to the embedded server', () => {
    let home;
    let sshArgs;
    const env = () => ({ ...process.env, HOME: home });

    before(async () => {
      home = tempDir('orvel-win-ssh-home-');
      fs.mkdirSync(path.join(home, '.orvel'));
      fs.writeFileSync(path.join(home, '.orvel', 'config.json'),
        JSON.stringify({ apiUrl: `${relay.base}/api`, apiKey: relay.apiKey }));
      // The Linux CLI writes the Host orvel-* block with itself as the ProxyCommand.
      await run(orvelBinary, ['remote', 'init'], { env: { ...env(), NO_COLOR: '1' }, cwd: home, timeout: 60000 });
      const key = path.join(home, 'id');
      await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
      sshArgs = [
        '-F', path.join(home, '.ssh', 'config'), '-i', key, '-o', 'IdentitiesOnly=yes',
        '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
        '-o', 'LogLevel=ERROR',
      ];
    });

    after(() => fs.rmSync(home, { recursive: true, force: true }));

    test('runs a command through cmd and hands back its exit code', async () => {
      const { stdout } = await run('ssh', [...sshArgs, 'tester@orvel-win-box', 'echo hello-from-%OS%'],
        { env: env(), timeout: 60000 }).catch((err) => {
        err.message += `\n${daemon.diagnostics()}`;
        throw err;
      });
      assert.equal(stdout.trim(), 'hello-from-Windows_NT');

      const failed = await run('ssh', [...sshArgs, 'tester@orvel-win-box', 'exit /b 7'], { env: env(), timeout: 60000 })
        .then(() => null, (e) => e);
      assert.equal(failed?.code, 7);
    });

    test('refuses an interactive terminal: no pseudo-terminals on this build', async () => {
      const ssh = spawn('ssh', [...sshArgs, '-tt', 'tester@orvel-win-box'], { env: env(), stdio: ['pipe', 'pipe', 'pipe'] });
      let out = '';
      ssh.stdout.on('data', (d) => { out += d; });
      ssh.stderr.on('data', (d) => { out += d; });
      const timer = setTimeout(() => ssh.kill('SIGKILL'), 60000);
      await once(ssh, 'exit');
      clearTimeout(timer);
      assert.match(out, /unsupported/);
    });
  });
});
