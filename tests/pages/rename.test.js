// Rename journeys: a person analyses a folder, reviews and edits the names,
// renames into an output folder and undoes it — with the mouse, and with the
// keyboard alone.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, makeFolder, pngBytes } = require('./harness');
const { analysisDone, shownRows, tabTo, assertFocusVisible, axeViolations } = require('./helpers');

const FILES = {
  'scan001.txt': 'INVOICE 2024-03-15\nAcme Property Ltd\nRent for March, flat 4B. Total due 950 EUR.',
  'scan002.txt': 'Meeting notes 2024-05-02\nGarden committee: new hedge, compost bins, summer party.',
  'scan003.txt': 'Receipt\nCorner Bakery\n2 croissants, 1 coffee. Paid by card 2024-06-11.',
  'IMG_4410.png': pngBytes(64, 48, 3),
};

async function withApp(options, body) {
  const app = await startApp(options);
  try {
    await body(app);
    assert.deepEqual(app.errors.filter((e) => !/favicon/.test(e)), [], 'no script errors on the page');
  } finally {
    await app.close();
  }
}

test('Rename: analyse a folder, edit, exclude, rename into an output folder, undo', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const out = path.join(root, 'Sorted');
  fs.mkdirSync(out);
  const inbox = makeFolder(root, 'Inbox', FILES);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  await withApp({ settings: { output_folders: [out], default_profile: 'auto' } }, async (app) => {
    const { page } = app;
    // The native picker answers nothing headless: type the folder instead.
    await page.fill('#folderEdit', inbox);
    await page.press('#folderEdit', 'Enter');
    await page.waitForFunction(() => document.getElementById('folderName').textContent === 'Inbox');
    assert.equal(await page.isEnabled('#analyzeBtn'), true);

    await page.click('#analyzeBtn');
    await analysisDone(page);
    // The rows streamed in as cards arrived, with progress for each file.
    const progress = app.events('progress').map((p) => p.payload);
    assert.equal(progress.length, 4);
    assert.deepEqual(progress.map((p) => p.i), [1, 2, 3, 4]);
    assert.ok(progress.every((p) => p.n === 4 && typeof p.name === 'string' && 'errors' in p));
    assert.equal(app.events('card').length, 4);
    let rows = await shownRows(page);
    assert.equal(rows.length, 4);
    assert.match(await page.textContent('#statusLine'), /^Analyzed 4 files in /);
    assert.equal(await page.isHidden('#progressBox'), true, 'the progress card goes away when done');
    // The image row asked for its thumbnail and shows it.
    await page.waitForSelector('#view-rename .rcard .thumb img[src^="data:image/jpeg;base64,"]');
    assert.ok(app.calls.some((c) => c.op === 'rename_thumb' && c.args[0].endsWith('IMG_4410.png')));

    // Why this name: what was read, the fields and the model's own reply.
    const first = rows.find((r) => r.old === 'scan001.txt');
    await page.click(`.rcard[data-id="${first.id}"] button[aria-label^="Why this name"]`);
    await page.waitForSelector('#detailPanel:not([hidden])');
    const why = await page.textContent('#detailBody');
    assert.match(why, /Read the (text|document|file)/);
    assert.match(why, /Snippet/);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#detailPanel'), true);

    // Edit the first name with the keyboard: Enter edits, Enter keeps.
    await page.focus(`.rcard[data-id="${first.id}"]`);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-k')), 'name');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Acme_Rent_March');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('rcard')), true);

    // Exclude the meeting notes: the row goes, the file stays untouched.
    const notes = rows.find((r) => r.old === 'scan002.txt');
    await page.click(`.rcard[data-id="${notes.id}"] button[aria-label^="Leave scan002.txt out"]`);
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 3);
    rows = await shownRows(page);
    assert.ok(!rows.some((r) => r.old === 'scan002.txt'));

    // Rename into the output folder; the confirmation says how many go where.
    await page.selectOption('#destBox', out);
    assert.equal(await page.textContent('#applyBtn'), 'Rename 3 files');
    await page.click('#applyBtn');
    await page.waitForSelector('#confirmBox:not([hidden])');
    assert.equal(await page.textContent('#confirmText').then((s) => s.split('\n')[0]),
      `3 files will be renamed and moved to “${out}”.`);
    await page.click('#confirmYes');
    await page.waitForFunction(() => /Renamed 3 file/.test(document.getElementById('noticeBody').textContent));
    assert.match(await page.textContent('#noticeBody'), /^Renamed 3 files → Sorted\./);
    assert.equal(await page.textContent('#statusLine'), '', 'what the rename did is said once, in the notice');
    assert.ok(fs.existsSync(path.join(out, 'Acme_Rent_March.txt')), 'the edited name was used');
    assert.equal(fs.readdirSync(out).length, 3);
    assert.deepEqual(fs.readdirSync(inbox), ['scan002.txt'], 'the excluded file stayed');
    assert.equal(await page.isEnabled('#undoBtn'), true);
    rows = await shownRows(page);
    assert.equal(rows.filter((r) => r.marks.includes('Renamed')).length, 3);

    // Undo puts every file back under its old name.
    await page.click('#undoBtn');
    await page.waitForFunction(() => /Reverted 3 rename/.test(document.getElementById('noticeBody').textContent));
    assert.equal(await page.textContent('#statusLine'), '', 'and so is what the undo did');
    assert.deepEqual(fs.readdirSync(inbox).sort(), Object.keys(FILES).sort());
    assert.deepEqual(fs.readdirSync(out), []);
    assert.equal(await page.isEnabled('#undoBtn'), false);
  });
});

