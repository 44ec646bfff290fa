// Settings journeys: saving choices, the rename rules editor, and the AI
// model's one-time download from the welcome panel and the model card.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, TOOLS } = require('./harness');
const { axeViolations } = require('./helpers');

function savedConfig(app) {
  return JSON.parse(fs.readFileSync(path.join(app.home, '.corvane', 'config.json'), 'utf8'));
}

// The save is a bridge call the page does not wait for: poll the file.
async function configSays(app, key, value, ms = 5000) {
  const until = Date.now() + ms;
  while (savedConfig(app)[key] !== value) {
    if (Date.now() > until) { assert.fail(`config.json ${key} is ${savedConfig(app)[key]}, expected ${value}`); }
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('Settings: the list density is saved when toggled', { timeout: 60000 }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    await page.click('#densityBtn');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('compact')), true);
    await configSays(app, 'compact_list', true);
    await page.click('#densityBtn');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('compact')), false);
    await configSays(app, 'compact_list', false);
  } finally {
    await app.close();
  }
});

test('Settings: a changed quality and rename rules are kept after saving and reloading', { timeout: 60000 }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    await page.click('.side-btn[data-page="settings"]');
    await page.waitForFunction(() => document.querySelector('#qualityBox').options.length === 3);
    assert.deepEqual(await page.$$eval('#qualityBox option', (o) => o.map((x) => [x.value, x.textContent])),
      [['fast', 'Fast'], ['balanced', 'Balanced  (recommended)'], ['best', 'Best']]);
    await page.selectOption('#qualityBox', 'best');
    assert.equal(await page.textContent('#qualityTip'), 'Maximum detail — for dense scans and fine print');
    assert.equal(await page.textContent('#saveMsg'), 'Unsaved changes.');

    // Three rules: one to keep as typed, one that changes every name, and a
    // prepend without text, which the bridge drops.
    assert.equal(await page.textContent('#ruleList'), 'No rules.');
    const rule = (n, part) => `#ruleList [aria-label="Rule ${n}: ${part}"]`;
    await page.click('#addRule');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Rule 1: name contains');
    await page.keyboard.type('walmart');
    await page.fill(rule(1, 'text'), 'GROCERY-');
    await page.click('#addRule');
    await page.selectOption(rule(2, 'action'), 'upper');
    assert.equal(await page.isHidden(rule(2, 'text')), true, 'upper case needs no text');
    await page.click('#addRule');
    await page.selectOption(rule(3, 'action'), 'append');

    await page.click('#settingsSaveBtn');
    await page.waitForFunction(() => document.getElementById('saveMsg').textContent === '✓  Saved — applies to the next analysis.');
    const expected = [{ contains: 'walmart', action: 'prepend', value: 'GROCERY-' }, { contains: '', action: 'upper', value: '' }];
    assert.equal(savedConfig(app).quality, 'best');
    assert.deepEqual(savedConfig(app).name_rules, expected);

    await app.reload();
    await page.evaluate(() => window.__shellShow('settings'));
    await page.waitForFunction(() => document.querySelector('#qualityBox').value === 'best');
    await page.waitForSelector(rule(2, 'action'));
    assert.equal(await page.$(rule(3, 'action')), null, 'the empty prepend was not kept');
    const shown = await page.$$eval('#ruleList .st-rule', (rows) => rows.map((r) => ({
      contains: r.querySelector('input').value, action: r.querySelector('select').value,
      value: r.querySelectorAll('input')[1].value })));
    assert.deepEqual(shown, expected);
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
});

