/* History page controller: batches newest first, each expandable to its
   renames; undo of a batch or of one file; export; clear. */
var call = window.__pageCall('history_');
var list = document.getElementById('histList');
var empty = document.getElementById('histEmpty');
var messageBox = document.getElementById('hsMessage');
var expanded = {}; // batch id → true while shown

var ICON_UNDO = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M6 4L3 7l3 3M3.5 7H10a3 3 0 010 6H7" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>';
var ICON_CHEVRON = '<svg class="icon chevron" viewBox="0 0 16 16" aria-hidden="true"><path d="M6 4l4 4-4 4" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>';

var el = window.__el;

function say(text, kind) {
  messageBox.textContent = text || '';
  messageBox.className = 'hs-message' + (kind ? ' ' + kind : '');
}

var problem = window.__problem;
function failed(err) {
  say('Something went wrong: ' + problem(err), 'bad');
}

var plural = window.__plural;

var folderName = window.__baseName;

// Where the focus goes once the list is drawn again after an undo: the
// pressed button is gone or disabled, so its row's next undo button, or the
// batch it belongs to.
var focusAfter = null; // {batch, rename (index in its table) or undefined}

function focusInBatch(batchId) {
  var row = list.querySelector('.hist-row[data-batch="' + batchId + '"]');
  if (!row) { if (window.__returnFocus) { window.__returnFocus(null); } return; }
  var undo = row.querySelector('.hs-top .btn');
  (undo && !undo.disabled ? undo : row.querySelector('.hs-toggle')).focus();
}

function renderRenames(box, batchId, renames) {
  box.innerHTML = '';
  var table = el('table', 'hs-renames');
  var cap = el('caption', 'sr-only', 'Files renamed in this batch');
  table.appendChild(cap);
  var head = el('tr');
  ['Before', 'After', ''].forEach(function (t) {
    var th = el('th', '', t);
    th.scope = 'col';
    if (!t) { th.appendChild(el('span', 'sr-only', 'Action')); }
    head.appendChild(th);
  });
  var thead = el('thead');
  thead.appendChild(head);
  table.appendChild(thead);
  var body = el('tbody');
  (renames || []).forEach(function (r) {
    var tr = el('tr', r.undone ? 'is-undone' : '');
    tr.appendChild(el('td', 'old', r.old));
    // A file tagged instead of renamed kept its name: its tags are what changed.
    var tagged = typeof r.tags === 'string';
    tr.appendChild(el('td', 'new', tagged ? 'Tags: ' + (r.tags.split(',').join(', ') || 'none') : r['new']));
    var td = el('td', 'act');
    if (r.undone) {
      td.appendChild(el('span', 'pill', 'Restored'));
    } else {
      var b = el('button', 'btn small');
      b.type = 'button';
      b.innerHTML = ICON_UNDO;
      b.appendChild(document.createTextNode('Undo'));
      // The accessible name starts with the visible word, for voice control.
      b.setAttribute('aria-label', tagged ? 'Undo: take the tags off ' + r.old : 'Undo: give ' + r['new'] + ' back its old name ' + r.old);
      b.addEventListener('click', function () {
        var index = Array.prototype.indexOf.call(body.children, tr);
        b.disabled = true;
        call('undo_one', r.id, batchId).then(function (res) {
          say(res.message, res.ok ? 'ok' : 'bad');
          focusAfter = { batch: batchId, rename: index };
          render(res.batches);
        }).catch(function (e) { b.disabled = false; failed(e); });
      });
      td.appendChild(b);
    }
    tr.appendChild(td);
    body.appendChild(tr);
  });
  table.appendChild(body);
  box.appendChild(table);
  if (focusAfter && focusAfter.batch === batchId && focusAfter.rename !== undefined) {
    var buttons = Array.prototype.slice.call(body.querySelectorAll('tr'));
    var at = focusAfter.rename;
    focusAfter = null;
    var after = buttons.slice(at).concat(buttons.slice(0, at).reverse())
      .map(function (tr) { return tr.querySelector('button'); }).filter(Boolean)[0];
    if (after) { after.focus(); } else { focusInBatch(batchId); }
  }
}

function loadRenames(box, batchId) {
  box.innerHTML = '';
  box.appendChild(el('p', 'hint', 'Loading…'));
  call('renames', batchId).then(function (res) {
    renderRenames(box, batchId, res.renames);
  }).catch(failed);
}

