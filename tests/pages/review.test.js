// Reviewing many proposals: the cards that need a look, the order of the
// list, renaming only some files, leaving files out and putting them back,
// and keeping the names while adding tags.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, makeFolder } = require('./harness');
const { analysisDone, shownRows, assertFocusVisible, tabTo, axeViolations } = require('./helpers');

// Five letters; the one that says "Stray" is named by a sender and a date
// that appear nowhere in it.
const FILES = {
  '1007.txt': 'Receipt from Corner Bakery, coffee, 2024-06-11.',
  '103.txt': 'Invoice from Acme Property, rent for March, 2024-03-15.',
  '2.txt': 'Stray note without a sender.',
  '20.txt': 'Letter from Garden Club about the hedge, 2024-05-02.',
  '3.txt': 'Statement from City Bank for April, 2024-04-30.',
};
const MODEL = { rules: [{ contains: ['Stray'], reply: '2023-01-05 | globex | letter | invented topic' }] };

async function withApp(options, body) {
  const app = await startApp(options);
  try {
    await body(app);
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
}

function tempRoot(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  return root;
}

async function analyse(page, folder) {
  await page.evaluate((f) => window.__setFolder(f), folder);
  await page.click('#analyzeBtn');
  await analysisDone(page);
  await page.waitForFunction(() => /^5 files$/.test(document.getElementById('rowCount').textContent));
}

// The Rename button's words once the page has drawn them.
async function applyLabel(page, text, why) {
  await page.waitForFunction((t) => document.getElementById('applyBtn').textContent === t, text, { timeout: 5000 })
    .catch(() => {});
  assert.equal(await page.textContent('#applyBtn'), text, why);
}

const card = (id) => `#view-rename .rcard[data-id="${id}"]`;
const byOld = (rows, name) => rows.find((r) => r.old === name);

test('Review: names in natural order, only the cards that need a look, Rename takes the shown files', { timeout: 120000 }, async (t) => {
  const inbox = makeFolder(tempRoot(t), 'Inbox', FILES);
  await withApp({ model: MODEL, settings: { default_profile: 'document' } }, async (app) => {
    const { page } = app;
    await analyse(page, inbox);
    // Numbers in names compare as numbers.
    let rows = await shownRows(page);
    assert.deepEqual(rows.map((r) => r.old), ['2.txt', '3.txt', '20.txt', '103.txt', '1007.txt']);

    // The made-up sender and date mark their card, and the count says so.
    const stray = byOld(rows, '2.txt');
    assert.ok(stray.marks.includes('?'), `the card asks for a look: ${stray.marks}`);
    assert.equal(rows.filter((r) => r.marks.includes('?')).length, 1);
    assert.equal(await page.textContent('#lookCount'), '1');
    await page.click(`${card(stray.id)} button[aria-label^="Why this name"]`);
    await page.waitForSelector('#detailPanel:not([hidden])');
    const why = await page.textContent('#detailBody');
    assert.match(why, /sender: “globex” does not appear in the file/);
    assert.match(why, /The date 2023-01-05 does not appear in the file/);
    await page.keyboard.press('Escape');

    // Only the cards that need a look; Rename offers those alone.
    await page.click('#lookBtn');
    assert.equal(await page.getAttribute('#lookBtn', 'aria-pressed'), 'true');
    await page.waitForFunction(() => document.getElementById('rowCount').textContent === '1 of 5 files');
    rows = await shownRows(page);
    assert.deepEqual(rows.map((r) => r.old), ['2.txt']);
    await applyLabel(page, 'Rename 1 shown file');
    await page.click('#applyBtn');
    await page.waitForSelector('#confirmBox:not([hidden])');
    assert.equal(await page.textContent('#confirmTitle'), 'Rename 1 shown file?');
    assert.match(await page.textContent('#confirmText'), /4 files not shown are left out and keep their names\./);
    await page.click('#confirmYes');
    await page.waitForFunction(() => /Renamed 1 file/.test(document.getElementById('noticeBody').textContent));
    const left = fs.readdirSync(inbox);
    assert.ok(!left.includes('2.txt'), 'the shown file was renamed');
    for (const name of ['3.txt', '20.txt', '103.txt', '1007.txt']) { assert.ok(left.includes(name), `${name} kept its name`); }

    // A word in the find box is a filter too.
    await page.click('#lookBtn');
    await page.fill('#findEdit', '10');
    await page.waitForFunction(() => document.getElementById('rowCount').textContent === '2 of 5 files');
    await applyLabel(page, 'Rename 2 shown files');
  });
});

// The model's confidence per field is not asked for yet; the page orders by
// it wherever a row carries one.
test('Review: order by confidence puts the least sure first', { timeout: 60000 }, async () => {
  await withApp({}, async (app) => {
    const { page } = app;
    await page.evaluate(() => {
      const row = (id, key, confidence, look) => ({ id, ok: true, path: '/nowhere/' + id + '.pdf', oldName: id + '.pdf', icon: '',
        isImage: false, chipLabel: 'filing', chipColor: '#7c5cff', cached: false, stem: 'Name_' + id, ext: '.pdf',
        proposed: 'Name_' + id + '.pdf', review: look ? ['sender: “x” does not appear in the file'] : [], look,
        rationale: { read: 'Read the document', fields: [], snippet: '' }, learned: [], ruled: [], tags: {}, raw_output: '',
        sortKey: key, ...(confidence === null ? {} : { confidence }) });
      [row('a', 'a', 90, false), row('b', 'b', null, true), row('c', 'c', 30, true), row('d', 'd', null, false), row('e', 'e', 90, true)]
        .forEach((r) => window.__push('rename', 'card', { row: r }));
    });
    await page.waitForFunction(() => document.getElementById('rowCount').textContent === '5 files');
    assert.deepEqual((await shownRows(page)).map((r) => r.id), ['a', 'b', 'c', 'd', 'e']);
    await page.selectOption('#orderBox', 'confidence');
    await page.waitForFunction(() => document.querySelector('#view-rename .rcard[data-id="c"]').style.top === '0px');
    // Least sure first; at the same confidence, the cards that need a look.
    assert.deepEqual((await shownRows(page)).map((r) => r.id), ['c', 'e', 'a', 'b', 'd']);
    assert.equal(await page.textContent('#lookCount'), '3');
  });
});

test('Review: several cards chosen by mouse and keys are renamed or left out together, and put back', { timeout: 120000 }, async (t) => {
  const inbox = makeFolder(tempRoot(t), 'Inbox', FILES);
  await withApp({ model: MODEL, settings: { default_profile: 'document' } }, async (app) => {
    const { page } = app;
    await analyse(page, inbox);
    const rows = await shownRows(page);
    const id = (name) => byOld(rows, name).id;

    // Ctrl+click adds, Shift+click reaches from the last one chosen.
    await page.click(`${card(id('2.txt'))} .old`);
    await page.click(`${card(id('20.txt'))} .old`, { modifiers: ['Control'] });
    await applyLabel(page, 'Rename 2 chosen files');
    await page.click(`${card(id('1007.txt'))} .old`, { modifiers: ['Shift'] });
    await applyLabel(page, 'Rename 3 chosen files');
    assert.equal(await page.getAttribute(card(id('103.txt')), 'aria-selected'), 'true');
    assert.equal(await page.getAttribute(card(id('3.txt')), 'aria-selected'), 'false');

    // Left out together; the toast's Undo puts them back where they were.
    await page.focus(card(id('103.txt')));
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 2);
    await page.waitForFunction(() => /Left 3 files out of this batch/.test(document.getElementById('appToast').textContent));
    await page.click('#appToast .toast-action');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 5);
    assert.deepEqual((await shownRows(page)).map((r) => r.old), ['2.txt', '3.txt', '20.txt', '103.txt', '1007.txt']);
    await applyLabel(page, 'Rename 5 files', 'put back, they are no longer chosen');

    // With the keyboard alone: Shift+Down chooses, Delete leaves out, the
    // row menu puts back.
    await page.focus(card(id('2.txt')));
    await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    await assertFocusVisible(page);
    await applyLabel(page, 'Rename 3 chosen files');
    await page.keyboard.press('Escape');
    await applyLabel(page, 'Rename 5 files', 'Escape lets the choice go');
    await page.keyboard.press('Control+Space');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Control+Space');
    await applyLabel(page, 'Rename 2 chosen files');
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 3);
    await page.keyboard.press('Shift+F10');
    await page.waitForSelector('#rowMenu:not([hidden])');
    const items = await page.$$eval('#rowMenu .rn-menu-item', (b) => b.map((x) => x.textContent));
    assert.ok(items.some((x) => x.startsWith('Put the 2 files left out back')), items.join(' / '));
    for (let i = 0; i < items.length && !(await page.evaluate(() => /^Put the/.test(document.activeElement.textContent))); i++) {
      await page.keyboard.press('ArrowDown');
    }
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 5);

    // Chosen files are renamed together, the others keep their names.
    await page.click(`${card(id('3.txt'))} .old`);
    await page.click(`${card(id('103.txt'))} .old`, { modifiers: ['Control'] });
    await page.click('#applyBtn');
    await page.waitForSelector('#confirmBox:not([hidden])');
    assert.match(await page.textContent('#confirmText'), /3 files not chosen are left out and keep their names\./);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /Renamed 2 file/.test(document.getElementById('noticeBody').textContent));
    const left = fs.readdirSync(inbox);
    assert.ok(!left.includes('3.txt') && !left.includes('103.txt'));
    for (const name of ['2.txt', '20.txt', '1007.txt']) { assert.ok(left.includes(name), `${name} kept its name`); }
  });
});

