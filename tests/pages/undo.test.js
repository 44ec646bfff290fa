// Undo as the Rename page shows it: one Undo takes back everything the last
// Rename did, filing into category folders included, and after any undo —
// from the page or from History — the review list shows what is true and
// renames again.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, makeFolder } = require('./harness');
const { analysisDone, shownRows } = require('./helpers');

const FILES = {
  'doc1.txt': 'Electricity bill, Northern Power, January 2024, 61 EUR.',
  'doc2.txt': 'Dentist appointment reminder for 2024-02-14 at 9:30.',
  'doc3.txt': 'Library card renewal, City Library, valid until 2026.',
  'doc4.txt': 'Invoice 2291 from Green Leaf Garden Supplies, March 2024.',
};

function tree(dir) {
  if (!fs.existsSync(dir)) { return []; }
  const out = [];
  for (const name of fs.readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    out.push(fs.statSync(full).isDirectory() ? name + '/' : name);
    if (fs.statSync(full).isDirectory()) { tree(full).forEach((n) => out.push(name + '/' + n)); }
  }
  return out;
}

async function analyse(page, folder) {
  const before = await page.evaluate(() => window.__analyzeDone || 0);
  await page.evaluate((f) => window.__setFolder(f), folder);
  await page.click('#analyzeBtn');
  await analysisDone(page, before + 1);
}

async function renameAll(page, n) {
  assert.equal(await page.textContent('#applyBtn'), `Rename ${n} files`);
  // A hidden notice keeps its words: clear them, so the wait below sees this
  // rename's message and not an earlier one's.
  await page.evaluate(() => { document.getElementById('noticeBody').textContent = ''; });
  await page.click('#applyBtn');
  await page.click('#confirmYes');
  await page.waitForFunction((k) => new RegExp('Renamed ' + k + ' file').test(document.getElementById('noticeBody').textContent), n);
}

// The value of `read` once it equals `want`, or its last value after 5 s.
async function settled(read, want) {
  const until = Date.now() + 5000;
  let v = await read();
  while (v !== want && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
    v = await read();
  }
  return v;
}

const renamedMarks = async (page) => (await shownRows(page)).filter((r) => r.marks.includes('Renamed')).length;

test('Undo takes back a whole filing into category folders, and the list renames again', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const inbox = makeFolder(root, 'Paperwork', FILES);
  const filed = path.join(root, 'Filed');
  const app = await startApp({ settings: { organize_base: filed } });
  try {
    const { page } = app;
    await analyse(page, inbox);
    await page.selectOption('#destBox', 'organize:');
    await renameAll(page, 4);
    assert.deepEqual(fs.readdirSync(inbox), [], 'every file was filed');
    const folders = fs.readdirSync(filed);
    assert.ok(folders.length >= 1, `category folders: ${folders}`);
    assert.equal(await renamedMarks(page), 4);

    // One Undo: every file of the Rename comes back, the folders Quillet made go.
    await page.click('#undoBtn');
    await page.waitForFunction(() => /Reverted 4 rename/.test(document.getElementById('noticeBody').textContent));
    assert.deepEqual(fs.readdirSync(inbox).sort(), Object.keys(FILES).sort());
    assert.deepEqual(tree(filed), [], `left behind: ${tree(filed)}`);
    assert.equal(await page.isEnabled('#undoBtn'), false);
    assert.equal(await settled(() => renamedMarks(page), 0), 0, 'the cards show what is true');

    // The rows point at the files where they are now: renaming in place works.
    await page.selectOption('#destBox', '');
    await renameAll(page, 4);
    const now = fs.readdirSync(inbox);
    assert.equal(now.length, 4);
    assert.deepEqual(now.filter((n) => n in FILES), [], 'every file got its new name');
  } finally {
    await app.close();
  }
});

test('An undo from History puts the Rename page\'s rows back', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const inbox = makeFolder(root, 'Letters', FILES);
  const app = await startApp();
  try {
    const { page } = app;
    await analyse(page, inbox);
    await renameAll(page, 4);
    assert.equal(await renamedMarks(page), 4);

    await page.click('.side-btn[data-page="history"]');
    await page.waitForSelector('#histList .hist-row');
    await page.click('#histList .hist-row .hs-top .btn');
    await page.waitForFunction(() => document.querySelector('#histList .hist-row .pill').textContent === 'Restored');
    assert.deepEqual(fs.readdirSync(inbox).sort(), Object.keys(FILES).sort());

    await page.click('.side-btn[data-page="rename"]');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 4);
    assert.equal(await settled(() => renamedMarks(page), 0), 0, 'no card still says Renamed');
    assert.equal(await page.isEnabled('#undoBtn'), false, 'nothing of the page is left to undo');
    const notice = await page.isVisible('#noticeBox') ? await page.textContent('#noticeBody') : '';
    assert.doesNotMatch(notice, /Undo is available/, 'the page no longer offers an undo it does not have');
    await renameAll(page, 4);
    assert.deepEqual(fs.readdirSync(inbox).filter((n) => n in FILES), []);
  } finally {
    await app.close();
  }
});