function render(batches) {
  Array.prototype.slice.call(list.querySelectorAll('.hist-row')).forEach(function (r) { r.remove(); });
  batches = batches || [];
  empty.hidden = batches.length > 0;
  document.getElementById('hsClear').disabled = batches.length === 0;
  batches.forEach(function (b) {
    var row = el('div', 'hist-row');
    row.setAttribute('role', 'listitem');
    row.setAttribute('data-batch', String(b.id));
    var top = el('div', 'hs-top');
    var toggle = el('button', 'hs-toggle');
    toggle.type = 'button';
    var detailsId = 'hsBatch' + b.id;
    toggle.setAttribute('aria-controls', detailsId);
    toggle.setAttribute('aria-expanded', expanded[b.id] ? 'true' : 'false');
    toggle.innerHTML = ICON_CHEVRON;
    var title = el('span', 'hs-title');
    title.appendChild(el('strong', '', b.when));
    title.appendChild(el('span', 'hs-count', plural(b.count, 'file', 'files')));
    toggle.appendChild(title);
    var meta = el('span', 'hs-meta');
    meta.appendChild(el('span', 'chip', b.profile || 'generic'));
    var folder = el('span', 'hs-folder', folderName(b.folder));
    folder.title = b.folder;
    meta.appendChild(folder);
    toggle.appendChild(meta);
    // Named by what it shows (date, count, profile, folder); the state pill
    // beside it and aria-expanded say the rest.
    top.appendChild(toggle);
    var state = el('span', 'pill ' + (b.active > 0 ? 'ok' : ''),
      b.active > 0 ? (b.active === b.count ? 'Renamed' : (b.count - b.active) + ' of ' + b.count + ' restored') : 'Restored');
    top.appendChild(state);
    var undo = el('button', 'btn');
    undo.type = 'button';
    undo.innerHTML = ICON_UNDO;
    undo.appendChild(document.createTextNode('Undo batch'));
    undo.disabled = !(b.active > 0);
    undo.setAttribute('aria-label', 'Undo batch of ' + b.when + ' (' + plural(b.active, 'file', 'files') + ')');
    undo.addEventListener('click', function () {
      undo.disabled = true;
      call('undo', b.id).then(function (res) {
        say(res.detail ? res.message + '\n' + res.detail : res.message, res.detail ? 'bad' : 'ok');
        focusAfter = { batch: b.id };
        render(res.batches);
      }).catch(function (e) { undo.disabled = false; failed(e); });
    });
    top.appendChild(undo);
    row.appendChild(top);
    var details = el('div', 'hs-details');
    details.id = detailsId;
    details.hidden = !expanded[b.id];
    row.appendChild(details);
    if (expanded[b.id]) { loadRenames(details, b.id); }
    toggle.addEventListener('click', function () {
      expanded[b.id] = !expanded[b.id];
      toggle.setAttribute('aria-expanded', expanded[b.id] ? 'true' : 'false');
      details.hidden = !expanded[b.id];
      if (expanded[b.id]) { loadRenames(details, b.id); }
    });
    list.appendChild(row);
  });
  // A batch undone as a whole: the focus stays on its row. One file undone
  // waits for the batch's files to be drawn again (renderRenames).
  if (focusAfter && focusAfter.rename === undefined) {
    var batch = focusAfter.batch;
    focusAfter = null;
    focusInBatch(batch);
  } else if (focusAfter && !expanded[focusAfter.batch]) {
    focusAfter = null;
  }
}

function refresh() {
  return call('batches').then(render).catch(failed);
}

function exportAs(format) {
  call('export', format).then(function (res) {
    say(res.message, res.ok ? 'ok' : 'bad');
    if (res.ok && window.__toast) { window.__toast(res.message); }
  }).catch(failed);
}
document.getElementById('hsExportCsv').addEventListener('click', function () { exportAs('csv'); });
document.getElementById('hsExportJson').addEventListener('click', function () { exportAs('json'); });
document.getElementById('hsClear').addEventListener('click', function () {
  call('clear_all').then(function (res) {
    if (res.ok) { expanded = {}; say(res.message, 'ok'); }
    render(res.batches);
    // Clear is disabled once nothing is left: the focus goes to the page.
    if (document.getElementById('hsClear').disabled && window.__returnFocus) { window.__returnFocus(null); }
  }).catch(failed);
});

// A batch applied on the Rename page shows up whenever History is opened.
document.addEventListener('quillet:view', function (e) {
  if (e.detail === 'history') { refresh(); }
});

call('bootstrap').then(function (b) { render(b && b.batches); }).catch(function () {});
