// The pages in Debian's chromium, talking to the real native side.
//
// Each test gets its own temporary HOME, a fake-llama-server on a free port, a
// `quillet-cli session` child that hosts the same bridge as the window, and a
// fresh browser profile. The shell document is served in its linked form; the
// window's message handler is replaced by a function the test exposes, which
// forwards each call to the session and resolves the page's promise with the
// answer. Pushed events reach the page through window.__push, as in the window.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const zlib = require('node:zlib');
const { chromium } = require('playwright-core');

const BUILD = process.env.QUILLET_BUILD || path.resolve(__dirname, '../../build/test');
const TOOLS = {
  cli: process.env.QUILLET_CLI || path.join(BUILD, 'src/app/quillet-cli'),
  model: process.env.QUILLET_FAKE_LLAMA_SERVER || path.join(BUILD, 'tests/fake-llama-server'),
  linked: process.env.QUILLET_LINKED_SHELL || path.join(BUILD, 'tests/linked_shell'),
  // quillet-cli session with a small model served from loopback (page_session.cc)
  pageSession: process.env.QUILLET_PAGE_SESSION || path.join(BUILD, 'tests/page_session'),
  chromium: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium',
};
const ASSETS = process.env.QUILLET_ASSETS || path.resolve(__dirname, '../../src/shell/assets');

// QUILLET_PAGES_HEADED=1 shows the browser (needs a display); QUILLET_PAGES_SLOWMO
// slows every action by that many milliseconds so a person can follow.
const HEADED = process.env.QUILLET_PAGES_HEADED === '1';
const SLOWMO = Number(process.env.QUILLET_PAGES_SLOWMO || 0);

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// What the window injects (src/platform/window.cc): the bridge on top of a
// reply-capable message handler. Here the handler is the exposed function.
const BRIDGE_INIT = `
  window.webkit = { messageHandlers: { quillet: {
    postMessage: function (text) { return window.__quilletPost(text); } } } };
  window.__bridge = function (op, args) {
    return window.webkit.messageHandlers.quillet.postMessage(
      JSON.stringify({op: op, args: args || []})).then(function (r) { return JSON.parse(r); });
  };`;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitForHealth(port, child, ms = 15000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (child.exitCode !== null) { throw new Error('fake-llama-server exited with ' + child.exitCode); }
    const ok = await new Promise((resolve) => {
      const req = http.get({ host: '127.0.0.1', port, path: '/health', timeout: 500 },
        (res) => { res.resume(); resolve(res.statusCode === 200); });
      req.on('error', () => resolve(false));
      req.on('timeout', () => { req.destroy(); resolve(false); });
    });
    if (ok) { return; }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('fake-llama-server did not become healthy on port ' + port);
}

// A session child: calls are matched to answers by id, so answers may come in
// any order; push and page-hook lines are handed to onPush / onHook in the
// order they arrive.
class Session {
  constructor(command, env, onPush, onHook) {
    this.pending = new Map();
    this.nextId = 1;
    this.stderr = '';
    this.child = spawn(command[0], command.slice(1), { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-20000); });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      if (msg.push) { onPush(msg.push); return; }
      if (msg.hook) { onHook(msg.hook); return; }
      const waiter = this.pending.get(msg.id);
      if (!waiter) { return; }
      this.pending.delete(msg.id);
      if ('error' in msg) { waiter.reject(new Error(msg.error)); } else { waiter.resolve(msg.result); }
    });
    this.child.on('exit', (code) => {
      for (const w of this.pending.values()) { w.reject(new Error('quillet-cli session ended (' + code + ')')); }
      this.pending.clear();
    });
  }

  call(op, args = []) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ op, args, id }) + '\n');
    });
  }

  async close() {
    if (this.child.exitCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// Serves the linked shell document and its tokens from `outDir`, every other
// file from the assets folder; nothing outside those two folders.
function serveShell(outDir) {
  const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };
  const server = http.createServer((req, res) => {
    const name = path.basename(decodeURIComponent(new URL(req.url, 'http://x').pathname)) || 'shell.html';
    const file = [path.join(outDir, name), path.join(ASSETS, name)].find((f) => fs.existsSync(f));
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': (types[path.extname(name)] || 'application/octet-stream') + '; charset=utf-8' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A small real PNG (RGB gradient), so thumbnails and previews have an image.
function pngBytes(w, h, seed = 0) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) { c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; }
    return c >>> 0;
  });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) { c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); } return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = (x * 4 + seed) & 255; raw[o + 1] = (y * 4) & 255; raw[o + 2] = (seed * 7) & 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Serves the files of a small model as the model hub does
