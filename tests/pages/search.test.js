// Search journeys: a person picks a folder, searches it in plain words, moves
// through the results with the keyboard and hands one file to Rename.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, makeFolder } = require('./harness');
const { analysisDone, shownRows, assertFocusVisible } = require('./helpers');

const FILES = {
  'scan_a.txt': 'Receipt\nHardware Store Miller\n3 hinges, 1 saw. Paid 2024-04-02.',
  'scan_b.txt': 'Receipt\nHardware Store Miller\nWood glue and screws. Paid 2024-05-19.',
  'scan_c.txt': 'Postcard from the seaside, greetings from Aunt May.',
};

test('Search: pick a folder, search with Enter, move through rows with arrows, hand a file to Rename', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
  const folder = makeFolder(root, 'Receipts', FILES);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // The model judges the first two files of its numbered list relevant.
  const model = { rules: [{ contains: ['semantic file search'], reply: '1, 2' }] };
  const app = await startApp({ model });
  try {
    const { page } = app;
    await page.click('.side-btn[data-page="search"]');
    assert.equal(await page.evaluate(() => window.__activeView), 'search');

    // Enter with nothing chosen says what to do first.
    await page.focus('#query');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#srFormMsg'), 'Choose a folder to search first.');

    // The folder chooser (answered by the test) sets the folder and its hint.
    app.pickFolder(folder);
    await page.click('#srChooseBtn');
    await page.waitForFunction(() => document.getElementById('srFolderName').textContent === 'Receipts');
    assert.ok(app.calls.some((c) => c.op === 'search_choose_folder'), 'the bridge was asked for a folder');
    await page.waitForFunction(() => !document.getElementById('srHint').hidden);
    assert.match(await page.textContent('#srHint'), /^First search reads 3 new files here — the AI looks inside each one/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'query', 'the query takes the focus');

    // Enter searches; the files are read once, then judged.
    await page.keyboard.type('receipts from the hardware store');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#results .sr-row').length === 2 &&
      document.getElementById('srProgress').hidden);
    const reading = app.pushes.filter((p) => p.page === 'search' && p.event === 'progress').map((p) => p.payload.text);
    assert.deepEqual(reading.slice(0, 3), [1, 2, 3].map((i) => `Reading ${i}/3 new files in this folder…`));
    assert.ok(reading.includes('Finding matches…'));
    assert.equal(await page.textContent('#srCount'), '2 files found');
    assert.equal(await page.textContent('#searchMode'), 'Ranked by AI judge');
    assert.match(await page.textContent('#srHint'), /^Ready — the AI has already read this folder/);
    const names = await page.$$eval('#results .sr-row .sr-name', (b) => b.map((x) => x.textContent));
    assert.equal(new Set(names).size, 2);
    assert.ok(names.every((n) => n in FILES), names.join());
    const reasons = await page.$$eval('#results .sr-meta', (m) => m.map((x) => x.textContent));
    assert.ok(reasons.every((r) => r.startsWith('The AI judged this relevant')), reasons.join());

    // Down from the query enters the list; Up and Down move row to row; Up
    // from the first row returns to the query.
    await page.focus('#query');
    const focusedName = () => page.evaluate(() => (document.activeElement.classList.contains('sr-name')
      ? document.activeElement.textContent : document.activeElement.id));
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedName(), names[0]);
    await assertFocusVisible(page);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedName(), names[1]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedName(), names[1], 'the last row keeps the focus');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedName(), names[0]);
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedName(), 'query');

    // The row menu opens on its first item; arrows move inside it; Escape
    // gives the focus back to the row's menu button.
    const chosen = names[1];
    await page.click(`#results .sr-row:nth-child(2) .sr-more`);
    await page.waitForSelector('#srMenu:not([hidden])');
    assert.equal(await page.getAttribute('#srMenu', 'aria-label'), `Actions for ${chosen}`);
    const items = await page.$$eval('#srMenu [role=menuitem]', (m) => m.map((x) => x.textContent));
    assert.deepEqual(items, ['Preview', 'Open', 'Show in Folder', 'Copy Path', 'Rename This File…', 'Move to…', 'Move to Trash']);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Preview');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Move to Trash');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#srMenu'), true);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `Actions for ${chosen}`);

    // "Rename This File…" hands the file to Rename, which analyses it alone.
    await page.keyboard.press('Enter');
    await page.waitForSelector('#srMenu:not([hidden])');
    await page.click('#srMenu [role=menuitem]:has-text("Rename This File…")');
    await analysisDone(page);
    assert.equal(await page.evaluate(() => window.__activeView), 'rename');
    const handed = app.calls.filter((c) => c.op === 'rename_analyze_one');
    assert.equal(handed.length, 1);
    assert.equal(handed[0].args[0], path.join(folder, chosen));
    const rows = await shownRows(page);
    assert.deepEqual(rows.map((r) => r.old), [chosen]);
    assert.ok(rows[0].name, 'the card proposes a name');
    assert.equal(await page.textContent('#folderName'), 'Receipts');
    assert.deepEqual(fs.readdirSync(folder).sort(), Object.keys(FILES).sort(), 'nothing renamed yet');
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
});

