// The "Model" section of Settings: what a new user's computer has for each of
// the three real set-ups (llama-server here, Ollama here, a server elsewhere),
// said the way it is, with the one action each line needs — in light and
// dark, with nothing for axe to find.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startApp, TOOLS } = require('./harness');
const { analyseAndRename, axeViolations } = require('./helpers');

const NOWHERE = 'http://127.0.0.1:9/v1';

function portOf(app) {
  const config = JSON.parse(fs.readFileSync(path.join(app.home, '.corvane', 'config.json'), 'utf8'));
  return new URL(config.base_url).port;
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function showModel(page) {
  await page.evaluate(() => window.__shellShow('settings'));
  await page.waitForFunction(() => {
    const t = document.getElementById('modelUsing').textContent;
    return t && t !== 'Looking at this computer…';
  }, null, { timeout: 20000 });
}

const badges = (page) => page.$$eval('#modelCard .st-badge', (b) => b.map((x) => x.textContent));

const STATES = [
  { name: 'nothing at all',
    settings: { base_url: NOWHERE, fallback_base_url: NOWHERE, llama_server_path: '/nowhere/llama-server' },
    using: /^Nothing is set up yet: Quillet needs llama-server with its model, Ollama, or a server on another computer\.$/,
    badges: ['Not found', 'Not answering', 'Not set', 'Not downloaded'],
    also: async (page) => {
      assert.match(await page.textContent('#mlProgramText'), /^llama-server comes with llama\.cpp/);
      assert.equal(await page.isVisible('#mlFilesNeed'), true, 'the download says llama-server is needed too');
    } },
  { name: 'llama-server found without a model',
    settings: () => ({ base_url: NOWHERE, fallback_base_url: NOWHERE, llama_server_path: TOOLS.model }),
    using: /^llama-server is here, but it has no model yet/,
    badges: ['Found', 'Not answering', 'Not set', 'Not downloaded'],
    also: async (page) => {
      assert.match(await page.textContent('#mlProgramText'), /^llama-server 9999 \(fake\) at /);
      assert.equal(await page.isVisible('#mlFilesNeed'), false);
    } },
  { name: 'the model present',
    settings: (home) => {
      fs.writeFileSync(path.join(home, 'own.gguf'), 'weights');
      return { base_url: NOWHERE, fallback_base_url: NOWHERE, llama_server_path: TOOLS.model,
        model_gguf: path.join(home, 'own.gguf'), manage_server: true };
    },
    using: /^Quillet starts llama-server with the model files when its window opens\.$/,
    badges: ['Found', 'Not answering', 'Not set', 'Your own files'],
    also: async (page, home) => {
      assert.equal(await page.textContent('#modelStatus'), `In use: your own model files, own.gguf (no vision projector), in ${home}.`);
      assert.doesNotMatch(await page.textContent('#modelCard'), /Advanced/);
    } },
  { name: 'Ollama with a vision model',
    model: { ollama_models: [{ name: 'llama3:8b', vision: false }, { name: 'llava:7b', vision: true }] },
    settings: { base_url: NOWHERE, fallback_model: 'llava:7b', llama_server_path: '/nowhere/llama-server' },
    using: /^Quillet uses Ollama with llava:7b, because no server answers at /,
    badges: ['Not found', 'Answering', 'Not set', 'Not downloaded'],
    also: async (page) => {
      assert.deepEqual(await page.$$eval('#ollamaModel option', (o) => o.map((x) => x.textContent)),
        ['llava:7b'], 'only the models that read images are offered');
      assert.equal(await page.inputValue('#ollamaModel'), 'llava:7b');
    } },
  { name: 'Ollama without a vision model',
    model: { ollama_models: [{ name: 'llama3:8b', vision: false }] },
    settings: { base_url: NOWHERE, fallback_model: 'llama3:8b', llama_server_path: '/nowhere/llama-server' },
    using: /^Ollama answers, but llama3:8b is not one of its models that take images — choose one that does under Ollama\.$/,
    badges: ['Not found', 'No model for images', 'Not set', 'Not downloaded'] },
  { name: 'a server elsewhere with a wrong key',
    model: { api_key: 'right-key' },
    settings: { fallback_base_url: NOWHERE, llama_server_path: '/nowhere/llama-server' },
    before: async (app) => {
      await app.session.call('settings_set_remote', [`http://0.0.0.0:${portOf(app)}/v1`, 'qwen3-vl', 'wrong-key']);
    },
    using: /^Quillet uses the server at http:\/\/0\.0\.0\.0:\d+\/v1, because it answers — but it refuses the API key\.$/,
    badges: ['Not found', 'Not answering', 'Key refused', 'Not downloaded'],
    also: async (page) => {
      assert.equal(await page.inputValue('#remoteKey'), '', 'the saved key is never shown');
      assert.match(await page.getAttribute('#remoteKey', 'placeholder'), /A key is saved/);
      assert.equal(await page.isVisible('#mlRemoteClear'), false, 'the any-address stays on this computer');
      await page.click('#testConn');
      await page.waitForSelector('#testSteps li');
      assert.match(await page.textContent('#testSteps li'), /^Failed: Server · \d+ ms — The model server refused the API key — check it in Settings$/);
      assert.match(await page.textContent('#testMsg'), /^Not ready yet — see the failed step\. Nothing was saved\.$/);
    } },
  { name: 'a server elsewhere over plain http, with a key',
    settings: { fallback_base_url: NOWHERE, llama_server_path: '/nowhere/llama-server' },
    before: async (app) => {
      await app.session.call('settings_set_remote', ['http://192.0.2.10:8080/v1', 'qwen3-vl', 'a-key']);
    },
    using: /^Nothing is set up yet/,
    badges: ['Not found', 'Not answering', 'Not answering', 'Not downloaded'],
    also: async (page) => {
      assert.equal(await page.textContent('#mlRemoteClear'), 'Your API key goes to 192.0.2.10 unencrypted (http://), so others on your network could read it. Use an https:// address if the server offers one.');
      assert.equal(await page.isVisible('#mlRemoteClear'), true);
    } },
  { name: 'a server still loading',
    loading: true,
    settings: { fallback_base_url: NOWHERE, llama_server_path: '/nowhere/llama-server' },
    using: /^Quillet uses the model server on this computer at http:\/\/127\.0\.0\.1:\d+\/v1, because it answers — it is loading its model\.$/,
    badges: ['Not found', 'Not answering', 'In use — loading', 'Not downloaded'],
    also: async (page) => {
      await page.click('#testConn');
      await page.waitForSelector('#testSteps li');
      assert.match(await page.textContent('#testSteps li'), /^Failed: Server · \d+ ms — The model server is still loading its model/);
    } },
];

for (const scheme of ['light', 'dark']) {
  for (const state of STATES) {
    test(`Model set-up: ${state.name}, ${scheme}`, { timeout: 60000 }, async (t) => {
      const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-model-'));
      t.after(() => fs.rmSync(home, { recursive: true, force: true }));
      const settings = typeof state.settings === 'function' ? state.settings(home) : state.settings;
      const app = await startApp({ colorScheme: scheme, model: state.model || {}, settings });
      let loader = null;
      try {
        const { page } = app;
        if (state.loading) {
          const port = await freePort();
          loader = spawn(TOOLS.model, ['--port', String(port)],
            { env: { ...process.env, QUILLET_FAKE_LLAMA: JSON.stringify({ load_seconds: 600 }) }, stdio: 'ignore' });
          await new Promise((r) => setTimeout(r, 500));
          // A local address: Quillet may still start its own server there.
          await app.session.call('settings_set_remote', [`http://127.0.0.1:${port}/v1`, 'qwen3-vl', '']);
        }
        if (state.before) { await state.before(app); }
        await showModel(page);
        assert.match(await page.textContent('#modelUsing'), state.using);
        assert.deepEqual(await badges(page), state.badges);
        if (state.also) { await state.also(page, home); }
        assert.deepEqual(await axeViolations(page), [], 'axe finds nothing');
      } finally {
        if (loader) { loader.kill('SIGTERM'); }
        await app.close();
      }
    });
  }
}

// From a clean home where only Ollama answers: the section says so, the user
// picks the model that takes images, analyses a folder and renames — with no
// file edited by hand.
test('Model set-up: from Ollama to the first renamed file', { timeout: 90000 }, async (t) => {
  const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-journey-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const folder = path.join(home, 'Scans');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'scan1.txt'), 'Garden invoice for March from Green Leaf Supplies');
  const app = await startApp({
    model: { ollama_models: [{ name: 'llama3:8b', vision: false }, { name: 'qwen2.5vl:3b', vision: true }] },
    settings: { base_url: NOWHERE, fallback_model: 'llama3:8b', llama_server_path: '/nowhere/llama-server' },
  });
  try {
    const { page } = app;
    await showModel(page);
    assert.match(await page.textContent('#modelUsing'), /^Ollama answers, but llama3:8b is not one of its models that take images/);
    await page.selectOption('#ollamaModel', 'qwen2.5vl:3b');
    await page.click('#ollamaUse');
    await page.waitForFunction(() => /^Quillet uses Ollama with qwen2\.5vl:3b/.test(document.getElementById('modelUsing').textContent));
    const config = JSON.parse(fs.readFileSync(path.join(app.home, '.corvane', 'config.json'), 'utf8'));
    assert.equal(config.fallback_model, 'qwen2.5vl:3b');

    await page.evaluate(() => window.__shellShow('rename'));
    await analyseAndRename(page, folder, 1);
    const names = fs.readdirSync(folder);
    assert.equal(names.length, 1);
    assert.notEqual(names[0], 'scan1.txt', 'the file was renamed');
    assert.match(names[0], /garden/i);
  } finally {
    await app.close();
  }
});

