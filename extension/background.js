// The service worker: keeps one WebSocket to the Orvel daemon on this computer, pairs with the
// token the user pasted, and carries out the daemon's "tools/call" requests in the browser.
'use strict';

const DEFAULT_PORT = 7317;
const KEEPALIVE_MS = 20000; // the daemon drops a connection silent for 60 s
const BACKOFF_MIN_MS = 1000;
const BACKOFF_MAX_MS = 30000;
const LOAD_LIMIT_MS = 30000;

let ws = null;
let keepAlive = null;
let retry = null;
let backoff = BACKOFF_MIN_MS;
let state = { connected: false, message: 'Not paired yet: paste the pairing token' };
let schemas = null;

function setState(connected, message, error = false) {
  state = { connected, message, error };
  chrome.runtime.sendMessage({ type: 'state-changed', state }).catch(() => {});
}

async function toolSchemas() {
  if (!schemas) {
    const list = await (await fetch(chrome.runtime.getURL('tools.json'))).json();
    schemas = new Map(list.map((t) => [t.name, t.inputSchema]));
  }
  return schemas;
}

function scheduleRetry(delay) {
  clearTimeout(retry);
  retry = setTimeout(connect, delay);
}

async function connect() {
  clearTimeout(retry);
  if (ws && (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN)) return;
  const { token, port } = await chrome.storage.local.get(['token', 'port']);
  if (!token) {
    setState(false, 'Not paired yet: paste the pairing token');
    return;
  }
  const sock = new WebSocket(`ws://127.0.0.1:${port || DEFAULT_PORT}/`);
  ws = sock;
  sock.onopen = () => {
    send(sock, {
      jsonrpc: '2.0',
      id: 'hello',
      method: 'browser/hello',
      params: { token, extensionId: chrome.runtime.id, version: chrome.runtime.getManifest().version },
    });
    // Any message counts for the daemon's idle rule, and traffic keeps this worker awake.
    keepAlive = setInterval(() => send(sock, { jsonrpc: '2.0', method: 'browser/keepalive' }), KEEPALIVE_MS);
  };
  sock.onmessage = (ev) => onMessage(sock, ev.data);
  sock.onclose = (ev) => {
    clearInterval(keepAlive);
    if (ws !== sock) return;
    ws = null;
    if (ev.code === 4401) {
      setState(false, `The daemon refused the pairing (${ev.reason}). Run "orvel browser" and paste its token.`, true);
      backoff = BACKOFF_MAX_MS;
    } else {
      setState(false, 'The Orvel daemon is not reachable (is "orvel connect" running?); retrying');
    }
    scheduleRetry(backoff);
    backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
  };
}

function send(sock, msg) {
  if (sock.readyState === WebSocket.OPEN) sock.send(JSON.stringify(msg));
}

async function onMessage(sock, data) {
  let msg;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (msg.id === 'hello' && msg.result && msg.result.ok) {
    backoff = BACKOFF_MIN_MS;
    setState(true, 'Connected to the Orvel daemon');
    return;
  }
  if (msg.method !== 'tools/call' || msg.id === undefined) return;
  const { name, arguments: args } = msg.params || {};
  try {
    const result = await callTool(name, args || {});
    send(sock, { jsonrpc: '2.0', id: msg.id, result });
  } catch (err) {
    const code = err.code || -32000;
    send(sock, { jsonrpc: '2.0', id: msg.id, error: { code, message: err.message || String(err) } });
  }
}

class ToolError extends Error {
  constructor(message, code = -32000) {
    super(message);
    this.code = code;
  }
}

const TYPES = {
  string: (v) => typeof v === 'string',
  integer: (v) => Number.isInteger(v),
  number: (v) => typeof v === 'number',
  boolean: (v) => typeof v === 'boolean',
};

async function checkArgs(name, args) {
  const schema = (await toolSchemas()).get(name);
  if (!schema) throw new ToolError(`unknown tool: ${name}`, -32601);
  if (typeof args !== 'object' || Array.isArray(args)) throw new ToolError('arguments must be an object', -32602);
  for (const req of schema.required || []) {
    if (args[req] === undefined || args[req] === null) throw new ToolError(`${req} is required`, -32602);
  }
  for (const [key, prop] of Object.entries(schema.properties || {})) {
    const v = args[key];
    if (v !== undefined && v !== null && prop.type && !TYPES[prop.type](v)) {
      throw new ToolError(`${key} must be ${prop.type === 'integer' ? 'an integer' : `a ${prop.type}`}`, -32602);
    }
  }
}

const textResult = (text) => ({ content: [{ type: 'text', text }] });