test('Rename with the keyboard alone', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const inbox = makeFolder(root, 'Letters', {
    'a.txt': 'Letter from the tax office about the 2023 return.',
    'b.txt': 'Water bill for the second quarter, City Utilities.',
  });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  await withApp({}, async (app) => {
    const { page } = app;
    await page.focus('body');
    await tabTo(page, '#folderEdit');
    await page.keyboard.type(inbox);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('folderName').textContent === 'Letters');
    await tabTo(page, '#analyzeBtn');
    await page.keyboard.press('Enter');
    await analysisDone(page);

    // Into the list: the current row takes the focus; arrows move.
    await tabTo(page, '#view-rename .rcard');
    const firstId = await page.evaluate(() => document.activeElement.dataset.id);
    await page.keyboard.press('ArrowDown');
    const secondId = await page.evaluate(() => document.activeElement.dataset.id);
    assert.notEqual(secondId, firstId);
    await assertFocusVisible(page);
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), firstId);

    // Escape cancels an edit, Enter keeps one.
    const before = await page.inputValue(`.rcard[data-id="${firstId}"] input[data-k="name"]`);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Thrown_Away');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue(`.rcard[data-id="${firstId}"] input[data-k="name"]`), before);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), firstId);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Tax_Office_Letter_2023');
    await page.keyboard.press('Enter');

    // Ctrl+Enter asks, Enter confirms: renamed in place.
    await page.keyboard.press('Control+Enter');
    await page.waitForSelector('#confirmBox:not([hidden])');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmYes');
    assert.match(await page.textContent('#confirmText'), /^2 files will be renamed where they are, in “Letters”\./);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /Renamed 2 file/.test(document.getElementById('noticeBody').textContent));
    assert.ok(fs.readdirSync(inbox).includes('Tax_Office_Letter_2023.txt'));

    // Ctrl+Z undoes the batch.
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => /Reverted 2 rename/.test(document.getElementById('noticeBody').textContent));
    assert.deepEqual(fs.readdirSync(inbox).sort(), ['a.txt', 'b.txt']);
  });
});