// (/{repo}/resolve/{revision}/{filename}), honouring Range, `chunk` bytes at a
// time with `delayMs` between chunks, so that a download takes long enough to
// be watched. Records every request.
function serveModel(files, { chunk = 32 * 1024, delayMs = 15 } = {}) {
  const byPath = new Map(files.map((f) => [`/${f.repo}/resolve/${f.revision}/${f.filename}`, f.bytes]));
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, range: req.headers.range || '' });
    const bytes = byPath.get(req.url);
    if (!bytes) { res.writeHead(404); res.end('not found'); return; }
    let start = 0;
    const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    if (m) { start = Number(m[1]); }
    const headers = { 'content-type': 'application/octet-stream', 'content-length': String(bytes.length - start) };
    if (m) { headers['content-range'] = `bytes ${start}-${bytes.length - 1}/${bytes.length}`; }
    res.writeHead(m ? 206 : 200, headers);
    let at = start;
    const timer = setInterval(() => {
      if (res.destroyed || at >= bytes.length) { clearInterval(timer); res.end(); return; }
      res.write(bytes.subarray(at, at + chunk));
      at += chunk;
    }, delayMs);
    res.on('close', () => clearInterval(timer));
  });
  server.requests = requests;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The description page_session takes: the two files with their pins.
function modelPins(hub, displayName, files) {
  const pin = (f) => ({ filename: f.filename, repo: f.repo, revision: f.revision, size: f.bytes.length,
    sha256: require('node:crypto').createHash('sha256').update(f.bytes).digest('hex') });
  return { hub, display_name: displayName, model: pin(files[0]), mmproj: pin(files[1]) };
}

