// What people who use the keyboard alone, a screen reader, zoom, larger text
// or high-contrast colours need from every page, in light and dark: panels
// that keep and give back the focus, names, roles and states, lines that can
// be seen, a review list that is one Tab stop, reflow, forced colours,
// toasts that wait, and no motion when motion is not wanted.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, makeFolder } = require('./harness');
const {
  analysisDone, analyseAndRename, assertFocusVisible, axeViolations, installContrast, textZoom, tabStops,
  pressesTo, leftAndRight,
} = require('./helpers');

const SCHEMES = ['light', 'dark'];

// Review rows as the bridge pushes them: two that would share a name, one
// with a note to check, one that failed.
function rows(n, start = 1) {
  const out = [];
  for (let i = start; i < start + n; i++) {
    out.push({ id: 'r' + i, ok: true, path: '/nowhere/scan' + i + '.pdf', oldName: 'scan' + i + '.pdf', icon: '', isImage: false,
      chipLabel: 'filing', chipColor: '#7c5cff', cached: false, stem: 'Invoice_' + i, ext: '.pdf', proposed: 'Invoice_' + i + '.pdf',
      review: [], rationale: { read: 'Read the document', fields: [], snippet: '' }, learned: [], ruled: [], tags: {}, raw_output: '' });
  }
  return out;
}
const MIXED = [
  { ...rows(1)[0], stem: 'Acme_Invoice_March', proposed: 'Acme_Invoice_March.pdf', review: ['The proposed name is very short'] },
  { ...rows(1, 2)[0], stem: 'Acme_Invoice_March', proposed: 'Acme_Invoice_March.pdf' },
  { id: 'r3', ok: false, path: '/nowhere/broken.jpg', oldName: 'broken.jpg', icon: '', isImage: true, chipLabel: '', chipColor: '#6b7280',
    cached: false, stem: '', ext: '', proposed: '', errorHead: 'Couldn’t read this file', errorDetail: 'The file may be corrupt.', errorRaw: 'x' },
];
const MATCHES = [
  { path: '/nowhere/letter.docx', name: 'letter.docx', where: '/nowhere', kind: 'text', icon: '', snippet: 'Dear Sir', reason: 'Close match', size: 1200, mtime: 1710000000, people: '' },
  { path: '/nowhere/trip.eml', name: 'trip.eml', where: '/nowhere', kind: 'text', icon: '', snippet: 'Trip plans', reason: 'Close match', size: 900, mtime: 1710000000, people: '' },
];

async function pushRows(page, list) {
  await page.evaluate((rs) => { rs.forEach((row) => window.__push('rename', 'card', { row })); }, list);
  await page.waitForFunction((n) => document.getElementById('rowCount').textContent === n + (n === 1 ? ' file' : ' files'), list.length);
}

function tempRoot(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  return root;
}