async function targetTab(tabId) {
  if (tabId !== undefined && tabId !== null) {
    try {
      return await chrome.tabs.get(tabId);
    } catch {
      throw new ToolError(`no tab with id ${tabId}: list them with browser_tabs_list`);
    }
  }
  let [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  if (!tab) [tab] = await chrome.tabs.query({ active: true });
  if (!tab) throw new ToolError('no open tab: open one with browser_tabs_new');
  return tab;
}

async function waitLoaded(tabId) {
  const deadline = Date.now() + LOAD_LIMIT_MS;
  await new Promise((r) => setTimeout(r, 100));
  for (;;) {
    const tab = await chrome.tabs.get(tabId);
    if (tab.status === 'complete') return tab;
    if (Date.now() > deadline) return tab;
    await new Promise((r) => setTimeout(r, 100));
  }
}

function checkUrl(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    throw new ToolError(`not an address: ${url}`);
  }
  if (!['http:', 'https:'].includes(parsed.protocol)) throw new ToolError(`only http and https addresses can be opened: ${url}`);
  return parsed.href;
}

// Runs func in the tab's page; a page function reports a user-facing failure as {error}.
async function inPage(tab, func, args = []) {
  let results;
  try {
    results = await chrome.scripting.executeScript({ target: { tabId: tab.id }, func, args });
  } catch (err) {
    throw new ToolError(`cannot run in this page (${tab.url}): ${err.message}`);
  }
  const value = results && results[0] ? results[0].result : undefined;
  if (value && value.error) throw new ToolError(value.error);
  return value;
}

// --- Functions that run inside the page (self-contained: no closures). ---

function pageRead(maxLength) {
  const text = document.body ? document.body.innerText : '';
  return { title: document.title, url: location.href, text: text.slice(0, maxLength), truncated: text.length > maxLength };
}

function pageExtract(selector, attribute, limit) {
  let nodes;
  try {
    nodes = Array.from(document.querySelectorAll(selector));
  } catch {
    return { error: `invalid CSS selector: ${selector}` };
  }
  return nodes.slice(0, limit).map((el) => (attribute ? el.getAttribute(attribute) : el.innerText ?? el.textContent));
}

function pageWaitFor(selector, timeoutMs) {
  return new Promise((resolve) => {
    const start = Date.now();
    const tick = () => {
      let found;
      try {
        found = document.querySelector(selector);
      } catch {
        return resolve({ error: `invalid CSS selector: ${selector}` });
      }
      if (found) return resolve({ ms: Date.now() - start });
      if (Date.now() - start > timeoutMs) return resolve({ error: `timed out after ${timeoutMs} ms waiting for ${selector}` });
      setTimeout(tick, 100);
    };
    tick();
  });
}

function pageClick(selector) {
  let el;
  try {
    el = document.querySelector(selector);
  } catch {
    return { error: `invalid CSS selector: ${selector}` };
  }
  if (!el) return { error: `no element matches ${selector}` };
  el.scrollIntoView({ block: 'center' });
  el.click();
  return { tag: el.tagName.toLowerCase() };
}

function pageFill(selector, value) {
  let el;
  try {
    el = document.querySelector(selector);
  } catch {
    return { error: `invalid CSS selector: ${selector}` };
  }
  if (!el) return { error: `no element matches ${selector}` };
  el.scrollIntoView({ block: 'center' });
  el.focus();
  if (el.isContentEditable) {
    el.textContent = value;
  } else if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) {
    // The prototype's setter, so that frameworks watching the property see the change.
    const proto = Object.getPrototypeOf(el);
    const setter = Object.getOwnPropertyDescriptor(proto, 'value').set;
    setter.call(el, value);
  } else {
    return { error: `${selector} is not a form field (${el.tagName.toLowerCase()})` };
  }
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return { tag: el.tagName.toLowerCase() };
}

function pagePressKey(key, selector) {
  let el = document.activeElement || document.body;
  if (selector) {
    try {
      el = document.querySelector(selector);
    } catch {
      return { error: `invalid CSS selector: ${selector}` };
    }
    if (!el) return { error: `no element matches ${selector}` };
    el.focus();
  }
  const init = { key, bubbles: true, cancelable: true };
  const proceed = el.dispatchEvent(new KeyboardEvent('keydown', init));
  el.dispatchEvent(new KeyboardEvent('keypress', init));
  el.dispatchEvent(new KeyboardEvent('keyup', init));
  // Synthetic key events have no default action: do the one users rely on most.
  if (proceed && key === 'Enter' && el.form && el.tagName !== 'TEXTAREA') el.form.requestSubmit();
  return { tag: el.tagName.toLowerCase() };
}

function pageScroll(x, y, selector) {
  if (selector) {
    let el;
    try {
      el = document.querySelector(selector);
    } catch {
      return { error: `invalid CSS selector: ${selector}` };
    }
    if (!el) return { error: `no element matches ${selector}` };
    el.scrollIntoView({ block: 'center' });
  } else {
    window.scrollBy(x ?? 0, y ?? (x === undefined || x === null ? window.innerHeight : 0));
  }
  return { x: Math.round(window.scrollX), y: Math.round(window.scrollY) };
}

// --- The tools. ---

