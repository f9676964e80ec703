// The README's main job, scripts/run.sh, as a user runs it: a port someone else holds, a full
// start with a real MCP client, Ctrl+C naming the background processes left running, and a
// second start after the relay's database was removed.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { orvelBinary, relayBinary, tempDir, waitFor, freePort } from './helpers.js';

const repo = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const built = fs.existsSync(orvelBinary) && fs.existsSync(relayBinary);

// run.sh with its own HOME, data directory, workspace and port; output collected as it comes.
function startMain(env) {
  const child = spawn('bash', [path.join(repo, 'scripts', 'run.sh')], {
    cwd: env.ORVEL_WORKSPACE,
    env: { ...process.env, NO_COLOR: '1', ORVEL_HEALTH_PORT: '0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (d) => { run.stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { run.stderr += d; });
  run.exited = once(child, 'exit').then(([code]) => code);
  return run;
}

async function mcp(base, key) {
  const client = new Client({ name: 'orvel-mainjob-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/v1/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  }));
  return client;
}

test('the main job refuses a port another program answers on', { skip: !built && 'not built' }, async () => {
  const other = http.createServer((req, res) => res.writeHead(401).end('unauthorized'));
  other.listen(0, '127.0.0.1');
  await once(other, 'listening');
  const { port } = other.address();
  const home = tempDir('orvel-main-home-');
  try {
    const run = startMain({
      HOME: home,
      ORVEL_WORKSPACE: home,
      ORVEL_RELAY_DATA_DIR: path.join(home, 'relay'),
      ORVEL_RELAY_LISTEN: `127.0.0.1:${port}`,
    });
    assert.equal(await run.exited, 1);
    assert.match(run.stderr, new RegExp(`port ${port} is in use; set ORVEL_RELAY_LISTEN=127\\.0\\.0\\.1:NNNN`));
    assert.doesNotMatch(run.stderr, /registration failed/);
  } finally {
    other.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('the main job connects this machine, names what Ctrl+C leaves running, and survives a removed database',
  { skip: !built && 'not built', timeout: 240000 }, async () => {
    const home = tempDir('orvel-main-home-');
    const workspace = tempDir('orvel-main-ws-');
    const data = path.join(home, 'relay');
    const env = {
      HOME: home,
      ORVEL_WORKSPACE: workspace,
      ORVEL_RELAY_DATA_DIR: data,
      ORVEL_RELAY_LISTEN: `127.0.0.1:${await freePort()}`,
    };
    let leftover = 0;
    try {
      for (const round of [1, 2]) {
        const run = startMain(env);
        try {
          await waitFor(() => run.stdout.includes('Press Ctrl+C to stop') || run.child.exitCode !== null,
            `the main job to start (round ${round})`, 180000);
          assert.equal(run.child.exitCode, null, `run.sh stopped:\n${run.stdout}\n${run.stderr}`);
          const base = run.stdout.match(/Orvel relay running on (\S+), with this machine/)[1];
          const key = run.stdout.match(/--header "Authorization: Bearer (\S+)"/)[1];
          const client = await mcp(base, key);
          try {
            const echoed = await client.callTool({ name: 'execute_command', arguments: { command: 'echo round $((1+' + round + '))' } });
            assert.ok(!echoed.isError, JSON.stringify(echoed));
            assert.match(echoed.content[0].text, new RegExp(`round ${round + 1}`));
            if (round === 1) {
              const started = await client.callTool({ name: 'process_start', arguments: { command: 'sleep 300' } });
              assert.ok(!started.isError, JSON.stringify(started));
            }
          } finally {
            await client.close();
          }
          run.child.kill('SIGINT');
          await run.exited;
          assert.match(run.stdout, /stopped orvel-relay and orvel connect/);
          if (round === 1) {
            const named = run.stdout.match(/background processes still running:\n\s+pid (\d+) \([^)]*\): sleep 300/);
            assert.ok(named, run.stdout);
            leftover = Number(named[1]);
            assert.doesNotThrow(() => process.kill(leftover, 0), 'the named process runs on');
            // The next start must not rely on the relay's database.
            for (const name of fs.readdirSync(data)) {
              if (name !== 'owner.key' && name !== 'this-machine.json' && !name.endsWith('.log')) {
                fs.rmSync(path.join(data, name), { recursive: true, force: true });
              }
            }
          } else {
            assert.doesNotMatch(run.stdout, /background processes still running/);
          }
        } finally {
          if (run.child.exitCode === null) run.child.kill('SIGTERM');
        }
      }
    } finally {
      // The named process leads a group of its own (the shell and its sleep): end all of it.
      if (leftover) try { process.kill(-leftover, 'SIGKILL'); } catch {}
      fs.rmSync(home, { recursive: true, force: true });
      fs.rmSync(workspace, { recursive: true, force: true });
    }
  });
