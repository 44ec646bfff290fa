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

// ---- Accessibility checks shared by the page tests --------------------------

const fs = require('node:fs');
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe-core over the whole document; the violations of every impact, as
// lines naming the rule and the first elements.
async function axeViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) { await page.addScriptTag({ content: AXE }); }
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((x) => x.target.join(' ')).join(' | ')}`);
  });
}

// Contrast of two CSS colours as the page computes them, with the
// background's own alpha laid over the colour behind it.
const CONTRAST_IN_PAGE = `
  window.__rgb = function (css) {
    const m = /rgba?\\(([^)]+)\\)/.exec(css || '');
    if (!m) { return null; }
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  window.__over = function (top, below) {
    const a = top.a;
    return { r: top.r * a + below.r * (1 - a), g: top.g * a + below.g * (1 - a), b: top.b * a + below.b * (1 - a), a: 1 };
  };
  // The colour an element's background shows: its own, over its ancestors'.
  window.__backdrop = function (el) {
    const layers = [];
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
      const c = window.__rgb(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) { layers.push(c); if (c.a >= 1) { break; } }
    }
    let out = { r: 255, g: 255, b: 255, a: 1 };
    if (layers.length && layers[layers.length - 1].a >= 1) { out = layers.pop(); }
    while (layers.length) { out = window.__over(layers.pop(), out); }
    return out;
  };
  window.__contrast = function (x, y) {
    const lum = (c) => ['r', 'g', 'b'].map((k) => { const v = c[k] / 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); })
      .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const a = lum(x), b = lum(y);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };`;

async function installContrast(page) {
  if (!(await page.evaluate(() => typeof window.__contrast === 'function'))) { await page.addScriptTag({ content: CONTRAST_IN_PAGE }); }
}

// Emulates WebKit's text-only zoom: every font size the style sheets give
// is multiplied by `factor`; boxes in px keep their size.
async function textZoom(page, factor) {
  await page.evaluate((f) => {
    const scale = (v) => v.replace(/(\d*\.?\d+)px/, (m, n) => (parseFloat(n) * f) + 'px');
    const walk = (rules) => {
      for (const r of Array.from(rules)) {
        if (r.cssRules) { walk(r.cssRules); }
        if (!r.style) { continue; }
        // The shorthand sets the size too: scaled once, through whichever was written.
        const font = r.style.getPropertyValue('font');
        if (font && /px/.test(font)) { r.style.setProperty('font', scale(font)); }
        else if (r.style.fontSize && /px/.test(r.style.fontSize)) { r.style.fontSize = scale(r.style.fontSize); }
      }
    };
    for (const sheet of Array.from(document.styleSheets)) { try { walk(sheet.cssRules); } catch (e) { /* not ours */ } }
  }, factor);
}

// The elements that Tab reaches inside `selector`, in order.
async function tabStops(page, selector) {
  return page.$$eval(`${selector} a[href], ${selector} button, ${selector} input, ${selector} select, ${selector} textarea, ${selector} summary, ${selector} [tabindex]`,
    (els) => els.filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest('[inert]'))
      .map((el) => el.id || el.className || el.tagName));
}

// Presses Tab until `selector` has the focus and says how many presses it took.
async function pressesTo(page, selector, max = 40) {
  for (let i = 0; i <= max; i++) {
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) { return i; }
    await page.keyboard.press('Tab');
  }
  return Infinity;
}

// The colours seen in the left and right quarters of an element, from a
// screenshot: a progress bar at 40 % shows its fill on the left only.
async function leftAndRight(page, selector) {
  const png = await page.locator(selector).screenshot();
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width; c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const y = Math.floor(img.height / 2);
    const at = (x) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    return { left: at(Math.floor(img.width * 0.12)), right: at(Math.floor(img.width * 0.88)), width: img.width };
  }, png.toString('base64'));
}

module.exports.axeViolations = axeViolations;
module.exports.installContrast = installContrast;
module.exports.textZoom = textZoom;
module.exports.tabStops = tabStops;
module.exports.pressesTo = pressesTo;
module.exports.leftAndRight = leftAndRight;
