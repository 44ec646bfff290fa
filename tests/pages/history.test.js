// History journeys: a batch renamed on the Rename page is listed, opened,
// partly undone file by file and exported for bookkeeping.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, makeFolder } = require('./harness');
const { analyseAndRename, assertFocusVisible } = require('./helpers');

const FILES = {
  'doc1.txt': 'Electricity bill, Northern Power, January 2024, 61 EUR.',
  'doc2.txt': 'Dentist appointment reminder for 2024-02-14 at 9:30.',
  'doc3.txt': 'Library card renewal, City Library, valid until 2026.',
};

// The Paperwork folder of FILES and a running app; the folder goes with the test.
async function paperwork(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  return { inbox: makeFolder(root, 'Paperwork', FILES), app: await startApp() };
}

test('History: a rename batch is listed, expanded, undone one file at a time and exported', { timeout: 120000 }, async (t) => {
  const { inbox, app } = await paperwork(t);
  try {
    const { page } = app;
    // The user's download folder is the XDG one, not ~/Downloads.
    const saved = path.join(app.home, 'Saved');
    fs.mkdirSync(saved);
    fs.mkdirSync(path.join(app.home, '.config'), { recursive: true });
    fs.writeFileSync(path.join(app.home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Saved"\n');

    // Nothing renamed yet: History says so.
    await page.click('.side-btn[data-page="history"]');
    assert.equal(await page.isVisible('#histEmpty'), true);
    assert.equal(await page.isDisabled('#hsClear'), true);

    // A batch of three, renamed in place on the Rename page.
    await page.click('.side-btn[data-page="rename"]');
    await analyseAndRename(page, inbox, 3);
    const renamed = fs.readdirSync(inbox).sort();
    assert.equal(renamed.length, 3);
    assert.deepEqual(renamed.filter((n) => n in FILES), [], 'every file got a new name');

    // History lists the batch as soon as it is shown.
    await page.click('.side-btn[data-page="history"]');
    await page.waitForFunction(() => document.querySelectorAll('#histList .hist-row').length === 1);
    assert.equal(await page.isHidden('#histEmpty'), true);
    const row = '#histList .hist-row';
    assert.equal(await page.textContent(`${row} .hs-count`), '3 files');
    assert.equal(await page.textContent(`${row} .hs-folder`), 'Paperwork');
    assert.equal(await page.textContent(`${row} .pill`), 'Renamed');
    assert.match(await page.textContent(`${row} .hs-title strong`), /^\d{4}-\d\d-\d\d \d\d:\d\d$/);

    // Expanding shows each file's before and after names.
    await page.click(`${row} .hs-toggle`);
    assert.equal(await page.getAttribute(`${row} .hs-toggle`, 'aria-expanded'), 'true');
    await page.waitForFunction(() => document.querySelectorAll('.hs-renames tbody tr').length === 3);
    const pairs = await page.$$eval('.hs-renames tbody tr', (trs) => trs.map((tr) => ({
      old: tr.querySelector('.old').textContent, now: tr.querySelector('.new').textContent })));
    assert.deepEqual(pairs.map((p) => path.basename(p.old)).sort(), Object.keys(FILES).sort());
    assert.deepEqual(pairs.map((p) => path.basename(p.now)).sort(), renamed);

    // Undo one file: it gets its old name back on disk, the others stay.
    const onDisk = (name) => path.join(inbox, path.basename(name));
    const first = { old: onDisk(pairs[0].old), now: onDisk(pairs[0].now) };
    await page.click(`.hs-renames tbody tr:nth-child(1) button`);
    await page.waitForFunction(() => document.getElementById('hsMessage').textContent === 'Name restored.');
    assert.ok(fs.existsSync(first.old), `${first.old} is back`);
    assert.ok(!fs.existsSync(first.now), `${first.now} is gone`);
    assert.equal(fs.readdirSync(inbox).length, 3);
    await page.waitForFunction(() => document.querySelector('#histList .hist-row .pill').textContent === '1 of 3 restored');
    await page.waitForFunction(() => document.querySelectorAll('.hs-renames tbody tr').length === 3);
    assert.equal(await page.textContent('.hs-renames tbody tr:nth-child(1) .pill'), 'Restored');
    assert.equal(await page.$$eval('.hs-renames tbody tr button', (b) => b.length), 2);

    // Export: a CSV of the whole journal lands in the download folder.
    await page.click('#hsExportCsv');
    await page.waitForFunction(() => /^Exported /.test(document.getElementById('hsMessage').textContent));
    const message = await page.textContent('#hsMessage');
    const m = /^Exported 3 renames → (quillet-history-\d{8}-\d{6}\.csv)$/.exec(message);
    assert.ok(m, message);
    assert.deepEqual(fs.readdirSync(saved), [m[1]]);
    const lines = fs.readFileSync(path.join(saved, m[1]), 'utf8').split('\r\n');
    assert.equal(lines[0], 'batch,when,folder,profile,old_name,new_name,undone');
    assert.equal(lines.length, 5, 'three records and the final line end');
    assert.equal(lines[4], '');
    const undone = lines.slice(1, 4).filter((l) => l.endsWith(',True'));
    assert.equal(undone.length, 1);
    assert.ok(undone[0].includes(`,${path.basename(first.old)},${path.basename(first.now)},`), undone[0]);
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
});

// Undoing with the keyboard: the pressed button goes away or is disabled,
// and the focus moves to its neighbour instead of falling to the document.
test('History: after an undo the focus stays with the batch', { timeout: 120000 }, async (t) => {
  const { inbox, app } = await paperwork(t);
  try {
    const { page } = app;
    await analyseAndRename(page, inbox, 3);
    await page.click('.side-btn[data-page="history"]');
    await page.waitForSelector('#histList .hist-row');
    await page.focus('#histList .hs-toggle');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('.hs-renames tbody tr button').length === 3);
    const labels = await page.$$eval('.hs-renames tbody tr button', (b) => b.map((x) => x.getAttribute('aria-label')));

    // One file: the focus goes to the next file's Undo.
    await page.focus('.hs-renames tbody tr:nth-child(1) button');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('hsMessage').textContent === 'Name restored.');
    await page.waitForFunction((l) => document.activeElement.getAttribute('aria-label') === l, labels[1]);
    await assertFocusVisible(page);

    // The whole batch: its Undo is disabled now, the focus is on the batch.
    await page.focus('#histList .hist-row .hs-top .btn');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#histList .hist-row .pill').textContent === 'Restored');
    await page.waitForFunction(() => document.activeElement.classList.contains('hs-toggle'));
    await assertFocusVisible(page);
    assert.deepEqual(fs.readdirSync(inbox).sort(), Object.keys(FILES).sort());
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
});