test('Rename: names that would collide in the batch are flagged before renaming', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const same = 'Quarterly report, Northwind Traders, revenue up four percent.';
  const inbox = makeFolder(root, 'Reports', { 'one.txt': same, 'two.txt': same, 'three.txt': 'Holiday photo list.' });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  await withApp({}, async (app) => {
    const { page } = app;
    await page.evaluate((f) => window.__setFolder(f), inbox);
    await page.click('#analyzeBtn');
    await analysisDone(page);
    // Byte-identical files are flagged once the run is done.
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard .mark').length > 0);
    let rows = await shownRows(page);
    const twins = rows.filter((r) => r.old === 'one.txt' || r.old === 'two.txt');
    for (const r of twins) {
      assert.ok(r.marks.includes('Duplicate'), `duplicate mark on ${r.old}: ${r.marks}`);
    }
    // Giving one file the other's name flags both before anything is renamed…
    const input = (id) => `.rcard[data-id="${id}"] input[data-k="name"]`;
    await page.fill(input(twins[1].id), await page.inputValue(input(twins[0].id)));
    const marked = (id) => page.waitForFunction((x) => Array.from(document.querySelectorAll(`.rcard[data-id="${x}"] .mark`))
      .some((m) => m.textContent === 'Same name'), id);
    await marked(twins[0].id);
    await marked(twins[1].id);
    await page.click('#applyBtn');
    assert.match(await page.textContent('#confirmText'), /2 files share a name with another file in this batch/);
    await page.click('#confirmNo');
    // …and editing one of them clears the flag at once.
    await page.fill(input(twins[0].id), 'Northwind_Report_Copy');
    await page.waitForFunction((id) => !Array.from(document.querySelectorAll(`.rcard[data-id="${id}"] .mark`))
      .some((m) => m.textContent === 'Same name'), twins[1].id);
    // The filter by text and by tags narrows the list.
    await page.fill('#findEdit', 'three');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 1);
    await page.fill('#findEdit', '');
    await page.fill('#tagEdit', 'name:northwind_report_copy');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 0);
    await page.fill('#tagEdit', 'nosuchtag:x');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 0);
    assert.equal(await page.textContent('#rowCount'), '0 of 3 files');
  });
});

test('Rename: Stop ends a slow run, and failed rows say what to do next', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const files = {};
  for (let i = 1; i <= 8; i++) { files[`note${i}.txt`] = `Note number ${i} about the allotment.`; }
  const inbox = makeFolder(root, 'Notes', files);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // Every answer is slow and a server error, so the run is long and each row fails.
  const model = { rules: [{ contains: [], status: 500, delay_seconds: 0.8, reply: 'compute error' }] };
  await withApp({ model, settings: { max_retries: 0 } }, async (app) => {
    const { page } = app;
    await page.evaluate((f) => window.__setFolder(f), inbox);
    await page.click('#analyzeBtn');
    await page.waitForSelector('#progressBox:not([hidden])');
    await page.waitForFunction(() => /1 of 8 files · 1 error/.test(document.getElementById('progressText').textContent));
    assert.equal(await page.getAttribute('#progressBar', 'aria-valuenow'), '13');
    await page.click('#stopBtn');
    await analysisDone(page);
    const done = app.events('done').at(-1).payload;
    assert.equal(done.stopped, true);
    assert.ok(done.total < 8, `stopped after ${done.total} files`);
    assert.match(await page.textContent('#statusLine'), new RegExp(`^Stopped after ${done.total} files?`));
    const failed = await page.textContent('#view-rename .rcard.is-failed .err');
    assert.equal(failed, 'The AI engine hit a snag — This file caused a server error — try Regenerate.');
    assert.equal(await page.isDisabled('#applyBtn'), true, 'nothing to rename when every row failed');
  });
});

