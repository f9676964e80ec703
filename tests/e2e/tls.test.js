// orvel-relay with a certificate: https for the API and MCP, wss for the relay link.
import { execFile, execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { FakeRemote, Relay, tempDir, waitFor } from './helpers.js';

function hasOpenssl() {
  try {
    execFileSync('openssl', ['version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function request(url, { method = 'GET', headers = {}, body, ca }) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('https and wss with the configured certificate', { skip: !hasOpenssl() && 'no openssl program' }, async () => {
  const dir = tempDir('orvel-relay-tls-');
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  await promisify(execFile)('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1',
  ]);
  const ca = fs.readFileSync(cert);
  const relay = await Relay.start({ ORVEL_RELAY_TLS_CERT: cert, ORVEL_RELAY_TLS_KEY: key });
  let fake;
  try {
    assert.ok(relay.base.startsWith('https://'));
    const health = await request(`${relay.base}/health`, { ca });
    assert.equal(health.status, 200);
    // Plain http on the TLS port gets no answer.
    await assert.rejects(() => fetch(`http://127.0.0.1:${relay.port}/health`));
    // A certificate the client does not trust is refused.
    await assert.rejects(() => request(`${relay.base}/health`, {}));

    const created = await request(`${relay.base}/api/remotes`, {
      method: 'POST', headers: { 'X-API-Key': relay.apiKey }, body: '{"name":"secure"}', ca,
    });
    assert.equal(created.status, 201);
    const remote = JSON.parse(created.text);
    fake = await FakeRemote.connect(relay, remote, undefined, { ca });
    const online = async () => {
      const list = await request(`${relay.base}/api/remotes`, { headers: { 'X-API-Key': relay.apiKey }, ca });
      return JSON.parse(list.text)[0].status === 'online';
    };
    await waitFor(online, 'the remote online over wss');

    const auth = { Authorization: `Bearer ${relay.apiKey}`, 'Content-Type': 'application/json' };
    const init = await request(`${relay.base}/v1/mcp`, {
      method: 'POST', headers: auth, ca,
      body: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}',
    });
    const session = { ...auth, 'Mcp-Session-Id': init.headers['mcp-session-id'] };
    const call = await request(`${relay.base}/v1/mcp`, {
      method: 'POST', headers: session, ca,
      body: '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"x"}}}',
    });
    assert.deepEqual(JSON.parse(call.text).result.content, [{ text: 'fake:x', type: 'text' }]);
  } finally {
    fake?.close();
    await relay.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
