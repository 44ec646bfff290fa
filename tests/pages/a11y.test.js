// Every page and panel, in light and dark, at the smallest and a large window
// size: axe-core finds no problem of any impact, text contrast included.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, makeFolder } = require('./harness');
const { analyseAndRename } = require('./helpers');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const PAGES = ['rename', 'search', 'history', 'settings'];
const SIZES = [{ width: 860, height: 580 }, { width: 1400, height: 900 }];

// A review list with every kind of row, so the rows are checked too.
const ROWS = [
  { id: 'r1', ok: true, path: '/tmp/a/scan1.pdf', oldName: 'scan1.pdf', icon: '', isImage: false, chipLabel: 'filing',
    chipColor: '#7c5cff', cached: true, stem: 'Acme_Invoice_March', ext: '.pdf', proposed: 'Acme_Invoice_March.pdf',
    review: ['sender: “Acme” does not appear in the file'], look: true, confidence: 42, sortKey: 'scan\u0001011',
    rationale: { read: 'Read the document', checked: true, fields: [{ k: 'sender', v: 'Acme', grounded: false, why: '“Acme” does not appear in the file', confidence: 42 },
      { k: 'date', v: '2024-03-15', grounded: true }], snippet: 'Invoice Acme' },
    learned: [{ from: 'Acme', to: 'ACME' }], ruled: [{ contains: '', action: 'prepend', value: 'X' }], tags: { sender: 'Acme' }, raw_output: '2024 | Acme' },
  { id: 'r2', ok: true, path: '/tmp/a/scan2.pdf', oldName: 'scan2.pdf', icon: '', isImage: false, chipLabel: 'filing',
    chipColor: '#7c5cff', cached: false, stem: 'Acme_Invoice_March', ext: '.pdf', proposed: 'Acme_Invoice_March.pdf',
    review: [], rationale: { read: 'Read the document', fields: [], snippet: '' }, learned: [], ruled: [], tags: {}, raw_output: '' },
  { id: 'r3', ok: false, path: '/tmp/a/broken.jpg', oldName: 'broken.jpg', icon: '', isImage: true, chipLabel: '', chipColor: '#6b7280',
    cached: false, stem: '', ext: '', proposed: '', errorHead: 'Couldn’t read this file', errorDetail: 'The file may be corrupt or an unsupported format.', errorRaw: 'cannot identify image' },
];

// Search results of every kind, as the Search bridge pushes them.
const MATCHES = [
  { path: '/tmp/a/receipt.pdf', name: 'receipt.pdf', where: '/tmp/a', kind: 'text', icon: '', snippet: '…Hardware Store Miller, 3 hinges…',
    reason: 'The AI judged this relevant', size: 48213, mtime: 1710000000, people: '' },
  { path: '/tmp/a/beach.jpg', name: 'beach.jpg', where: '/tmp/a', kind: 'image', icon: '', snippet: 'beach sunset | no people, outdoor',
    reason: 'Close semantic match', size: 2048000, mtime: 1710000000, people: 'no_people', score: 87 },
];

// A real batch of two renames in place, so History has a row to show.
async function renameBatch(app, root) {
  const folder = makeFolder(root, 'Letters', { 'a.txt': 'Gas bill, March 2024.', 'b.txt': 'Parking permit renewal 2025.' });
  const { page } = app;
  await analyseAndRename(page, folder, 2);
  await page.click('#clearBtn');
}