test('Settings: the never-analyse patterns start with the private names and are saved as edited', { timeout: 60000 }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    await page.click('.side-btn[data-page="settings"]');
    await page.waitForFunction(() => document.getElementById('neverAnalyse').value !== '');
    const shown = (await page.inputValue('#neverAnalyse')).split('\n');
    for (const name of ['*.kdbx', 'id_rsa*', 'wallet.dat']) {
      assert.ok(shown.includes(name), `${name} is among the defaults`);
    }
    assert.match(await page.textContent('#neverAnalyseHint'), /never read, sent to a model/);
    await page.fill('#neverAnalyse', '*passport*\n\n  ~/Private/**  \n*passport*');
    assert.equal(await page.textContent('#saveMsg'), 'Unsaved changes.');
    await page.click('#settingsSaveBtn');
    await page.waitForFunction(() => document.getElementById('saveMsg').textContent === '✓  Saved — applies to the next analysis.');
    assert.deepEqual(savedConfig(app).never_analyse, ['*passport*', '~/Private/**']);
    await page.waitForFunction(() => document.getElementById('neverAnalyse').value === '*passport*\n~/Private/**');
    assert.equal(await page.inputValue('#neverAnalyse'), '*passport*\n~/Private/**', 'the page shows what was kept');
    // A folder pattern that could never match is refused with how to write it.
    await page.fill('#neverAnalyse', '*passport*\nPrivate/**');
    await page.click('#settingsSaveBtn');
    await page.waitForFunction(() => document.getElementById('saveMsg').textContent.startsWith('Not saved'));
    assert.equal(await page.textContent('#saveMsg'),
      'Not saved: \u201cPrivate/**\u201d names a folder but starts with neither / nor ~/ \u2014 write it as ~/Private/** or /full/path/**');
    assert.deepEqual(savedConfig(app).never_analyse, ['*passport*', '~/Private/**'], 'nothing was saved');
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
});

// A small model (two files, 3 MB in all) served from loopback, slowly enough
// that the progress can be watched.
function tinyModel() {
  const bytes = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 131 + seed) % 251));
  return { displayName: 'Tiny VL (Test)', files: [
    { filename: 'tiny.gguf', repo: 'org/tiny', revision: 'abc', bytes: bytes(2500000, 7) },
    { filename: 'tiny-proj.gguf', repo: 'org/tiny', revision: 'abc', bytes: bytes(500000, 11) },
  ] };
}

// The download events the page received.
const downloadEvents = (app) => app.pushes.filter((p) => p.page === 'settings' && p.event === 'download').map((p) => p.payload);

test('Welcome: the first-run panel downloads the AI model, with progress up to completion', { timeout: 120000 }, async () => {
  // A computer with llama-server and nothing running yet: the model is what is missing.
  const app = await startApp({ settings: { onboarded: false, llama_server_path: TOOLS.model,
    base_url: 'http://127.0.0.1:9/v1', fallback_base_url: 'http://127.0.0.1:9/v1' }, download: tinyModel() });
  try {
    const { page } = app;
    // What the window does once the page has loaded.
    const state = await app.session.call('settings_onboarding_state');
    assert.equal(state.needed, true);
    await page.evaluate((s) => window.__showOnboarding(s), state);
    const panel = '.overlay .panel[role=dialog][aria-labelledby^="panelTitle"]';
    await page.waitForSelector(panel);
    assert.equal(await page.textContent(`${panel} h2`), 'Welcome to Quillet');
    const said = await page.textContent(`${panel} pre`);
    assert.match(said, /A model server program \(llama-server\): found, 9999 \(fake\)/);
    assert.match(said, /Ollama: not answering/);
    assert.match(said, /The model files: not downloaded \(0\.0 GB\)/);
    assert.match(said, /llama-server is here, but it has no model yet/);
    assert.deepEqual(await page.$$eval(`${panel} button`, (b) => b.map((x) => x.textContent)), ['Download the model (0.0 GB)', 'Later']);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Download the model (0.0 GB)');

    // The download starts from the panel and shows on the model card.
    await page.evaluate(() => {
      window.__said = { dlText: [], dlSay: [] };
      for (const id of ['dlText', 'dlSay']) {
        new MutationObserver(() => window.__said[id].push(document.getElementById(id).textContent))
          .observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      }
    });
    await page.keyboard.press('Enter');
    assert.equal(await page.$(panel), null);
    assert.equal(await page.evaluate(() => window.__activeView), 'settings');
    await page.waitForSelector('#dlBox:not([hidden])');
    assert.equal(await page.isVisible('#dlCancel'), true);
    // The bar moves: it is seen between the ends before it reaches 100.
    await page.waitForFunction(() => { const v = document.getElementById('dlBar').value; return v > 0 && v < 100; });
    await page.waitForFunction(() => document.getElementById('modelStatus').textContent === '✓  Tiny VL (Test) installed.',
      null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => document.getElementById('dlBar').value), 100);
    assert.equal(await page.textContent('#dlText'), '✓  Tiny VL (Test) installed.');
    assert.equal(await page.textContent('#modelStatus'), '✓  Tiny VL (Test) installed.');
    assert.equal(await page.isHidden('#dlCancel'), true);
    assert.equal(await page.isHidden('#dlBtn'), true, 'nothing left to download');
    // Announced at every tenth (or ten seconds) and at the end, not at every percent.
    const heard = await page.evaluate(() => window.__said);
    assert.equal(await page.getAttribute('#dlText', 'aria-live'), null, 'the line itself is not live');
    assert.equal(heard.dlSay.at(-1), '✓  Tiny VL (Test) installed.');
    const tenths = heard.dlSay.slice(0, -1).map((t) => Math.floor(Number((/(\d+)%/.exec(t) || [0, -10])[1]) / 10));
    assert.equal(new Set(tenths).size, tenths.length, `one announcement per tenth: ${heard.dlSay.join(' | ')}`);
    assert.ok(heard.dlSay.length <= 12 && heard.dlSay.length < heard.dlText.length, `${heard.dlSay.length} of ${heard.dlText.length}`);

    const events = downloadEvents(app);
    const percents = events.filter((e) => !e.done).map((e) => e.percent);
    assert.ok(percents.length >= 3, `progress pushes: ${percents}`);
    assert.deepEqual([...percents].sort((a, b) => a - b), percents, 'the percentage never goes back');
    assert.match(events[0].text, /^Downloading… \d+%  \(0\.00 \/ 0\.00 GB\)$/);
    assert.equal(events.at(-1).done, true);
    assert.equal(savedConfig(app).onboarded, true, 'the panel is not shown again');
    const models = path.join(app.home, '.corvane', 'models');
    assert.deepEqual(fs.readdirSync(models).filter((n) => n.endsWith('.gguf')).sort(), ['tiny-proj.gguf', 'tiny.gguf']);
    assert.ok(app.modelServer.requests.length >= 2, 'the files came from the loopback server');
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
});