// Starts everything one test needs. options:
//   model: the fake model server's script (QUILLET_FAKE_LLAMA)
//   settings: extra config.json fields
//   viewport: {width, height}; colorScheme: 'light' | 'dark'
//   download: {displayName, files: [model, mmproj], chunk, delayMs}: the AI
//     model is this small one, served from loopback (app.modelServer)
async function startApp(options = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-pages-'));
  const cleanups = [() => fs.rmSync(home, { recursive: true, force: true })];
  const app = { home, pushes: [], calls: [], unknownOps: [] };
  try {
    const port = await freePort();
    const modelEnv = { ...process.env, HOME: home, QUILLET_FAKE_LLAMA: JSON.stringify(options.model || {}) };
    const model = spawn(TOOLS.model, ['--port', String(port)],
      { env: modelEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    model.stderr.resume();
    cleanups.unshift(() => { if (model.exitCode === null) { model.kill('SIGTERM'); } });
    await waitForHealth(port, model);
    app.modelPort = port; // the fake model server, whatever the settings point at

    fs.mkdirSync(path.join(home, '.corvane'), { recursive: true });
    fs.writeFileSync(path.join(home, '.corvane', 'config.json'), JSON.stringify({
      base_url: `http://127.0.0.1:${port}/v1`,
      fallback_base_url: `http://127.0.0.1:${port}/v1`,
      manage_server: false,
      onboarded: true,
      update_check: false,
      ...(options.settings || {}),
    }, null, 2));

    const outDir = path.join(home, 'shell');
    execFileSync(TOOLS.linked, [outDir, ASSETS], { env: { ...process.env, HOME: home } });
    const server = await serveShell(outDir);
    cleanups.unshift(() => new Promise((r) => server.close(r)));

    let command = [TOOLS.cli, 'session'];
    if (options.download) {
      const d = options.download;
      const served = await serveModel(d.files, d);
      cleanups.unshift(() => new Promise((r) => { served.closeAllConnections(); served.close(r); }));
      app.modelServer = served;
      const pins = modelPins(`http://127.0.0.1:${served.address().port}`, d.displayName, d.files);
      command = [TOOLS.pageSession, JSON.stringify(pins)];
    }
    // Pushes and page hooks sent before the page has loaded are dropped, as
    // the window drops them; after that they reach the page in the order the
    // session wrote them.
    let page = null;
    let ready = false;
    let chain = Promise.resolve();
    const deliver = (fn, args) => {
      if (!ready || !page) { return; }
      chain = chain.then(() => page.evaluate(fn, args)).catch(() => {});
    };
    app.hooks = [];
    const session = new Session(command, { ...process.env, HOME: home, G_DEBUG: '' }, (push) => {
      app.pushes.push(push);
      deliver(([p, e, pl]) => { if (window.__push) { window.__push(p, e, pl); } },
        [push.page, push.event, push.payload || {}]);
    }, (hook) => {
      app.hooks.push(hook);
      deliver(([n, a]) => { if (typeof window[n] === 'function') { window[n].apply(null, a); } },
        [hook.name, hook.args || []]);
    });
    app.session = session;
    cleanups.unshift(() => session.close());

    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-chromium-'));
    cleanups.push(() => fs.rmSync(profile, { recursive: true, force: true }));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: TOOLS.chromium,
      headless: !HEADED,
      slowMo: SLOWMO,
      args: CHROMIUM_ARGS,
      viewport: options.viewport || { width: 1400, height: 900 },
      colorScheme: options.colorScheme || 'light',
      reducedMotion: 'reduce',
    });
    cleanups.unshift(() => context.close());
    page = context.pages()[0] || await context.newPage();
    app.page = page;
    app.errors = [];
    page.on('pageerror', (e) => app.errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') { app.errors.push(m.text()); } });
    // The native folder chooser answers nothing in a session; a test stands in
    // for the person at the dialog with app.pickFolder(path). The bridge is
    // still asked, so a missing chooser operation fails the journey.
    const picks = [];
    app.pickFolder = (folder) => { picks.push(folder); };
    // The file chooser of a session answers what the test queued, in order
    // (null stands for a cancel); the bridge checks the chosen files itself.
    app.pickFile = (file) => { session.child.stdin.write(JSON.stringify({ pick_file: file }) + '\n'); };
    await page.exposeFunction('__quilletPost', async (text) => {
      const { op, args } = JSON.parse(text);
      app.calls.push({ op, args });
      let result;
      try {
        result = await session.call(op, args);
      } catch (e) {
        // A page asking for an operation the native side lacks is a fault
        // even where the page itself shrugs the refusal off.
        if (/^unknown operation/.test(e.message)) { app.unknownOps.push(op); }
        throw e;
      }
      if (/^\w+_choose(_\w+)?_folder$/.test(op) && result === '' && picks.length) { result = picks.shift(); }
      return JSON.stringify(result);
    });
    await page.addInitScript(BRIDGE_INIT);
    page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) { ready = false; } });
    page.on('load', () => { ready = true; });
    await page.goto(`http://127.0.0.1:${server.address().port}/shell.html`);
    await page.waitForFunction(() => window.__renameReady === true, null, { timeout: 15000 });
  } catch (e) {
    for (const c of cleanups) { try { await c(); } catch { /* already gone */ } }
    throw e;
  }
  app.close = async () => {
    for (const c of cleanups) { try { await c(); } catch { /* already gone */ } }
    if (app.unknownOps.length) {
      throw new Error(`the page called operations the native side does not offer: ${[...new Set(app.unknownOps)].join(', ')}`);
    }
  };
  app.reload = async () => {
    await app.page.reload();
    await app.page.waitForFunction(() => window.__renameReady === true, null, { timeout: 15000 });
  };
  // The rename pushes the page received, by event name.
  app.events = (event) => app.pushes.filter((p) => p.page === 'rename' && p.event === event);
  return app;
}

// A folder of small real files whose content the fake model names.
function makeFolder(root, name, files) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, { recursive: true });
  for (const [file, content] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, file), content);
  }
  return dir;
}

module.exports = { startApp, makeFolder, pngBytes, TOOLS, ASSETS };