const BARE = { base_url: NOWHERE, fallback_base_url: NOWHERE, llama_server_path: TOOLS.model };
const configOf = (app) => JSON.parse(fs.readFileSync(path.join(app.home, '.corvane', 'config.json'), 'utf8'));

// Model files the user already has: two file choosers, each file checked
// before it is saved, and the card says which files are in use and where.
for (const scheme of ['light', 'dark']) {
  test(`Model set-up: model files I already have, ${scheme}`, { timeout: 60000 }, async () => {
    const app = await startApp({ colorScheme: scheme, settings: BARE });
    try {
      const { page } = app;
      const dir = path.join(app.home, 'Downloads');
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'Qwen3VL-4B.gguf'), 'GGUF\x03weights');
      fs.writeFileSync(path.join(dir, 'mmproj-Qwen3VL-4B.gguf'), 'GGUF\x03proj');
      fs.writeFileSync(path.join(dir, 'notes.gguf'), 'a text file');
      await showModel(page);
      assert.equal(await page.isVisible('#ownFiles'), true);
      assert.equal(await page.textContent('#ownFiles'), 'Use model files I already have…');

      app.pickFile(path.join(dir, 'notes.gguf'));
      await page.click('#ownFiles');
      await page.waitForFunction(() => /is not a GGUF file/.test(document.getElementById('modelMsg').textContent));
      assert.ok(!configOf(app).model_gguf, 'a refused file is not saved');

      app.pickFile(path.join(dir, 'Qwen3VL-4B.gguf'));
      app.pickFile(path.join(dir, 'mmproj-Qwen3VL-4B.gguf'));
      await page.click('#ownFiles');
      await page.waitForFunction(() => /^Quillet now uses/.test(document.getElementById('modelMsg').textContent));
      assert.equal(await page.textContent('#modelMsg'), `Quillet now uses Qwen3VL-4B.gguf with mmproj-Qwen3VL-4B.gguf, in ${dir}.`);
      await page.waitForFunction(() => /^In use: your own model files/.test(document.getElementById('modelStatus').textContent));
      assert.equal(await page.textContent('#modelStatus'), `In use: your own model files, Qwen3VL-4B.gguf with mmproj-Qwen3VL-4B.gguf, in ${dir}.`);
      assert.equal(await page.textContent('#mlFilesBadge'), 'Your own files');
      assert.equal(await page.isHidden('#dlBtn'), true, 'nothing to download');
      assert.equal(configOf(app).model_gguf, path.join(dir, 'Qwen3VL-4B.gguf'));
      assert.equal(configOf(app).mmproj_gguf, path.join(dir, 'mmproj-Qwen3VL-4B.gguf'));
      assert.deepEqual(await axeViolations(page), [], 'axe finds nothing');
    } finally {
      await app.close();
    }
  });
}

