// Every page, in light and dark, at the smallest and a large window size:
// axe-core finds no serious or critical problem, text contrast included.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startApp } = require('./harness');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const PAGES = ['rename', 'search', 'history', 'settings'];
const SIZES = [{ width: 860, height: 580 }, { width: 1400, height: 900 }];

// A review list with every kind of row, so the rows are checked too.
const ROWS = [
  { id: 'r1', ok: true, path: '/tmp/a/scan1.pdf', oldName: 'scan1.pdf', icon: '', isImage: false, chipLabel: 'filing',
    chipColor: '#7c5cff', cached: true, stem: 'Acme_Invoice_March', ext: '.pdf', proposed: 'Acme_Invoice_March.pdf',
    review: ['The proposed name is very short'], rationale: { read: 'Read the document', fields: [{ k: 'sender', v: 'Acme' }], snippet: 'Invoice Acme' },
    learned: [{ from: 'Acme', to: 'ACME' }], ruled: [{ contains: '', action: 'prepend', value: 'X' }], tags: { sender: 'Acme' }, raw_output: '2024 | Acme' },
  { id: 'r2', ok: true, path: '/tmp/a/scan2.pdf', oldName: 'scan2.pdf', icon: '', isImage: false, chipLabel: 'filing',
    chipColor: '#7c5cff', cached: false, stem: 'Acme_Invoice_March', ext: '.pdf', proposed: 'Acme_Invoice_March.pdf',
    review: [], rationale: { read: 'Read the document', fields: [], snippet: '' }, learned: [], ruled: [], tags: {}, raw_output: '' },
  { id: 'r3', ok: false, path: '/tmp/a/broken.jpg', oldName: 'broken.jpg', icon: '', isImage: true, chipLabel: '', chipColor: '#6b7280',
    cached: false, stem: '', ext: '', proposed: '', errorHead: 'Couldn’t read this file', errorDetail: 'The file may be corrupt or an unsupported format.', errorRaw: 'cannot identify image' },
];

for (const size of SIZES) {
  for (const scheme of ['light', 'dark']) {
    test(`axe: every page, ${scheme}, ${size.width}×${size.height}`, { timeout: 120000 }, async () => {
      const app = await startApp({ viewport: size, colorScheme: scheme });
      try {
        const { page } = app;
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
            return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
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
        assert.deepEqual(report, []);
      } finally {
        await app.close();
      }
    });
  }
}