test('Review: keep names — add tags, and undo', { timeout: 120000 }, async (t) => {
  const inbox = makeFolder(tempRoot(t), 'Inbox', FILES);
  await withApp({ model: MODEL, settings: { default_profile: 'document' } }, async (app) => {
    const { page } = app;
    await analyse(page, inbox);
    await page.selectOption('#destBox', 'tags:');
    await applyLabel(page, 'Add tags to 5 files');
    await page.click('#applyBtn');
    await page.waitForSelector('#confirmBox:not([hidden])');
    assert.equal(await page.textContent('#confirmTitle'), 'Add tags to 5 files?');
    assert.match(await page.textContent('#confirmText'), /^5 files will keep their names and get the names’ words as tags and a description/);
    await page.click('#confirmYes');
    await page.waitForFunction(() => /Tagged 5 file/.test(document.getElementById('noticeBody').textContent));
    assert.deepEqual(fs.readdirSync(inbox).sort(), Object.keys(FILES).sort(), 'every file kept its name');
    const rows = await shownRows(page);
    assert.equal(rows.filter((r) => r.marks.includes('Tagged')).length, 5);
    assert.match(await page.textContent(`${card(byOld(rows, '103.txt').id)} .tagline`), /^Tags added: \S/);

    // History lists the tags each file got; one file is undone there alone.
    await page.evaluate(() => window.__shellShow('history'));
    await page.waitForSelector('#histList .hist-row');
    await page.click('#histList .hs-toggle');
    await page.waitForSelector('.hs-renames tbody tr');
    assert.match(await page.textContent('.hs-renames tbody tr td.new'), /^Tags: \S/);
    assert.match(await page.getAttribute('.hs-renames tbody tr button', 'aria-label'), /^Undo: take the tags off \S+\.txt$/);
    await page.click('.hs-renames tbody tr button');
    await page.waitForSelector('.hs-renames tbody tr .pill');
    await page.evaluate(() => window.__shellShow('rename'));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#view-rename .rcard .mark'))
      .filter((m) => m.textContent === 'Tagged').length === 4);

    // The rest with Undo on the Rename page.
    await page.click('#undoBtn');
    await page.waitForFunction(() => /Reverted 4/.test(document.getElementById('noticeBody').textContent));
    assert.equal((await shownRows(page)).filter((r) => r.marks.includes('Tagged')).length, 0);

    // A disk that keeps no tags refuses each file, and the notice says why.
    await page.evaluate(() => {
      const real = window.__bridge;
      window.__bridge = (op, args) => (op !== 'rename_apply' ? real(op, args) : Promise.resolve({
        ok: true, tagged: true, renamed: 0, applied: [], skipped: [], undoable: false,
        failed: [{ id: 'x', name: '2.txt', error: 'this disk can’t keep tags (its file system holds no extended attributes)' }],
        failedHead: '1 file(s) could not be tagged', failedAdvice: 'They keep their tags as they were.',
        message: '1 file(s) could not be tagged. They keep their tags as they were.' }));
    });
    await page.click('#applyBtn');
    await page.click('#confirmYes');
    await page.waitForFunction(() => /could not be tagged/.test(document.getElementById('noticeHead').textContent));
    assert.match(await page.textContent('#noticeList'), /2\.txt: this disk can’t keep tags \(its file system holds no extended attributes\)/);
  });
});