// Offline the download fails; the card then points at the files one may have.
test('Model set-up: a failed download offers the files already here', { timeout: 60000 }, async () => {
  const bytes = (n) => Buffer.alloc(n, 7);
  const app = await startApp({ settings: BARE, download: { displayName: 'Tiny VL (Test)', files: [
    { filename: 'tiny.gguf', repo: 'org/tiny', revision: 'abc', bytes: bytes(1000) },
    { filename: 'tiny-proj.gguf', repo: 'org/tiny', revision: 'abc', bytes: bytes(500) }] } });
  try {
    const { page } = app;
    // The hub stops answering, as it does without a network.
    await new Promise((r) => { app.modelServer.closeAllConnections(); app.modelServer.close(r); });
    await showModel(page);
    await page.click('#dlBtn');
    await page.waitForFunction(() => /^Download failed: /.test(document.getElementById('dlText').textContent), null, { timeout: 30000 });
    assert.match(await page.textContent('#dlText'), /if you have the model files already, choose them with “Use model files I already have…”\.$/);
    assert.equal(await page.isVisible('#ownFiles'), true);
    assert.equal(await page.isVisible('#dlBtn'), true, 'the download may be tried again');
  } finally {
    await app.close();
  }
});

// "A server on another computer": Test connection tries what is typed and
// saves nothing; "Use this server" saves it, and the card says it is in use.
for (const scheme of ['light', 'dark']) {
  test(`Model set-up: testing a server before using it, ${scheme}`, { timeout: 60000 }, async () => {
    const app = await startApp({ colorScheme: scheme, model: { api_key: 'right-key' }, settings: BARE });
    try {
      const { page } = app;
      const address = `http://0.0.0.0:${app.modelPort}/v1`;
      await showModel(page);
      assert.equal(await page.textContent('#mlRemoteBadge'), 'Not set');

      await page.click('#testConn');
      assert.equal(await page.textContent('#testMsg'), 'Type the address of the server to test it.');
      assert.equal(await page.$$eval('#testSteps li', (l) => l.length), 0, 'nothing else is tested instead');

      await page.fill('#remoteAddress', address);
      await page.fill('#remoteModel', 'qwen3-vl');
      await page.fill('#remoteKey', 'wrong-key');
      await page.click('#testConn');
      await page.waitForFunction(() => /^Not ready yet/.test(document.getElementById('testMsg').textContent));
      assert.match(await page.textContent('#testSteps li'), /^Failed: Server · \d+ ms — The model server refused the API key/);
      assert.equal(configOf(app).base_url, NOWHERE, 'a test saves nothing');
      assert.equal(await page.inputValue('#remoteAddress'), address, 'the typed fields stay');
      assert.equal(await page.inputValue('#remoteKey'), 'wrong-key');

      await page.fill('#remoteKey', 'right-key');
      await page.click('#testConn');
      await page.waitForFunction(() => /^Ready: /.test(document.getElementById('testMsg').textContent), null, { timeout: 20000 });
      assert.equal(configOf(app).base_url, NOWHERE, 'still nothing saved');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'testConn', 'the focus stays on the button');

      await page.click('#remoteUse');
      await page.waitForFunction(() => document.getElementById('mlRemoteBadge').textContent === 'In use');
      assert.equal(configOf(app).base_url, address);
      assert.equal(configOf(app).api_key, 'right-key');
      assert.equal(await page.textContent('#mlRemoteText'), `Saved: ${address} with the model qwen3-vl, with an API key.`);
      assert.match(await page.textContent('#modelUsing'), /^Quillet uses the server at http:\/\/0\.0\.0\.0:\d+\/v1, because it answers\.$/);
      assert.deepEqual(await axeViolations(page), [], 'axe finds nothing');
    } finally {
      await app.close();
    }
  });
}