for (const size of SIZES) {
  for (const scheme of ['light', 'dark']) {
    test(`axe: every page, ${scheme}, ${size.width}×${size.height}`, { timeout: 120000 }, async () => {
      const app = await startApp({ viewport: size, colorScheme: scheme });
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
      try {
        const { page } = app;
        await renameBatch(app, root);
        await page.evaluate((rows) => {
          rows.forEach((row) => window.__push('rename', 'card', { row }));
          window.__push('rename', 'progress', { i: 3, n: 9, name: 'scan3.pdf', errors: 1 });
          document.getElementById('progressBox').hidden = false;
        }, ROWS);
        await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 3);
        await page.addScriptTag({ content: AXE });
        const report = [];
        const check = async (what) => {
          const found = await page.evaluate(async () => {
            const r = await window.axe.run(document, { resultTypes: ['violations'] });
            return r.violations
              .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((x) => x.target.join(' ')).join(' | ')}`);
          });
          found.forEach((f) => report.push(`${what}: ${f}`));
        };
        for (const name of PAGES) {
          await page.evaluate((n) => window.__shellShow(n), name);
          await check(name);
        }
        // The Rename page's panels: why this name, and the confirmation.
        await page.evaluate(() => window.__shellShow('rename'));
        await page.click('.rcard[data-id="r1"] button[aria-label^="Why this name"]');
        await page.waitForSelector('#detailPanel:not([hidden])');
        await check('why this name');
        await page.keyboard.press('Escape');
        await page.click('#applyBtn');
        await page.waitForSelector('#confirmBox:not([hidden])');
        await check('confirmation');
        await page.keyboard.press('Escape');

        // The review by what needs a look: the filter pressed, ordered by
        // confidence, two cards chosen, and the tags destination.
        await page.click('#lookBtn');
        await page.selectOption('#orderBox', 'confidence');
        await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 1);
        await check('needs a look');
        await page.click('#lookBtn');
        await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 3);
        await page.click('.rcard[data-id="r1"] .old');
        await page.click('.rcard[data-id="r2"] .old', { modifiers: ['Control'] });
        await page.waitForSelector('.rcard.is-chosen[data-id="r2"]');
        await page.selectOption('#destBox', 'tags:');
        await check('chosen cards, tags destination');
        await page.keyboard.press('Escape');
        await page.selectOption('#destBox', '');
        await page.selectOption('#orderBox', 'name');

        // Search: results, the toolbar and a row's open menu.
        await page.evaluate((results) => {
          window.__shellShow('search');
          window.__push('search', 'match', { results });
          window.__push('search', 'results', { streamed: true, count: results.length, message: '', mode: 'AI judge',
            hint: { state: 'ready', text: 'Ready — the AI has already read this folder, so searches here are much faster.' }, folders: [] });
        }, MATCHES);
        await page.waitForFunction(() => document.querySelectorAll('#results .sr-row').length === 2);
        await page.click('#results .sr-row .sr-more');
        await page.waitForSelector('#srMenu:not([hidden])');
        await check('search results and row menu');
        await page.keyboard.press('Escape');

        // History: the batch, opened to its files.
        await page.evaluate(() => window.__shellShow('history'));
        await page.waitForSelector('#histList .hist-row');
        await page.click('#histList .hs-toggle');
        await page.waitForSelector('.hs-renames tbody tr');
        await check('history batch');

        // Settings: rename rules being edited and a download under way.
        await page.evaluate(() => window.__shellShow('settings'));
        await page.click('#addRule');
        await page.click('#addRule');
        await page.selectOption('#ruleList [aria-label="Rule 2: action"]', 'upper');
        await page.evaluate(() => window.__push('settings', 'download', { percent: 40, text: 'Downloading… 40%  (1.33 / 3.33 GB)' }));
        await page.waitForSelector('#dlBox:not([hidden])');
        await check('settings rules and download');

        // The welcome panel of the first run.
        await page.evaluate(() => window.__showOnboarding({ needed: true, appName: 'Quillet',
          model: { text: 'Not installed — Qwen3-VL 4B, ~3.3 GB one-time download.', canDownload: true } }));
        await page.waitForSelector('.overlay .panel[aria-labelledby^="panelTitle"]');
        await check('welcome panel');
        await page.keyboard.press('Escape');
        assert.deepEqual(report, []);
      } finally {
        await app.close();
        fs.rmSync(root, { recursive: true, force: true });
      }
    });
  }
}