const TOOLS = {
  async browser_navigate({ url, tabId }) {
    const tab = await targetTab(tabId);
    await chrome.tabs.update(tab.id, { url: checkUrl(url) });
    const done = await waitLoaded(tab.id);
    return textResult(`Navigated to ${done.url}\nTitle: ${done.title}`);
  },
  async browser_read({ tabId, maxLength }) {
    const tab = await targetTab(tabId);
    const page = await inPage(tab, pageRead, [maxLength || 50000]);
    return textResult(`Title: ${page.title}\nURL: ${page.url}\n\n${page.text}${page.truncated ? '\n[truncated]' : ''}`);
  },
  async browser_screenshot() {
    const tab = await targetTab();
    const dataUrl = await chrome.tabs.captureVisibleTab(tab.windowId, { format: 'png' });
    return { content: [{ type: 'image', data: dataUrl.slice(dataUrl.indexOf(',') + 1), mimeType: 'image/png' }] };
  },
  async browser_extract({ selector, attribute, limit, tabId }) {
    const tab = await targetTab(tabId);
    return textResult(JSON.stringify(await inPage(tab, pageExtract, [selector, attribute || null, limit || 100])));
  },
  async browser_tabs_list() {
    const tabs = await chrome.tabs.query({});
    return textResult(JSON.stringify(tabs.map((t) => ({ id: t.id, title: t.title, url: t.url, active: t.active, windowId: t.windowId }))));
  },
  async browser_wait({ selector, ms, timeoutMs, tabId }) {
    if (selector) {
      const tab = await targetTab(tabId);
      const r = await inPage(tab, pageWaitFor, [selector, timeoutMs || 10000]);
      return textResult(`${selector} appeared after ${r.ms} ms`);
    }
    if (!ms) throw new ToolError('give a selector to wait for, or ms');
    await new Promise((r) => setTimeout(r, Math.min(ms, 120000)));
    return textResult(`Waited ${Math.min(ms, 120000)} ms`);
  },
  async browser_click({ selector, tabId }) {
    const tab = await targetTab(tabId);
    const r = await inPage(tab, pageClick, [selector]);
    return textResult(`Clicked ${r.tag} ${selector}`);
  },
  async browser_fill({ selector, value, tabId }) {
    const tab = await targetTab(tabId);
    const r = await inPage(tab, pageFill, [selector, value]);
    return textResult(`Filled ${r.tag} ${selector}`);
  },
  async browser_press_key({ key, selector, tabId }) {
    const tab = await targetTab(tabId);
    const r = await inPage(tab, pagePressKey, [key, selector || null]);
    return textResult(`Pressed ${key} in ${r.tag}`);
  },
  async browser_scroll({ x, y, selector, tabId }) {
    const tab = await targetTab(tabId);
    const r = await inPage(tab, pageScroll, [x ?? null, y ?? null, selector || null]);
    return textResult(`Scrolled to ${r.x},${r.y}`);
  },
  async browser_back({ tabId }) {
    const tab = await targetTab(tabId);
    await chrome.tabs.goBack(tab.id).catch(() => {
      throw new ToolError('there is no previous page in this tab');
    });
    const done = await waitLoaded(tab.id);
    return textResult(`Back to ${done.url}`);
  },
  async browser_forward({ tabId }) {
    const tab = await targetTab(tabId);
    await chrome.tabs.goForward(tab.id).catch(() => {
      throw new ToolError('there is no next page in this tab');
    });
    const done = await waitLoaded(tab.id);
    return textResult(`Forward to ${done.url}`);
  },
  async browser_tabs_switch({ tabId }) {
    const tab = await targetTab(tabId);
    await chrome.tabs.update(tab.id, { active: true });
    await chrome.windows.update(tab.windowId, { focused: true }).catch(() => {});
    return textResult(`Switched to tab ${tab.id}: ${tab.title}`);
  },
  async browser_tabs_new({ url }) {
    const tab = await chrome.tabs.create({ url: url ? checkUrl(url) : undefined, active: true });
    const done = url ? await waitLoaded(tab.id) : tab;
    return textResult(JSON.stringify({ id: done.id, url: done.url || done.pendingUrl || '', title: done.title || '' }));
  },
  async browser_tabs_close({ tabId }) {
    const tab = await targetTab(tabId);
    await chrome.tabs.remove(tab.id);
    return textResult(`Closed tab ${tab.id}`);
  },
};

async function callTool(name, args) {
  await checkArgs(name, args);
  return TOOLS[name](args);
}

chrome.runtime.onMessage.addListener((msg, _sender, reply) => {
  if (msg.type === 'state') {
    reply(state);
  } else if (msg.type === 'reconnect') {
    backoff = BACKOFF_MIN_MS;
    if (ws) {
      const old = ws;
      ws = null;
      old.close();
    }
    connect().then(() => reply(state));
    return true;
  }
  return false;
});

// A worker the browser stopped comes back on the alarm and reconnects.
chrome.alarms.create('orvel-reconnect', { periodInMinutes: 0.5 });
chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === 'orvel-reconnect') connect();
});
chrome.storage.onChanged.addListener((changes) => {
  if (changes.token || changes.port) {
    backoff = BACKOFF_MIN_MS;
    if (ws) {
      const old = ws;
      ws = null;
      old.close();
    }
    connect();
  }
});
chrome.runtime.onStartup.addListener(connect);
chrome.runtime.onInstalled.addListener(connect);
connect();