// Forgetting a folder from its chip with the keyboard: the focus goes to the
// next chip, and the toast's Undo (F6 reaches it) brings the folder back;
// what was read is dropped only once the toast has gone.
test('Search: forgetting a folder can be undone from the toast', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const first = makeFolder(root, 'Receipts', FILES);
  const second = makeFolder(root, 'Letters', { 'gas.txt': 'Gas bill, March 2024.' });
  const app = await startApp();
  try {
    const { page } = app;
    // Folders read on the Rename page become chips on Search.
    for (const f of [first, second]) {
      await page.evaluate((x) => window.__setFolder(x), f);
      const runs = await page.evaluate(() => window.__analyzeDone);
      await page.click('#analyzeBtn');
      await analysisDone(page, runs + 1);
    }
    await page.click('.side-btn[data-page="search"]');
    await page.waitForFunction(() => document.querySelectorAll('#srRecent .sr-chip').length === 2);
    const chipNames = () => page.$$eval('#srRecent .sr-chip-main', (b) => b.map((x) => x.textContent));
    const forgets = () => app.calls.filter((c) => c.op === 'search_forget_folder').map((c) => c.args[0]);
    const names = await chipNames();
    await page.clock.install();

    await page.focus('#srRecent .sr-chip:first-child .sr-chip-x');
    await page.keyboard.press('Enter');
    assert.deepEqual(await chipNames(), names.slice(1));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), names[1], 'the focus is on the next chip');
    await assertFocusVisible(page);
    assert.match(await page.textContent('#appToast .toast-text'), new RegExp(`^Quillet will forget what it read in ${names[0]}\\.$`));
    assert.deepEqual(forgets(), [], 'nothing forgotten while Undo is offered');
    await page.keyboard.press('F6');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Undo');
    await page.keyboard.press('Enter');
    assert.deepEqual(await chipNames(), names);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `Forget ${names[0]}`);

    // Forgotten for good once the toast has gone by itself.
    await page.keyboard.press('Enter');
    await page.clock.runFor(11000);
    await page.waitForFunction(() => !document.getElementById('appToast').classList.contains('show'));
    const forgotten = names[0] === 'Receipts' ? first : second;
    // The forget is a bridge call the page does not wait for.
    for (let i = 0; i < 50 && !forgets().length; i++) { await new Promise((r) => setTimeout(r, 50)); }
    assert.deepEqual(forgets(), [forgotten]);
    const left = await app.session.call('search_indexed_folders');
    assert.deepEqual(left.map((f) => f.path), [forgotten === first ? second : first]);
    assert.deepEqual(await chipNames(), names.slice(1));
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
});