// An empty file is left alone: a grey skipped row, not a red failure.
test('Rename: an empty file is a skipped row, not a failed one', { timeout: 60000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const inbox = makeFolder(root, 'Mixed', { 'empty.txt': '', 'bill.txt': 'Gas bill, March 2024.' });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  await withApp({}, async (app) => {
    const { page } = app;
    await page.evaluate((f) => window.__setFolder(f), inbox);
    await page.click('#analyzeBtn');
    await analysisDone(page);
    const rowOf = (name) => page.evaluate((n) => {
      const card = Array.from(document.querySelectorAll('#view-rename .rcard')).find((c) => c.querySelector('.old').textContent === n);
      const err = card.querySelector('.err');
      return { failed: card.classList.contains('is-failed'), skipped: card.classList.contains('is-skipped'),
        text: err ? err.textContent : '', greyAsOld: err ? getComputedStyle(err).color === getComputedStyle(card.querySelector('.old')).color : false };
    }, name);
    assert.deepEqual(await rowOf('empty.txt'), { failed: false, skipped: true,
      text: 'Skipped — the file is empty — There is nothing in it to name it by.', greyAsOld: true });
    assert.equal((await rowOf('bill.txt')).failed, false);
  });
});

// Analyze and Stop never drop the keyboard to the page: Analyze hands it to
// Stop, Stop keeps it while it waits, and the end of the run hands it to the list.
test('Rename: the focus goes on from Analyze to Stop to the list', { timeout: 90000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const files = {};
  for (let i = 1; i <= 6; i++) { files[`note${i}.txt`] = `Note number ${i} about the allotment.`; }
  const inbox = makeFolder(root, 'Notes', files);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const model = { rules: [{ contains: ['File content'], delay_seconds: 0.7, reply: 'allotment | note | garden' }] };
  await withApp({ model }, async (app) => {
    const { page } = app;
    const focused = () => page.evaluate(() => { const a = document.activeElement; return a.id || a.className; });
    await page.evaluate((f) => window.__setFolder(f), inbox);
    await page.focus('#analyzeBtn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#progressBox:not([hidden])');
    await page.waitForFunction(() => document.activeElement.id === 'stopBtn');
    await page.keyboard.press('Enter');
    assert.equal(await focused(), 'stopBtn', 'Stop keeps the focus while it waits');
    assert.equal(await page.getAttribute('#stopBtn', 'aria-disabled'), 'true');
    await analysisDone(page);
    await page.waitForFunction(() => !!document.activeElement.closest('#view-rename .rcard, #rnList'));
  });
});

// The bar shows the count it is given at once, so that on a fast run it
// never trails the counter beside it.
test('Rename: the progress bar keeps up with the counter', { timeout: 60000 }, async () => {
  await withApp({}, async (app) => {
    const { page } = app;
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    const shown = await page.evaluate(() => {
      document.getElementById('progressBox').hidden = false;
      const out = [];
      for (const [i, n] of [[1, 4], [3, 4], [4, 4]]) {
        window.__push('rename', 'progress', { i, n, name: 'f' + i + '.txt' });
        const fill = document.getElementById('progressFill');
        out.push([Math.round(100 * fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width),
          document.getElementById('progressText').textContent.split(' · ')[0]]);
      }
      return out;
    });
    assert.deepEqual(shown, [[25, '1 of 4 files'], [75, '3 of 4 files'], [100, '4 of 4 files']]);
  });
});

// "Couldn't start the analysis" is past once a server answers: the notice
// says so instead of staying.
test('Rename: a failed start gives way once the model server answers', { timeout: 60000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const inbox = makeFolder(root, 'Bills', { 'bill.txt': 'Gas bill, March 2024.' });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  await withApp({ settings: { base_url: 'http://127.0.0.1:9/v1', fallback_base_url: 'http://127.0.0.1:9/v1' } }, async (app) => {
    const { page } = app;
    await page.evaluate((f) => window.__setFolder(f), inbox);
    await page.click('#analyzeBtn');
    await page.waitForFunction(() => document.getElementById('noticeHead').textContent === 'Couldn’t start the analysis');
    // The engine's monitor sees a server come up.
    await page.evaluate(() => window.__status({ state: 'ok', text: '\u25cf Ready' }));
    await page.waitForFunction(() => document.getElementById('noticeBody').textContent === 'The model server answers now — press Analyze to start.');
    assert.equal(await page.isHidden('#noticeHead'), true);
    assert.equal(await page.getAttribute('#noticeBox', 'role'), 'status');
  });
});

