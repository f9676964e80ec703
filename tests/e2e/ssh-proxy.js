// A ProxyCommand for the OpenSSH client that carries its stream over the relay's SSH endpoint,
// as `orvel proxy` does. Usage: node ssh-proxy.js <relay port> <remote id>; the API key comes
// from ORVEL_E2E_KEY so that it never shows in a process list.
import WebSocket from 'ws';

const [port, id] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/ssh/${id}`, {
  headers: { Authorization: `Bearer ${process.env.ORVEL_E2E_KEY}` },
});
process.stdin.pause();
ws.on('open', () => {
  process.stdin.on('data', (chunk) => ws.send(chunk, { binary: true }));
  process.stdin.on('end', () => ws.terminate());
  process.stdin.resume();
});
ws.on('message', (data) => process.stdout.write(data));
ws.on('close', () => process.exit(0));
ws.on('unexpected-response', (req, res) => {
  console.error(`ssh endpoint refused: ${res.statusCode}`);
  process.exit(1);
});
ws.on('error', (err) => {
  console.error(err.message);
  process.exit(1);
});
