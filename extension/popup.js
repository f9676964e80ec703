// The popup: stores the pairing token and port, and shows the service worker's state.
const tokenInput = document.getElementById('token');
const portInput = document.getElementById('port');
const stateLine = document.getElementById('state');

function show(state) {
  if (!state) return;
  stateLine.textContent = state.connected ? 'Connected to the Orvel daemon' : state.message || 'Not connected';
  stateLine.className = state.connected ? 'connected' : state.error ? 'error' : '';
}

async function refresh() {
  show(await chrome.runtime.sendMessage({ type: 'state' }));
}

chrome.storage.local.get(['token', 'port']).then(({ token, port }) => {
  if (token) tokenInput.value = token;
  if (port) portInput.value = port;
});

document.getElementById('save').addEventListener('click', async () => {
  const token = tokenInput.value.trim();
  const port = Number(portInput.value) || 7317;
  if (!/^[0-9a-f]{64}$/.test(token)) {
    show({ connected: false, error: true, message: 'The token is the 64-character text `orvel browser` prints.' });
    return;
  }
  await chrome.storage.local.set({ token, port });
  show(await chrome.runtime.sendMessage({ type: 'reconnect' }));
});

chrome.runtime.onMessage.addListener((msg) => {
  if (msg.type === 'state-changed') show(msg.state);
});
refresh();
setInterval(refresh, 1000);