async function waitForHealth(port) {
  for (;;) {
    const ok = await new Promise((resolve) => {
      const req = require('node:http').get({ host: '127.0.0.1', port, path: '/health' },
        (res) => { res.resume(); resolve(res.statusCode === 200); });
      req.on('error', () => resolve(false));
    });
    if (ok) { return; }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The welcome of a first start says what the model server is doing, and
// follows it: a server that finishes loading while the welcome is open is
// no longer said to be loading.
test('Model set-up: the welcome follows a server that finishes loading', { timeout: 60000 }, async () => {
  const port = await freePort();
  const loader = spawn(TOOLS.model, ['--port', String(port)],
    { env: { ...process.env, QUILLET_FAKE_LLAMA: JSON.stringify({ load_seconds: 4 }) }, stdio: 'ignore' });
  const app = await startApp({ settings: { onboarded: false, base_url: `http://127.0.0.1:${port}/v1`,
    fallback_base_url: NOWHERE, llama_server_path: '/nowhere/llama-server' } });
  try {
    const { page } = app;
    const state = await app.session.call('settings_onboarding_state');
    await page.evaluate((s) => window.__showOnboarding(s), state);
    const welcome = () => page.evaluate(() => (document.querySelector('.panel pre') || {}).textContent || '');
    await page.waitForFunction(() => /it is loading its model\.$/.test((document.querySelector('.panel pre') || {}).textContent || ''),
      null, { timeout: 20000 });
    // Once the server has loaded, the session's status push says so.
    await waitForHealth(port);
    await page.evaluate(() => window.__status({ state: 'ok', text: '\u25cf Ready' }));
    await page.waitForFunction(() => /, because it answers\.$/.test((document.querySelector('.panel pre') || {}).textContent || ''),
      null, { timeout: 20000 });
    assert.match(await welcome(), /^Quillet reads your files/);
    assert.deepEqual(await axeViolations(page), [], 'axe finds nothing');
  } finally {
    loader.kill('SIGTERM');
    await app.close();
  }
});