// While the model loads, Analyze says it waits for it, with the engine's
// state, and promises names only once the run moves.
test('Rename: a run waits for the model to load and says so', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  const inbox = makeFolder(root, 'Notes', { 'a.txt': 'Gas bill, March 2024.', 'b.txt': 'Parking permit 2025.' });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // The first answer takes a while, as it does while the model loads.
  const model = { rules: [{ contains: ['File content'], delay_seconds: 2, reply: 'gas | bill | march', times: 1 }] };
  await withApp({ model }, async (app) => {
    const { page } = app;
    // What the engine's monitor says while the server loads its model.
    await page.evaluate(() => window.__status({ state: 'loading', text: '\u25d4 Loading model\u2026' }));
    await page.evaluate(() => {
      window.__hints = [];
      new MutationObserver(() => window.__hints.push(document.getElementById('analyzeHint').textContent))
        .observe(document.getElementById('analyzeHint'), { childList: true, characterData: true, subtree: true });
    });
    await page.evaluate((f) => window.__setFolder(f), inbox);
    await page.click('#analyzeBtn');
    await page.waitForFunction(() => /^Waiting for the model to load/.test(document.getElementById('analyzeHint').textContent));
    assert.equal(await page.textContent('#analyzeHint'), 'Waiting for the model to load… (AI engine: Loading model…)');
    await page.evaluate(() => window.__status({ state: 'ok', text: '\u25cf Ready' }));
    await page.waitForFunction(() => /^Analyzing — names appear below/.test(document.getElementById('analyzeHint').textContent));
    await analysisDone(page);
    const hints = await page.evaluate(() => window.__hints.filter((h) => /^(Waiting|Analyzing)/.test(h)));
    assert.match(hints[0], /^Waiting for the model to load/, hints.join(' | '));
    assert.equal(app.events('card').length, 2);
  });
});

// How fast this goes is measured by bench/pages_responsiveness.js; here only
// what the person sees.
test('Rename: 5,000 streamed rows keep only the rows on screen and filter by a word', { timeout: 120000 }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    // Pushed straight through window.__push, as the window delivers cards.
    await page.evaluate((n) => {
      for (let i = 1; i <= n; i++) {
        window.__push('rename', 'card', { row: {
          id: 'r' + i, ok: true, path: '/nowhere/file' + i + '.pdf', oldName: 'file' + i + '.pdf', icon: '', isImage: false,
          chipLabel: 'filing', chipColor: '#7c5cff', cached: false, stem: 'Invoice_' + i, ext: '.pdf',
          proposed: 'Invoice_' + i + '.pdf', review: [], rationale: { read: 'Read the document', fields: [], snippet: '' },
          learned: [], ruled: [], tags: { filing: 'filing', name: 'Invoice_' + i, date: '2024-01-' + String(i % 28 + 1).padStart(2, '0') },
          raw_output: '' } });
      }
    }, 5000);
    await page.waitForFunction(() => document.getElementById('rowCount').textContent === '5000 files');
    const onScreen = () => page.$$eval('#view-rename .rcard', (cards) => cards.map((c) => c.dataset.id));
    const first = await onScreen();
    assert.ok(first.length > 0 && first.length < 60, `${first.length} rows in the document`);
    assert.ok(first.includes('r1'));

    // Scrolled to the end, the last rows are drawn and the first ones are gone.
    await page.evaluate(() => { const s = document.getElementById('rnBody'); s.scrollTop = s.scrollHeight; });
    await page.waitForFunction(() => !!document.querySelector('#view-rename .rcard[data-id="r5000"]'));
    const last = await onScreen();
    assert.ok(last.length < 60, `${last.length} rows in the document`);
    assert.ok(!last.includes('r1'));

    // A word narrows the list to its one row.
    await page.fill('#findEdit', 'invoice_4999');
    await page.waitForFunction(() => document.getElementById('rowCount').textContent === '1 of 5000 files');
    await page.waitForFunction(() => document.querySelectorAll('#view-rename .rcard').length === 1);
    assert.deepEqual(await onScreen(), ['r4999']);
    await page.fill('#findEdit', '');
    await page.waitForFunction(() => document.getElementById('rowCount').textContent === '5000 files');
    assert.ok((await onScreen()).length < 60);
  } finally {
    await app.close();
  }
});

