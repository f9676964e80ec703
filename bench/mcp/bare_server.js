// The ceiling of the SDK client: an MCP server with nothing but the three tools the benchmark
// calls, answering JSON-RPC by hand, over stdio (`--stdio`) or plain node:http (`--http PORT`,
// JSON responses, no sessions). read_file/write_file/execute_command do the least Node can.
import { exec } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import readline from 'node:readline';

const tools = [
  { name: 'read_file', inputSchema: { type: 'object', properties: { path: { type: 'string' } } } },
  { name: 'write_file', inputSchema: { type: 'object', properties: { path: { type: 'string' }, content: { type: 'string' } } } },
  { name: 'execute_command', inputSchema: { type: 'object', properties: { command: { type: 'string' } } } },
];

const text = (t) => ({ content: [{ type: 'text', text: t }] });

async function call(name, args) {
  switch (name) {
    case 'read_file': return text(await fs.readFile(args.path, 'utf8'));
    case 'write_file': await fs.writeFile(args.path, args.content); return text('ok');
    case 'execute_command':
      return text(await new Promise((resolve) => exec(args.command, (err, out) => resolve(out))));
    default: throw new Error(`unknown tool ${name}`);
  }
}

// The answer to one message, or null for notifications.
async function answer(msg) {
  if (msg.id === undefined) return null;
  const ok = (result) => ({ jsonrpc: '2.0', id: msg.id, result });
  switch (msg.method) {
    case 'initialize':
      return ok({ protocolVersion: msg.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'bare', version: '1' } });
    case 'tools/list': return ok({ tools });
    case 'tools/call':
      try {
        return ok(await call(msg.params.name, msg.params.arguments));
      } catch (e) {
        return ok({ ...text(String(e.message)), isError: true });
      }
    default: return ok({});
  }
}

if (process.argv[2] === '--stdio') {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    const out = await answer(JSON.parse(line));
    if (out) process.stdout.write(JSON.stringify(out) + '\n');
  });
} else {
  const server = http.createServer((req, res) => {
    if (req.method !== 'POST') return res.writeHead(405).end();
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const out = await answer(JSON.parse(Buffer.concat(chunks).toString()));
      if (!out) return res.writeHead(202).end();
      const body = JSON.stringify(out);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(Number(process.argv[3] || 0), '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
  });
}
