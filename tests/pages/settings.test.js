// Settings journeys, as far as the Settings bridge goes today.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp } = require('./harness');
const { offers } = require('./helpers');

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

test('Settings: a changed quality is kept after saving and reloading', { timeout: 60000 }, async (t) => {
  const app = await startApp();
  try {
    const { page } = app;
    // Probing saves the defaults into this test's own temporary HOME only.
    if (!(await offers(app, 'settings_save', [{ quality: 'balanced' }]))) {
      t.skip('the Settings bridge does not offer settings_save yet');
      return;
    }
    if (!(await page.$('#settingsSaveBtn'))) {
      t.skip('the Settings page has no Save control yet');
      return;
    }
    await page.evaluate(() => window.__shellShow('settings'));
    await page.waitForFunction(() => document.querySelector('#qualityBox').options.length === 3);
    await page.selectOption('#qualityBox', 'best');
    await page.click('#settingsSaveBtn');
    await page.waitForFunction(() => /Saved/.test(document.body.textContent));
    await app.reload();
    await page.evaluate(() => window.__shellShow('settings'));
    await page.waitForFunction(() => document.querySelector('#qualityBox').value === 'best');
    assert.equal(savedConfig(app).quality, 'best');
  } finally {
    await app.close();
  }
});