// The answer to analyze and the run's first pushes race each other: the page
// shows the run it started either way, and nothing of another run.
test('Rename: a run shows whether its pushes come before or after the answer to analyze', { timeout: 60000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const folder = makeFolder(root, 'Race', { 'a.txt': 'one', 'b.txt': 'two' });
  await withApp({}, async (app) => {
    const { page } = app;
    await page.evaluate((f) => window.__setFolder(f), folder);
    // The answer to analyze is held back until the test gives it.
    await page.evaluate(() => {
      const real = window.__bridge;
      window.__bridge = (op, args) => (op !== 'rename_analyze' ? real(op, args)
        : new Promise((resolve) => { window.__answerAnalyze = resolve; }));
    });
    const orders = [
      { name: 'pushes first', before: ['card r1', 'progress', 'stale'], after: ['card r2', 'done'] },
      { name: 'answer first', before: [], after: ['stale', 'card r1', 'progress', 'card r2', 'done'] },
    ];
    for (const [n, order] of orders.entries()) {
      await page.click('#analyzeBtn');
      await page.waitForFunction(() => typeof window.__answerAnalyze === 'function');
      await page.evaluate(({ order, run }) => {
        const row = (id) => ({ id, ok: true, path: '/nowhere/' + id + '.txt', oldName: id + '.txt', icon: '', isImage: false,
          chipLabel: 'filing', chipColor: '#7c5cff', cached: false, stem: 'Note_' + id, ext: '.txt', proposed: 'Note_' + id + '.txt',
          review: [], rationale: { read: 'Read the document', fields: [], snippet: '' }, learned: [], ruled: [], tags: {}, raw_output: '' });
        const send = (what) => {
          if (what === 'stale') { window.__push('rename', 'card', { run: run - 1, row: row('old') }); }
          else if (what === 'progress') { window.__push('rename', 'progress', { run, i: 1, n: 2, name: 'r1.txt', errors: 0 }); }
          else if (what === 'done') {
            window.__push('rename', 'done', { run, ok: 2, total: 2, errors: 0, reused: 0, elapsed: 1, mb: 0, skipped: '', stopped: false, undoable: false });
          } else { window.__push('rename', 'card', { run, row: row(what.split(' ')[1]) }); }
        };
        order.before.forEach(send);
        const answer = window.__answerAnalyze;
        window.__answerAnalyze = null;
        answer({ ok: true, total: 2, run });
        // A task later: the page has taken the answer by then.
        return new Promise((r) => setTimeout(r, 0)).then(() => order.after.forEach(send));
      }, { order, run: 10 + n });
      await analysisDone(page, n + 1);
      await page.waitForFunction(() => document.getElementById('rowCount').textContent === '2 files');
      assert.deepEqual((await shownRows(page)).map((r) => r.id), ['r1', 'r2'], order.name);
      assert.match(await page.textContent('#statusLine'), /^Analyzed 2 files in /, order.name);
    }
  });
});