async function withApp(options, body) {
  const app = await startApp(options);
  try {
    await body(app, app.page);
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
}

// The focus is inside the open panel.
const inPanel = (page) => page.evaluate(() => !!document.activeElement && !!document.activeElement.closest('.overlay .panel'));

// Help names the keys the window answers, not only the menu's.
test('Help lists the keys of the window and the review list', { timeout: 60000 }, async () => {
  await withApp({}, async (app, page) => {
    await page.evaluate(() => window.__showHelp());
    const text = await page.getByRole('dialog', { name: 'Quillet Help' }).textContent();
    for (const key of ['Ctrl+Enter rename', 'Ctrl++ larger', 'Ctrl+0 actual size', 'Up and Down move between files',
      'Enter edits a name', 'Space previews', 'Delete leaves a file out', 'Shift+F10', 'F6']) {
      assert.ok(text.includes(key), `Help says “${key}”`);
    }
  });
});

for (const scheme of SCHEMES) {
  test(`Panels keep the focus inside and give it back when closed, ${scheme}`, { timeout: 90000 }, async () => {
    await withApp({ colorScheme: scheme }, async (app, page) => {
      const PANELS = [
        { name: 'About', title: 'About Quillet', open: '__showAbout', args: [] },
        { name: 'Help', title: 'Quillet Help', open: '__showHelp', args: [] },
        { name: 'Welcome', title: 'Welcome to Quillet', open: '__showOnboarding',
          args: [{ needed: true, appName: 'Quillet', model: { text: 'Not installed.', canDownload: true } }] },
      ];
      for (const p of PANELS) {
        await page.focus('#findEdit');
        await page.evaluate(([fn, args]) => window[fn].apply(null, args), [p.open, p.args]);
        const dialog = page.getByRole('dialog', { name: p.title });
        await dialog.waitFor();
        assert.ok(await inPanel(page), `${p.name}: the panel takes the focus`);
        assert.equal(await page.evaluate(() => document.querySelector('.shell').inert), true, `${p.name}: the page behind is inert`);
        const buttons = await dialog.getByRole('button').count();
        for (const key of ['Tab', 'Shift+Tab']) {
          for (let i = 0; i < buttons + 2; i++) {
            await page.keyboard.press(key);
            assert.ok(await inPanel(page), `${p.name}: ${key} ${i + 1} stays in the panel`);
            await assertFocusVisible(page);
          }
        }
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement.id), 'findEdit', `${p.name}: the focus is back`);
        assert.equal(await page.evaluate(() => document.querySelector('.shell').inert), false);
      }
      // Opened at start, with nothing focused: closing leaves the focus on the
      // page's heading, not on the document.
      await page.evaluate(() => document.activeElement.blur());
      await page.evaluate((a) => window.__showOnboarding(a), PANELS[2].args[0]);
      await page.getByRole('dialog', { name: 'Welcome to Quillet' }).waitFor();
      assert.ok(await inPanel(page));
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Welcome to Quillet' }).waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.matches('#view-rename h1')), true);
      await assertFocusVisible(page);
    });
  });

  test(`Names, roles, states and announcements, ${scheme}`, { timeout: 120000 }, async (t) => {
    const root = tempRoot(t);
    const same = 'Quarterly report, Northwind Traders, revenue up four percent.';
    const folder = makeFolder(root, 'Reports', { 'one.txt': same, 'two.txt': same, 'three.txt': 'Holiday photo list.' });
    await withApp({ colorScheme: scheme }, async (app, page) => {
      // The section shown is the current page of the sidebar.
      for (const section of ['Search', 'History', 'Rename']) {
        await page.getByRole('button', { name: section, exact: true }).click();
        const current = await page.$$eval('.sidebar [aria-current="page"]', (b) => b.map((x) => x.textContent.trim()));
        assert.deepEqual(current, [section]);
      }
      // Density is a toggle button with its state.
      await page.getByRole('button', { name: 'Density', pressed: false }).click();
      await page.getByRole('button', { name: 'Density', pressed: true }).waitFor();
      await page.getByRole('button', { name: 'Density', pressed: true }).click();
      await page.getByRole('button', { name: 'Density', pressed: false }).waitFor();

      // The status pill is named by its state, without the dot; a change of
      // state is said by a status line.
      await page.evaluate(() => window.__status({ state: 'down', text: '\u25cf Engine offline' }));
      await page.getByRole('button', { name: 'Engine offline', exact: true }).waitFor();
      await page.evaluate(() => window.__status({ state: 'ok', text: '\u25cf Ready' }));
      await page.getByRole('button', { name: 'Ready', exact: true }).waitFor();
      assert.equal(await page.getByRole('status').filter({ hasText: 'AI engine: Ready' }).count(), 1);

      // Analysis progress is announced; the rows carry their marks in their
      // names and the reasons in their descriptions.
      await page.evaluate((f) => window.__setFolder(f), folder);
      await page.click('#analyzeBtn');
      await analysisDone(page);
      assert.match(await page.textContent('#progressSay'), /^Analyzed 3 of 3 files/);
      assert.equal(await page.getAttribute('#progressSay', 'role'), 'status');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#view-rename .mark')).some((m) => m.textContent === 'Duplicate'));
      // Two files given one name.
      const idOf = (old) => page.evaluate((o) => Array.from(document.querySelectorAll('#view-rename .rcard'))
        .find((x) => x.querySelector('.old').textContent === o).dataset.id, old);
      const nameField = async (old) => `.rcard[data-id="${await idOf(old)}"] input[data-k="name"]`;
      await page.fill(await nameField('two.txt'), await page.inputValue(await nameField('one.txt')));
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#view-rename .mark')).some((m) => m.textContent === 'Same name'));
      const cdp = await page.context().newCDPSession(page);
      const axRows = async () => {
        const { nodes } = await cdp.send('Accessibility.getFullAXTree');
        return nodes.filter((n) => n.role && n.role.value === 'row').map((n) => ({
          name: n.name ? n.name.value : '', description: n.description ? n.description.value : '' }));
      };
      const one = (await axRows()).find((r) => r.name.startsWith('one.txt → '));
      assert.ok(one, JSON.stringify(await axRows()));
      assert.match(one.name, /Same name/);
      assert.match(one.name, /Duplicate/);
      assert.match(one.description, /Duplicate: Byte-identical to two\.txt/);
      assert.match(one.description, /Same name: Another file in this batch would get the same name: two\.txt/);
      // The same reasons by keyboard: I on the row opens "Why this name", a region.
      await page.focus(`.rcard[data-id="${await idOf('one.txt')}"]`);
      await page.keyboard.press('i');
      // A modal panel: nothing behind it is reached by Tab or Shift+Tab.
      const why = page.getByRole('dialog', { name: 'Why this name' });
      await why.waitFor();
      assert.equal(await page.getAttribute('#detailPanel', 'aria-modal'), 'true');
      assert.match(await why.textContent(), /Duplicate: Byte-identical to two\.txt/);
      const inWhy = () => page.evaluate(() => document.getElementById('detailPanel').contains(document.activeElement));
      for (const key of ['Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Tab', 'Tab', 'Tab', 'Tab']) {
        await page.keyboard.press(key);
        assert.ok(await inWhy(), `${key} stays in “Why this name”`);
      }
      assert.equal(await page.evaluate(() => document.getElementById('applyBtn').closest('[inert]') !== null), true, 'the page behind is inert');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0, 'and live again once it is closed');

      // After renaming, a row says where it came from.
      await page.fill(await nameField('two.txt'), 'Northwind_Copy');
      await page.click('#applyBtn');
      await page.click('#confirmYes');
      await page.waitForFunction(() => /Renamed 3 file/.test(document.getElementById('noticeBody').textContent));
      // The rows are redrawn on the next frames: read their names once they are.
      let names = [];
      for (const until = Date.now() + 5000; Date.now() < until;) {
        names = (await axRows()).map((r) => r.name).sort();
        if (names.every((n) => n.startsWith('Renamed from '))) { break; }
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(names.some((n) => /^Renamed from two\.txt to Northwind_Copy\.txt$/.test(n)), names.join(' | '));
      assert.ok(names.every((n) => n.startsWith('Renamed from ')), names.join(' | '));
      // The pressed Rename button was disabled by what it did: the focus is
      // on the message saying what happened.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'noticeBox');
    });
  });

  // While a name is typed, the row's marks follow it, and a fault (a clash, a
  // name a USB stick or Windows disk cannot hold) is the field's description.
  test(`A name's faults are shown and described while it is typed, ${scheme}`, { timeout: 60000 }, async () => {
    const app = await startApp({ colorScheme: scheme });
    try {
      const { page } = app;
      const onWindowsDisk = rows(2).map((r) => ({ ...r, fsWindows: true }));
      await page.evaluate((list) => list.forEach((row) => window.__push('rename', 'card', { row })), onWindowsDisk);
      await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 2);
      const field = '.rcard[data-id="r1"] input[data-k="name"]';
      const CASES = [
        { name: 'a colon', typed: 'Invoice: March', marks: ['Name', 'Edited'],
          fault: 'A USB stick or Windows disk can\'t hold “:” in a name' },
        { name: 'a name it can hold', typed: 'Invoice March', marks: ['Edited'], fault: '' },
        { name: 'the other row\'s name', typed: 'Invoice_2', marks: ['Same name', 'Edited'],
          fault: 'Another file in this batch would get the same name: scan2.pdf. Edit one of them.' },
        { name: 'a reserved name', typed: 'CON', marks: ['Name', 'Edited'],
          fault: 'A USB stick or Windows disk can\'t hold “CON” as a name' },
        { name: 'back to the proposal', typed: 'Invoice_1', marks: [], fault: '' },
      ];
      for (const c of CASES) {
        await page.fill(field, c.typed);
        const state = () => page.evaluate((f) => {
          const input = document.querySelector(f);
          const card = input.closest('.rcard');
          const described = input.getAttribute('aria-describedby');
          return {
            marks: Array.from(card.querySelectorAll('.marks .mark')).map((m) => m.textContent),
            invalid: input.getAttribute('aria-invalid') === 'true',
            description: described ? document.getElementById(described).textContent : '',
            shown: card.querySelector('.name-fault').textContent,
            focused: document.activeElement === input,
          };
        }, field);
        await page.waitForFunction(([f, want]) => {
          const card = document.querySelector(f).closest('.rcard');
          return JSON.stringify(Array.from(card.querySelectorAll('.marks .mark')).map((m) => m.textContent)) === want;
        }, [field, JSON.stringify(c.marks)], { timeout: 5000 }).catch(() => {});
        assert.deepEqual(await state(), { marks: c.marks, invalid: !!c.fault, description: c.fault, shown: c.fault, focused: true }, c.name);
        if (c.fault) {
          assert.deepEqual(await axeViolations(page), [], `axe finds nothing with ${c.name}`);
        }
      }
    } finally {
      await app.close();
    }
  });

  // Compact rows keep old → new readable: the old name shown, the new one whole.
  test(`Compact rows show the old name and the whole new one, ${scheme}`, { timeout: 60000 }, async () => {
    const app = await startApp({ colorScheme: scheme });
    try {
      const { page } = app;
      const long = rows(2).map((r, i) => ({ ...r, oldName: 'IMG_2024031' + i + '_0815.pdf', stem: 'Acme_Insurance_Invoice_Car_Policy_Renewal_' + i }));
      await page.evaluate((list) => list.forEach((row) => window.__push('rename', 'card', { row })), long);
      await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 2);
      // What the window's page-load handler does with the saved density.
      await page.evaluate(() => window.__setDensity(true));
      await page.waitForSelector('.compact #view-rename .rcard');
      const seen = await page.evaluate(() => Array.from(document.querySelectorAll('#view-rename .rcard')).map((card) => {
        const old = card.querySelector('.old');
        const input = card.querySelector('input[data-k="name"]');
        return { old: old.getClientRects().length > 0 && old.scrollWidth <= old.clientWidth, whole: input.scrollWidth <= input.clientWidth,
          height: card.getBoundingClientRect().height };
      }));
      for (const row of seen) {
        assert.deepEqual({ old: row.old, whole: row.whole }, { old: true, whole: true }, JSON.stringify(seen));
        assert.ok(row.height < 48, `a compact row stays compact: ${row.height}px`);
      }
      assert.deepEqual(await axeViolations(page), [], 'axe finds nothing');
    } finally {
      await app.close();
    }
  });

  test(`Lines and tags stand out from what is behind them, ${scheme}`, { timeout: 120000 }, async (t) => {
    const root = tempRoot(t);
    const folder = makeFolder(root, 'Letters', { 'a.txt': 'Gas bill, March 2024.', 'b.txt': 'Parking permit renewal 2025.' });
    await withApp({ colorScheme: scheme }, async (app, page) => {
      await page.evaluate((f) => window.__setFolder(f), folder);
      await page.click('#analyzeBtn');
      await analysisDone(page);
      await installContrast(page);
      const low = [];
      // Every field's outline against its own fill and against what is
      // around it: 3:1.
      for (const view of ['rename', 'search', 'history', 'settings']) {
        await page.evaluate((v) => window.__shellShow(v), view);
        await installContrast(page);
        low.push(...await page.evaluate((v) => Array.from(document.querySelectorAll(`#view-${v} input[type=text], #view-${v} input[type=search], #view-${v} select`))
          .filter((el) => el.getClientRects().length && !el.disabled)
          .flatMap((el) => {
            const line = window.__rgb(getComputedStyle(el).borderTopColor);
            return [['fill', window.__backdrop(el)], ['around', window.__backdrop(el.parentElement)]]
              .map(([where, bg]) => ({ what: `${v} ${el.id || el.getAttribute('aria-label')} (${where})`, ratio: window.__contrast(line, bg) }));
          }).filter((x) => x.ratio < 3).map((x) => `${x.what}: ${x.ratio.toFixed(2)}`), view));
      }
      // The current row's marker, against the row and the page.
      await page.evaluate(() => window.__shellShow('rename'));
      low.push(...await page.evaluate(() => {
        const card = document.querySelector('#view-rename .rcard.is-current');
        const line = window.__rgb(getComputedStyle(card).borderTopColor);
        return [['row', window.__backdrop(card)], ['page', window.__backdrop(card.parentElement)]]
          .map(([w, bg]) => ({ w, r: window.__contrast(line, bg) })).filter((x) => x.r < 3).map((x) => `current row (${x.w}): ${x.r.toFixed(2)}`);
      }));
      // The current folder chip on Search, and the type tags of results.
      await page.click('.side-btn[data-page="search"]');
      await page.waitForSelector('#srRecent .sr-chip');
      await page.click('#srRecent .sr-chip-main');
      await page.waitForSelector('#srRecent .sr-chip.is-current');
      await page.evaluate((results) => {
        window.__push('search', 'match', { results });
        window.__push('search', 'results', { streamed: true, count: 2, message: '', mode: 'AI judge' });
      }, MATCHES);
      await page.waitForSelector('#results .sr-ext');
      low.push(...await page.evaluate(() => {
        const out = [];
        const chip = document.querySelector('#srRecent .sr-chip.is-current');
        const line = window.__rgb(getComputedStyle(chip).borderTopColor);
        for (const [w, bg] of [['chip', window.__backdrop(chip)], ['around', window.__backdrop(chip.parentElement)]]) {
          const r = window.__contrast(line, bg);
          if (r < 3) { out.push(`current folder chip (${w}): ${r.toFixed(2)}`); }
        }
        for (const tag of document.querySelectorAll('#results .sr-ext')) {
          const r = window.__contrast(window.__rgb(getComputedStyle(tag).color), window.__backdrop(tag));
          if (r < 4.5) { out.push(`tag ${tag.textContent}: ${r.toFixed(2)}`); }
        }
        return out;
      }));
      assert.deepEqual(low, []);
      assert.deepEqual(await axeViolations(page), []);
    });
  });

  test(`The review list is one Tab stop, with 5,000 rows, ${scheme}`, { timeout: 120000 }, async () => {
    await withApp({ colorScheme: scheme }, async (app, page) => {
      await pushRows(page, rows(5000));
      assert.deepEqual(await tabStops(page, '#rnList'), ['rcard is-current']);
      // From the find field to the Rename button: a handful of presses.
      await page.focus('#findEdit');
      const presses = await pressesTo(page, '#applyBtn', 12);
      assert.ok(presses <= 5, `${presses} presses from the find field to Rename`);
      // The skip link is the first stop, before the sidebar, and goes
      // straight there.
      assert.equal(await page.evaluate(() => window.__focusables(document.body)[0].id), 'skipToRename');
      await page.focus('.side-btn[data-page="rename"]');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'skipToRename');
      assert.equal(await page.evaluate(() => document.activeElement.getBoundingClientRect().top >= 0), true, 'shown when focused');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'applyBtn');

      // Arrows, Home, End and Page keys move the current row.
      const at = () => page.evaluate(() => document.activeElement.dataset.id || document.activeElement.getAttribute('data-k'));
      await page.focus('#findEdit');
      await pressesTo(page, '#view-rename .rcard', 4);
      assert.equal(await at(), 'r1');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await at(), 'r3');
      await page.keyboard.press('End');
      assert.equal(await at(), 'r5000');
      await assertFocusVisible(page);
      await page.keyboard.press('Home');
      assert.equal(await at(), 'r1');
      await page.keyboard.press('PageDown');
      assert.ok(Number((await at()).slice(1)) > 2);
      await page.keyboard.press('Home');
      // The list stays one Tab stop when its current row was scrolled away.
      await page.evaluate(() => { const s = document.getElementById('rnBody'); s.scrollTop = s.scrollHeight; });
      await page.waitForFunction(() => !!document.querySelector('#view-rename .rcard[data-id="r5000"]'));
      await page.focus('#findEdit');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await at(), 'r1', 'Tab brings the current row back');

      // Enter edits the name, Escape goes back to the row; Right walks the
      // row's buttons.
      await page.keyboard.press('Enter');
      assert.equal(await at(), 'name');
      await page.keyboard.press('Escape');
      assert.equal(await at(), 'r1');
      await page.keyboard.press('ArrowRight');
      assert.match(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), /^Why this name: scan1\.pdf$/);
      await page.keyboard.press('ArrowRight');
      assert.match(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), /^Suggest another name for scan1\.pdf$/);
      await page.keyboard.press('Escape');
      assert.equal(await at(), 'r1');
      // Shift+F10: every action of the row in a menu, with its key.
      await page.keyboard.press('Shift+F10');
      const menu = page.getByRole('menu', { name: 'Actions for scan1.pdf' });
      await menu.waitFor();
      assert.deepEqual(await menu.getByRole('menuitem').evaluateAll((m) => m.map((x) => x.querySelector('.rn-menu-label').textContent)),
        ['Edit name', 'Why this name', 'Suggest another name', 'Preview', 'Leave out of this batch', 'Move to the Trash']);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'menuitem');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: 'Why this name' }).waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await at(), 'r1');
      await page.keyboard.press('Shift+F10');
      await menu.waitFor();
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'hidden' });
      assert.equal(await at(), 'r1');
      assert.deepEqual(await axeViolations(page), []);
    });
  });

  for (const zoom of [{ name: 'page zoom 200 %', viewport: { width: 430, height: 290 } },
    { name: 'text zoom 200 %', viewport: { width: 860, height: 580 }, text: 2 }]) {
    test(`Every page reflows at ${zoom.name}, ${scheme}`, { timeout: 150000 }, async (t) => {
      const root = tempRoot(t);
      const folder = makeFolder(root, 'Letters', { 'a.txt': 'Gas bill, March 2024.', 'b.txt': 'Parking permit renewal 2025.' });
      await withApp({ colorScheme: scheme, viewport: zoom.viewport }, async (app, page) => {
        if (zoom.text) { await textZoom(page, zoom.text); }
        await analyseAndRename(page, folder, 2);
        await pushRows(page, MIXED.concat(rows(30, 10)).map((r, i) => ({ ...r, review: i % 3 ? r.review : ['Short name'] })).slice(0, 33)
          .concat([]));
        const problems = [];
        for (const view of ['rename', 'search', 'history', 'settings']) {
          await page.evaluate((v) => window.__shellShow(v), view);
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          problems.push(...await page.evaluate((v) => {
            const out = [];
            const doc = document.scrollingElement;
            if (doc.scrollWidth > window.innerWidth + 1) { out.push(`${v}: the window scrolls sideways (${doc.scrollWidth} > ${window.innerWidth})`); }
            for (const box of document.querySelectorAll(`#view-${v}, #view-${v} .page-body, #view-${v} .page-head, #view-${v} footer`)) {
              if (box.scrollWidth > box.clientWidth + 1) { out.push(`${v}: ${box.className} is wider than itself (${box.scrollWidth} > ${box.clientWidth})`); }
            }
            const head = document.querySelector(`#view-${v} .page-head`).getBoundingClientRect();
            for (const el of document.querySelectorAll(`#view-${v} .page-head > *`)) {
              const r = el.getBoundingClientRect();
              if (r.width && (r.right > head.right + 1 || r.left < head.left - 1)) { out.push(`${v}: header part ${el.id || el.tagName} is cut off`); }
            }
            for (const label of document.querySelectorAll('.sidebar .side-btn:not([hidden]) .side-label')) {
              const r = label.getBoundingClientRect();
              const b = label.closest('.side-btn').getBoundingClientRect();
              if (label.scrollWidth > label.clientWidth + 1 || r.right > b.right + 1 || r.left < b.left - 1) { out.push(`sidebar label ${label.textContent} is cut off`); }
            }
            return out;
          }, view));
        }
        // The review rows: the name field is wide enough to read, whole
        // inside its row, and rows do not overlap.
        await page.evaluate(() => window.__shellShow('rename'));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        problems.push(...await page.evaluate(() => {
          const out = [];
          const cards = Array.from(document.querySelectorAll('#view-rename .rcard')).sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
          cards.forEach((card, i) => {
            const c = card.getBoundingClientRect();
            const input = card.querySelector('input[data-k="name"]');
            if (input) {
              const r = input.getBoundingClientRect();
              if (r.width < 100) { out.push(`${card.dataset.id}: the name field is ${Math.round(r.width)} px wide`); }
              if (r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5) { out.push(`${card.dataset.id}: the name field is cut by its row`); }
              const line = parseFloat(getComputedStyle(input).fontSize);
              if (input.clientHeight < line) { out.push(`${card.dataset.id}: the name field is lower than its text`); }
            }
            const next = cards[i + 1];
            if (next && next.getBoundingClientRect().top < c.bottom - 0.5) { out.push(`${card.dataset.id} overlaps ${next.dataset.id}`); }
          });
          if (cards.length < 2) { out.push(`only ${cards.length} rows drawn`); }
          return out;
        }));
        assert.deepEqual(problems, []);
        assert.deepEqual(await axeViolations(page), []);
      });
    });
  }

  test(`Forced colours keep progress, the current row and the section apart, ${scheme}`, { timeout: 90000 }, async () => {
    await withApp({ colorScheme: scheme }, async (app, page) => {
      await page.emulateMedia({ forcedColors: 'active' });
      await pushRows(page, MIXED);
      const differ = async (selector) => {
        const { left, right } = await leftAndRight(page, selector);
        assert.notDeepEqual(left, right, `${selector}: the filled part looks like the empty part (${left} / ${right})`);
      };
      // Three progress bars at 40 %: the fill shows.
      await page.evaluate(() => {
        window.__push('rename', 'progress', { i: 4, n: 10, name: 'scan4.pdf' });
        document.getElementById('progressBox').hidden = false;
      });
      await differ('#progressBar');
      await page.evaluate(() => {
        window.__shellShow('search');
        document.getElementById('srProgress').hidden = false;
        window.__push('search', 'progress', { text: 'Reading 4/10 new files in this folder…', total: 10, done: 4 });
      });
      await differ('#srProgressBar');
      await page.evaluate(() => {
        window.__shellShow('settings');
        window.__push('settings', 'download', { percent: 40, text: 'Downloading… 40%' });
      });
      await page.waitForSelector('#dlBox:not([hidden])');
      await differ('#dlBar');
      // The current row and the active section have a line the others lack.
      await page.evaluate(() => window.__shellShow('rename'));
      await page.focus('#findEdit');
      const outlines = await page.evaluate(() => ({
        rows: Array.from(document.querySelectorAll('#view-rename .rcard')).map((c) => [c.classList.contains('is-current'), getComputedStyle(c).outlineStyle]),
        sections: Array.from(document.querySelectorAll('.side-btn[data-page]:not([hidden])')).map((b) => [b.classList.contains('is-active'), getComputedStyle(b).outlineStyle]),
      }));
      for (const [current, style] of outlines.rows.concat(outlines.sections)) {
        assert.equal(style !== 'none', current, JSON.stringify(outlines));
      }
    });
  });

  test(`Toasts wait, never cover the focus, and nothing moves when motion is unwanted, ${scheme}`, { timeout: 90000 }, async () => {
    await withApp({ colorScheme: scheme, viewport: { width: 430, height: 290 } }, async (app, page) => {
      // Headings below the title on every page; the side panel is a region.
      for (const view of ['rename', 'search', 'history', 'settings']) {
        await page.evaluate((v) => window.__shellShow(v), view);
        assert.ok(await page.locator(`#view-${view}`).getByRole('heading', { level: 2, includeHidden: false }).count() > 0, `${view}: a heading below the title`);
      }
      // Nothing moves: every transition and animation takes no time...
      const moving = () => page.evaluate(() => Array.from(document.querySelectorAll('*')).filter((el) => {
        const s = getComputedStyle(el);
        return s.transitionDuration.split(',').some((d) => parseFloat(d) > 0) ||
          (s.animationName !== 'none' && s.animationDuration.split(',').some((d) => parseFloat(d) > 0));
      }).map((el) => el.id || el.className));
      assert.deepEqual(await moving(), []);
      // ...where it would without the wish.
      await page.emulateMedia({ reducedMotion: 'no-preference' });
      assert.ok((await moving()).length > 0);
      await page.emulateMedia({ reducedMotion: 'reduce' });

      await page.clock.install();
      const shown = () => page.evaluate(() => document.getElementById('appToast').classList.contains('show'));
      await page.evaluate(() => window.__toast('Saved preset “Invoices”.'));
      assert.equal(await page.getAttribute('#appToast', 'role'), 'status', 'news waits its turn');
      await page.clock.runFor(4000);
      assert.equal(await shown(), true, 'a toast stays more than four seconds');
      await page.clock.runFor(4000);
      assert.equal(await shown(), false, 'and goes by itself');
      // A failure stays until it is dismissed; F6 reaches it, Escape ends it.
      await page.evaluate(() => window.__shellShow('settings'));
      await page.focus('#settingsSaveBtn');
      await page.evaluate(() => window.__toast('Couldn’t move “a.pdf” to the Trash: permission denied.', { kind: 'error' }));
      assert.equal(await page.getAttribute('#appToast', 'role'), 'alert', 'a failure is an alert');
      const apart = await page.evaluate(() => {
        const a = document.getElementById('appToast').getBoundingClientRect();
        const b = document.activeElement.getBoundingClientRect();
        return !(a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom);
      });
      assert.equal(apart, true, 'the toast does not cover the focused Save button');
      await page.clock.runFor(60000);
      assert.equal(await shown(), true);
      await page.keyboard.press('F6');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Dismiss');
      await page.keyboard.press('Escape');
      assert.equal(await shown(), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'settingsSaveBtn');
    });
  });

  test(`No focus ring is cut off, ${scheme}`, { timeout: 120000 }, async () => {
    await withApp({ colorScheme: scheme }, async (app, page) => {
      await pushRows(page, MIXED);
      await page.evaluate((results) => {
        window.__push('search', 'match', { results });
        window.__push('search', 'results', { streamed: true, count: 2, message: '', mode: 'AI judge', folders: [] });
      }, MATCHES);
      const cut = [];
      for (const view of ['rename', 'search', 'history', 'settings']) {
        await page.evaluate((v) => { window.__shellShow(v); document.activeElement.blur(); }, view);
        const seen = new Set();
        for (let i = 0; i < 80; i++) {
          await page.keyboard.press('Tab');
          // The focused control is scrolled into view first: measure once that has been drawn.
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const r = await page.evaluate(() => {
            const el = document.activeElement;
            if (!el || el === document.body) { return null; }
            const s = getComputedStyle(el);
            const grow = s.outlineStyle === 'none' ? 0 : parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset || 0);
            const b = el.getBoundingClientRect();
            const ring = { left: b.left - grow, right: b.right + grow, top: b.top - grow, bottom: b.bottom + grow };
            const key = el.id || el.outerHTML.slice(0, 80);
            for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
              const o = getComputedStyle(a);
              if (o.overflowX === 'visible' && o.overflowY === 'visible') { continue; }
              const c = a.getBoundingClientRect();
              // Only edges the ring touches count: a scrolled-out ring is not cut.
              if ((o.overflowX !== 'visible' && (ring.left < c.left - 0.5 || ring.right > c.right + 0.5)) ||
                  (o.overflowY !== 'visible' && b.top >= c.top && b.bottom <= c.bottom && (ring.top < c.top - 0.5 || ring.bottom > c.bottom + 0.5))) {
                return { key, cut: `${key} by ${a.id || a.className}` };
              }
            }
            return { key };
          });
          if (!r) { continue; }
          if (seen.has(r.key)) { break; }
          seen.add(r.key);
          if (r.cut) { cut.push(`${view}: ${r.cut}`); }
        }
      }
      assert.deepEqual(cut, []);
    });
  });
}
