// `orvel mcp serve` driven by the real MCP SDK client over stdio: the catalogue, a call of each
// tool family, family selection, and an answer too large for one message.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { orvelBinary, tempDir } from './helpers.js';

const built = fs.existsSync(orvelBinary);
let workspace;
let home;

async function serve(...extra) {
  const client = new Client({ name: 'orvel-local-e2e', version: '1.0.0' });
  await client.connect(new StdioClientTransport({
    command: orvelBinary,
    args: ['mcp', 'serve', '--workspace', workspace, ...extra],
    env: { PATH: process.env.PATH, HOME: home },
    stderr: 'pipe',
  }));
  return client;
}

const text = (r) => r.content.map((c) => c.text).join('');

before(() => {
  workspace = tempDir('orvel-local-ws-');
  home = tempDir('orvel-local-home-');
});

after(() => {
  fs.rmSync(workspace, { recursive: true, force: true });
  fs.rmSync(home, { recursive: true, force: true });
});

test('every tool family answers through orvel mcp serve', { skip: !built && 'orvel is not built' }, async () => {
  const client = await serve();
  try {
    assert.equal(client.getServerVersion().name, 'orvel');
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const name of ['read_file', 'write_file', 'grep_files', 'execute_command', 'process_start', 'set_workspace']) {
      assert.ok(names.includes(name), `${name} is listed`);
    }
    assert.ok(!names.some((n) => n.startsWith('tunnel_')), 'tunnels need a relay');
    assert.equal(tools.find((t) => t.name === 'read_file').annotations.readOnlyHint, true);
    assert.equal(tools.find((t) => t.name === 'process_start').annotations.destructiveHint, false);

    const wrote = await client.callTool({ name: 'write_file', arguments: { path: 'notes/a.txt', content: 'alpha <beta>\n' } });
    assert.ok(!wrote.isError, text(wrote));
    assert.equal(fs.readFileSync(path.join(workspace, 'notes', 'a.txt'), 'utf8'), 'alpha <beta>\n');
    assert.equal(text(await client.callTool({ name: 'read_file', arguments: { path: 'notes/a.txt' } })), 'alpha <beta>\n');
    assert.match(text(await client.callTool({ name: 'grep_files', arguments: { pattern: 'beta' } })), /a\.txt:1:alpha <beta>/);
    assert.match(text(await client.callTool({ name: 'execute_command', arguments: { command: 'echo hello from $PWD' } })),
      new RegExp(`hello from ${fs.realpathSync(workspace)}`));

    const started = await client.callTool({ name: 'process_start', arguments: { command: 'echo started; sleep 300' } });
    assert.ok(!started.isError, text(started));
    const id = text(started).match(/\bp\d+\b/)[0];
    const listed = await client.callTool({ name: 'process_list', arguments: {} });
    assert.match(text(listed), new RegExp(id));
    const stopped = await client.callTool({ name: 'process_stop', arguments: { id } });
    assert.ok(!stopped.isError, text(stopped));

    const missing = await client.callTool({ name: 'read_file', arguments: { path: 'nope.txt' } });
    assert.equal(missing.isError, true);
    await assert.rejects(() => client.callTool({ name: 'write_file', arguments: { path: 'x' } }), /content is required/);
  } finally {
    await client.close();
  }
});

test('families can be chosen and oversized answers are refused by size', { skip: !built && 'orvel is not built' }, async () => {
  const client = await serve('--tools', 'files,search');
  try {
    const names = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(names.includes('read_file') && names.includes('grep_files'));
    assert.ok(!names.includes('execute_command') && !names.includes('process_start'));
    await assert.rejects(() => client.callTool({ name: 'execute_command', arguments: { command: 'true' } }), /unknown tool/);

    // 9 MiB of '<' fits the file size limit but not one message once JSON-escaped.
    fs.writeFileSync(path.join(workspace, 'big.txt'), '<'.repeat(9 * 1024 * 1024));
    const big = await client.callTool({ name: 'read_file', arguments: { path: 'big.txt' } });
    assert.equal(big.isError, true);
    assert.match(text(big), /the answer is \d+ bytes \([\d.]+ MiB\), more than the 10\.0 MiB one message may carry/);
    // The connection survives it.
    assert.ok((await client.callTool({ name: 'list_directory', arguments: {} })).content.length > 0);
  } finally {
    await client.close();
  }
});