test('Rename: the live example follows every set-up choice', { timeout: 60000 }, async (t) => {
  const app = await startApp();
  try {
    const { page } = app;
    const example = () => page.textContent('#exampleText');
    await page.selectOption('#profileBox', 'generic');
    await page.selectOption('#formatBox', 'kebab');
    await page.waitForFunction(() => /golden-retriever/.test(document.getElementById('exampleText').textContent));
    assert.equal(await example(), 'e.g. golden-retriever-running-on-beach');
    await page.selectOption('#dateModeBox', 'prefix');
    await page.waitForFunction(() => /2024-03-15-golden/.test(document.getElementById('exampleText').textContent));
    await page.selectOption('#dateModeBox', 'suffix');
    await page.selectOption('#formatBox', 'snake');
    await page.waitForFunction(() => /_2024-03-15$/.test(document.getElementById('exampleText').textContent));
    await page.selectOption('#dateSourceBox', 'created');
    await page.waitForFunction(() => /creation date/.test(document.getElementById('exampleNote').textContent));
    await page.selectOption('#languageBox', 'de');
    await page.waitForFunction(() => /written in German/.test(document.getElementById('exampleNote').textContent));
    // A style with a date field: the date read is the stamp, never a second date.
    await page.selectOption('#profileBox', 'document');
    await page.selectOption('#dateSourceBox', 'content');
    await page.waitForFunction(() => /acme/.test(document.getElementById('exampleText').textContent));
    assert.equal(await example(), 'e.g. acme_insurance_invoice_car_policy_renewal_2026-03-14');
    assert.match(await page.textContent('#exampleNote'), /^The date is the one the model reads in the file .*; without one, the date the file carries itself — a photo’s, an e-mail’s sent date, a PDF’s or Office document’s creation date — else its modification date\./);
  } finally {
    await app.close();
  }
});

// The page starts from the naming choices last made on it, in a new session
// too; "Set as default" is in sight, and only it changes the saved defaults.
for (const scheme of ['light', 'dark']) {
  test(`Rename: the last naming choices come back at the next start, ${scheme}`, { timeout: 90000 }, async () => {
    const first = await startApp({ colorScheme: scheme });
    const home = first.home;
    const config = () => JSON.parse(fs.readFileSync(path.join(home, '.corvane', 'config.json'), 'utf8'));
    try {
      const { page } = first;
      assert.equal(await page.isVisible('#saveDefaultsBtn'), true, 'Set as default is in sight');
      await page.selectOption('#formatBox', 'kebab');
      await page.selectOption('#languageBox', 'de');
      await page.waitForFunction(() => /written in German/.test(document.getElementById('exampleNote').textContent));
      await first.reload();
      assert.equal(await page.inputValue('#formatBox'), 'kebab', 'the page reloaded where it was');
      assert.equal(await page.inputValue('#languageBox'), 'de');
      assert.equal(config().name_format, undefined, 'the saved defaults stay');
      assert.deepEqual(await axeViolations(page), [], 'axe finds nothing');
      // Kept for the next start (which the session tests start).
      const kept = JSON.parse(fs.readFileSync(path.join(home, '.corvane', 'last_choices.json'), 'utf8'));
      assert.equal(kept.name_format, 'kebab');
      assert.equal(kept.filename_language, 'de');
    } finally {
      await first.close();
    }
  });
}

test('Menu actions run by name', { timeout: 60000 }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    for (const [name, view] of [['show-settings', 'settings'], ['show-history', 'history'], ['show-search', 'search'], ['show-rename', 'rename']]) {
      assert.equal(await page.evaluate((n) => window.__action(n), name), true);
      assert.equal(await page.evaluate(() => window.__activeView), view);
    }
    await page.evaluate(() => window.__action('show-settings'));
    assert.equal(await page.evaluate(() => window.__action('find')), true);
    assert.equal(await page.evaluate(() => [window.__activeView, document.activeElement.id].join()), 'rename,findEdit');
    assert.equal(await page.evaluate(() => window.__action('no-such-action')), false);
  } finally {
    await app.close();
  }
});

