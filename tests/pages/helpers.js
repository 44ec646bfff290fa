// Small helpers shared by the page journeys.
'use strict';

const assert = require('node:assert/strict');

// Waits until the page has finished `n` analyses (window.__analyzeDone).
async function analysisDone(page, n = 1, timeout = 60000) {
  await page.waitForFunction((k) => (window.__analyzeDone || 0) >= k, n, { timeout });
}

// Analyses `folder` on the Rename page and renames its `n` files in place,
// confirming in the page, until the result message says so.
async function analyseAndRename(page, folder, n) {
  await page.evaluate((f) => window.__setFolder(f), folder);
  await page.click('#analyzeBtn');
  await analysisDone(page);
  await page.click('#applyBtn');
  await page.click('#confirmYes');
  await page.waitForFunction((k) => new RegExp('Renamed ' + k + ' file')
    .test(document.getElementById('noticeBody').textContent), n);
}

// The rows the page is showing, as the person sees them.
async function shownRows(page) {
  return page.$$eval('#view-rename .rcard', (cards) => cards
    .map((c) => ({
      id: c.dataset.id,
      top: parseFloat(c.style.top) || 0,
      old: c.querySelector('.old') ? c.querySelector('.old').textContent : '',
      name: c.querySelector('input[data-k="name"]') ? c.querySelector('input[data-k="name"]').value : null,
      marks: Array.from(c.querySelectorAll('.marks .mark')).map((m) => m.textContent),
    }))
    .sort((a, b) => a.top - b.top));
}

// Presses Tab until `selector` has the focus; fails after `max` presses. Each
// element that takes the focus on the way must show a focus ring.
async function tabTo(page, selector, max = 80) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) { return; }
    await page.keyboard.press('Tab');
    await assertFocusVisible(page);
  }
  assert.fail(`Tab never reached ${selector}`);
}

// The focused element draws an outline, a ring or a changed border.
async function assertFocusVisible(page) {
  const seen = await page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) { return { ok: true }; }
    const s = getComputedStyle(el);
    const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
    const ring = s.boxShadow && s.boxShadow !== 'none';
    return { ok: outline || ring, what: el.outerHTML.slice(0, 120) };
  });
  assert.ok(seen.ok, `no visible focus on ${seen.what}`);
}

module.exports = { analysisDone, analyseAndRename, shownRows, tabTo, assertFocusVisible };