// The welcome says that Quillet checks for updates and lets the user turn it
// off before the first check.
for (const scheme of ['light', 'dark']) {
  test(`Welcome: the update check is said and can be turned off first, ${scheme}`, { timeout: 60000 }, async () => {
    const app = await startApp({ colorScheme: scheme, settings: { onboarded: false, update_check: true,
      base_url: 'http://127.0.0.1:9/v1', fallback_base_url: 'http://127.0.0.1:9/v1' } });
    try {
      const { page } = app;
      const state = await app.session.call('settings_onboarding_state');
      await page.evaluate((s) => window.__showOnboarding(s), state);
      await page.waitForSelector('#welcomeUpdates');
      assert.equal(await page.isChecked('#welcomeUpdates'), true);
      assert.match(await page.textContent('#welcomeUpdatesNote'), /^To check, Quillet asks \S+ for the newest version number\. Nothing of your files leaves this computer\.$/);
      assert.deepEqual(await axeViolations(page), [], 'axe finds nothing');
      await page.uncheck('#welcomeUpdates');
      await page.getByRole('button', { name: 'Later' }).click();
      await configSays(app, 'onboarded', true);
      assert.equal(savedConfig(app).update_check, false);
      await page.evaluate(() => window.__shellShow('settings'));
      await page.waitForFunction(() => /Nothing of your files leaves this computer\.$/.test(document.getElementById('stIntro').textContent));
    } finally {
      await app.close();
    }
  });
}

test('Settings: a model download can be cancelled and offered again', { timeout: 120000 }, async () => {
  const model = tinyModel();
  const app = await startApp({ download: { ...model, chunk: 16 * 1024, delayMs: 40 } });
  try {
    const { page } = app;
    await page.click('.side-btn[data-page="settings"]');
    await page.waitForFunction(() => /^Not installed — Tiny VL/.test(document.getElementById('modelStatus').textContent));
    await page.click('#dlBtn');
    await page.waitForFunction(() => document.getElementById('dlBar').value > 0);
    await page.click('#dlCancel');
    await page.waitForFunction(() => document.getElementById('dlText').textContent === 'Download cancelled.');
    assert.equal(await page.isHidden('#dlCancel'), true);
    assert.equal(await page.isVisible('#dlBtn'), true, 'the download is offered again');
    assert.match(await page.textContent('#modelStatus'), /^Not installed — Tiny VL \(Test\)/);
    const models = path.join(app.home, '.corvane', 'models');
    assert.deepEqual(fs.readdirSync(models).filter((n) => n.endsWith('.gguf')), [], 'nothing installed');
    assert.equal(downloadEvents(app).at(-1).cancelled, true);
  } finally {
    await app.close();
  }
});