// `quillet DIR2` while DIR1 is being analysed (a drop, or the folder typed or
// chosen): the header keeps naming DIR1 as long as its rows are listed, and
// DIR2 follows when the run ends — analysed when it was dropped.
test('Rename: a folder handed over during an analysis waits for it to end', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const notes = {};
  for (let i = 1; i <= 5; i++) { notes[`note${i}.txt`] = `Note number ${i} about the allotment.`; }
  const slow = makeFolder(root, 'Allotment', notes);
  const letters = { 'gas.txt': 'Gas bill, March 2024.', 'permit.txt': 'Parking permit renewal 2025.' };
  // The allotment notes are answered slowly, everything else at once.
  const model = { rules: [{ contains: ['allotment'], status: 500, delay_seconds: 0.5, reply: 'busy' }] };
  await withApp({ model, settings: { max_retries: 0 } }, async (app) => {
    const { page } = app;
    const CASES = [
      { name: 'dropped', hook: '__dropFolder', folder: makeFolder(root, 'Letters', letters), analysed: true },
      { name: 'typed', hook: '__setFolder', folder: makeFolder(root, 'Typed', letters), analysed: false },
    ];
    for (const c of CASES) {
      const runs = await page.evaluate(() => window.__analyzeDone);
      await page.evaluate((f) => window.__setFolder(f), slow);
      await page.click('#analyzeBtn');
      await page.waitForSelector('#progressBox:not([hidden])');
      await page.evaluate(([hook, f]) => window[hook](f), [c.hook, c.folder]);
      assert.equal(await page.textContent('#noticeHead'), `Next: “${path.basename(c.folder)}”`, c.name);
      await page.waitForFunction(() => /^[12] of 5 files/.test(document.getElementById('progressText').textContent));
      assert.equal(await page.textContent('#folderName'), 'Allotment', `${c.name}: the header names the folder being listed`);
      await analysisDone(page, runs + (c.analysed ? 2 : 1));
      await page.waitForFunction((n) => document.getElementById('folderName').textContent === n, path.basename(c.folder));
      const analysed = app.calls.filter((x) => x.op === 'rename_analyze').map((x) => x.args[0]);
      if (c.analysed) {
        assert.equal(analysed.at(-1), c.folder, `${c.name}: analysed after the run`);
        assert.deepEqual((await shownRows(page)).map((r) => r.old).sort(), Object.keys(letters).sort());
      } else {
        assert.equal(analysed.at(-1), slow, `${c.name}: opened, not analysed`);
        assert.equal(await page.isEnabled('#analyzeBtn'), true);
      }
    }
  });
});

// Output folders are kept in Settings; the Rename page offers one saved there
// the first time its destination list is looked at.
test('Rename: an output folder saved in Settings is offered at once', { timeout: 60000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillet-files-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const out = path.join(root, 'Sorted');
  fs.mkdirSync(out);
  await withApp({}, async (app) => {
    const { page } = app;
    const offered = () => page.$$eval('#destBox option', (o) => o.map((x) => x.value));
    assert.ok(!(await offered()).includes(out));
    await page.click('.side-btn[data-page="settings"]');
    app.pickFolder(out);
    await page.click('#addOutput');
    await page.waitForFunction((o) => document.getElementById('outputList').textContent.includes(o), out);
    await page.click('#settingsSaveBtn');
    await page.waitForFunction(() => /^✓/.test(document.getElementById('saveMsg').textContent));
    await page.click('.side-btn[data-page="rename"]');
    await page.waitForFunction((o) => Array.from(document.getElementById('destBox').options).some((x) => x.value === o), out, { timeout: 3000 });
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'destBox', 'offered before the list is opened');
    assert.deepEqual(await offered(), ['', out, 'organize:', 'tags:']);
  });
});

// A page switched to from the menu (or a shortcut) takes the keyboard: its
// heading has the focus, with a ring, and Tab goes on inside the page.
test('A page shown from the menu takes the keyboard focus', { timeout: 60000 }, async () => {
  await withApp({}, async (app) => {
    const { page } = app;
    for (const view of ['search', 'history', 'settings', 'rename']) {
      await page.focus('.side-btn[data-page="rename"]');
      assert.equal(await page.evaluate((v) => window.__action('show-' + v), view), true);
      assert.equal(await page.evaluate(() => window.__activeView), view);
      assert.equal(await page.evaluate((v) => document.activeElement.matches(`#view-${v} h1`), view), true, `${view}: its heading`);
      await assertFocusVisible(page);
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate((v) => !!document.activeElement.closest(`#view-${v}`), view), true, `${view}: Tab stays in the page`);
      await assertFocusVisible(page);
    }
  });
});