for (const scheme of ['light', 'dark']) {
  test(`Review with the keyboard alone, ${scheme}`, { timeout: 120000 }, async (t) => {
    const inbox = makeFolder(tempRoot(t), 'Inbox', FILES);
    await withApp({ model: MODEL, settings: { default_profile: 'document' }, colorScheme: scheme }, async (app) => {
      const { page } = app;
      await analyse(page, inbox);
      await page.focus('body');
      // The look filter and the order are reached with Tab and worked with Space and the arrows.
      await tabTo(page, '#lookBtn');
      await page.keyboard.press('Space');
      await page.waitForFunction(() => document.getElementById('rowCount').textContent === '1 of 5 files');
      await page.keyboard.press('Space');
      await page.waitForFunction(() => document.getElementById('rowCount').textContent === '5 files');
      await tabTo(page, '#orderBox');
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => document.getElementById('orderBox').value === 'confidence');
      await page.keyboard.press('ArrowUp');
      await page.waitForFunction(() => document.getElementById('orderBox').value === 'name');
      assert.deepEqual(await axeViolations(page), []);

      // Into the list: Shift+Down chooses, Delete leaves out, Ctrl+A takes every shown card.
      await tabTo(page, '#view-rename .rcard');
      await page.keyboard.press('Shift+ArrowDown');
      await applyLabel(page, 'Rename 2 chosen files');
      assert.deepEqual(await axeViolations(page), [], 'chosen cards');
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 3);
      await assertFocusVisible(page);
      // F6 reaches the toast, whose Undo puts both back.
      await page.waitForFunction(() => /Left 2 files out/.test(document.getElementById('appToast').textContent));
      await page.keyboard.press('F6');
      await page.waitForFunction(() => document.activeElement && document.activeElement.closest && !!document.activeElement.closest('#appToast'));
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Undo');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 5);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('rcard')), true, 'the keyboard is back on the list');
      await page.keyboard.press('Control+A');
      await applyLabel(page, 'Rename 5 chosen files');
      await page.keyboard.press('Escape');
      await applyLabel(page, 'Rename 5 files');
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('#confirmBox:not([hidden])');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmYes');
      await page.keyboard.press('Escape');
    });
  });
}
