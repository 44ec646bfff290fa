/* Rename page controller. */
var $ = function (id) { return document.getElementById(id); };
var call = window.__pageCall('rename_');
window.__analyzeDone = window.__analyzeDone || 0;

var ORGANIZE = 'organize:';
var TAGS = 'tags:'; // keep the names and write the fields on the files as tags
var SVG = 'http://www.w3.org/2000/svg';
var ICONS = {
  regen: 'M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7',
  look: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  why: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 7.5v.5',
  exclude: 'M5 12h14',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  warn: 'M12 3l10 18H2zM12 10v4M12 17.5v.5',
  copy: 'M8 8h12v12H8zM4 16V4h12',
  same: 'M4 12h16M4 7h16M4 17h16',
  learned: 'M12 3l2.6 5.6 6.1.7-4.5 4.2 1.2 6-5.4-3-5.4 3 1.2-6L3.3 9.3l6.1-.7z',
  rule: 'M4 6h16M4 12h10M4 18h6',
  check: 'M5 12l5 5 9-10',
  eye: 'M3 12h18',
  doc: 'M6 3h8l5 5v13H6zM14 3v5h5'
};

function icon(name, cls) {
  var svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'icon' + (cls ? ' ' + cls : ''));
  svg.setAttribute('aria-hidden', 'true');
  var p = document.createElementNS(SVG, 'path');
  p.setAttribute('d', ICONS[name]);
  svg.appendChild(p);
  return svg;
}

var el = window.__el;
var plural = window.__plural;
function baseName(p) { var s = String(p || '').replace(/\/+$/, ''); var i = s.lastIndexOf('/'); return i < 0 ? s : s.slice(i + 1) || '/'; }
function dirName(p) { var s = String(p || ''); var i = s.lastIndexOf('/'); return i <= 0 ? '/' : s.slice(0, i); }
var toast = window.__toast;
var toastError = window.__toastError;

/* ---- State ---------------------------------------------------------------
   rows: every review row in arrival order (the source of truth); byId: id →
   row; view: indexes of the rows that pass the filters, in order. Each row
   carries the page's own fields: name (the stem being proposed, possibly
   edited), rev (raised on every change, so rendering knows what to redo). */
var state = {
  folder: '', boot: null, presets: [], rows: [], byId: {}, view: [],
  current: -1, running: false, runStart: 0, lastApplied: [], undoable: false,
  run: null, starting: false, unknownRuns: [],
  collide: {}, dupOf: {}, filterText: '', filterTags: [],
  // The review's own view: only the cards that need a look, and its order
  // ('name', the natural order of file names, or 'confidence', least sure first).
  lookOnly: false, order: 'name',
  // Cards chosen with Shift or Ctrl (id → true), and where a Shift range starts.
  chosen: {}, anchor: null,
  // What was left out, latest last: groups of {row, at} that can be put back.
  leftOut: []
};

function rowName(r) { return (r.name || '') + (r.ext || ''); }
function touch(r) { r.rev = (r.rev || 0) + 1; }

/* ---- Frame batching: pushes and edits queue work, one frame applies it. */
var pending = { cards: [], filter: false, render: false, marks: false, measure: false, frame: 0 };
function schedule(what) {
  if (what) { pending[what] = true; }
  if (pending.frame) { return; }
  pending.frame = requestAnimationFrame(flush);
}
function flush() {
  pending.frame = 0;
  if (pending.cards.length) {
    var cards = pending.cards;
    pending.cards = [];
    cards.forEach(addRow);
    pending.filter = true;
    pending.marks = true;
  }
  if (pending.marks) { pending.marks = false; computeCollisions(); pending.render = true; }
  if (pending.filter) { pending.filter = false; applyFilter(); pending.render = true; }
  if (pending.measure) { pending.measure = false; if (measure()) { pending.render = true; } }
  if (pending.render) { pending.render = false; render(); updateApplyBar(); }
}

function addRow(r) {
  if (!r || !r.id) { return; }
  var old = state.byId[r.id];
  prepare(r);
  if (old) {
    var i = state.rows.indexOf(old);
    if (i >= 0) { state.rows[i] = r; } else { state.rows.push(r); }
  } else {
    state.rows.push(r);
  }
  state.byId[r.id] = r;
}

function prepare(r) {
  r.name = r.stem || '';
  r.ext = r.ext || '';
  r.rev = 1;
  r.tags = r.tags || {};
  r.review = r.review || [];
  r.searchText = ((r.oldName || '') + '\n' + (r.proposed || '')).toLowerCase();
}

/* ---- Collisions inside the batch and duplicates -------------------------- */
function destinationFolder(r) {
  var dest = $('destBox').value;
  if (dest && dest.indexOf(ORGANIZE) === 0) { return null; } // category folders: the engine keeps names unique
  if (dest === TAGS) { return null; } // the names stay as they are
  return dest || dirName(r.path);
}

// A run's names come unique from the plan; edited names, a name suggested
// again, watched files' rows and a shared output folder can still meet.
function computeCollisions() {
  var seen = {};
  var collide = {};
  state.rows.forEach(function (r) {
    if (!r.ok || r.done || !r.name) { return; }
    var folder = destinationFolder(r);
    if (folder === null) { return; }
    var key = folder + '\n' + rowName(r).toLowerCase();
    if (seen[key]) { collide[r.id] = seen[key]; collide[seen[key]] = r.id; } else { seen[key] = r.id; }
  });
  Object.keys(collide).concat(Object.keys(state.collide)).forEach(function (id) {
    if ((collide[id] || null) !== (state.collide[id] || null) && state.byId[id]) { touch(state.byId[id]); }
  });
  state.collide = collide;
}

function findDuplicates() {
  call('find_duplicates').then(function (r) {
    var dupOf = {};
    ((r && r.groups) || []).forEach(function (group) {
      group.forEach(function (id) {
        var others = group.filter(function (x) { return x !== id; });
        dupOf[id] = others;
        if (state.byId[id]) { touch(state.byId[id]); }
      });
    });
    state.dupOf = dupOf;
    var n = Object.keys(dupOf).length;
    if (n) { setStatus(state.doneLine + ' ' + plural(n, 'file') + ' ' + (n === 1 ? 'is a byte-identical copy' : 'are byte-identical copies') + ' — see the “Duplicate” marks.'); }
    schedule('render');
  }).catch(function () {});
}

/* ---- Filters ------------------------------------------------------------- */
function parseTagQuery(text) {
  return String(text || '').trim().split(/\s+/).filter(Boolean).map(function (tok) {
    var m = /^([^:<>=]+)(:|>=|<=|>|<|=)(.*)$/.exec(tok);
    if (!m) { return { any: tok.toLowerCase() }; }
    return { key: m[1].toLowerCase(), op: m[2], value: m[3].toLowerCase() };
  });
}

function tagMatch(r, q) {
  var tags = r.tags || {};
  if (q.any !== undefined) {
    return Object.keys(tags).some(function (k) { return String(tags[k]).toLowerCase().indexOf(q.any) >= 0; });
  }
  var key = Object.keys(tags).filter(function (k) { return k.toLowerCase() === q.key; })[0];
  if (key === undefined) { return false; }
  var v = String(tags[key]).toLowerCase();
  switch (q.op) {
    case ':': return v.indexOf(q.value) >= 0;
    case '=': return v === q.value;
    case '>': return v > q.value;
    case '<': return v < q.value;
    case '>=': return v >= q.value;
    case '<=': return v <= q.value;
  }
  return false;
}

function applyFilter() {
  var needle = state.filterText;
  var tags = state.filterTags;
  // The view may still point at rows a removal or a put-back has moved:
  // a current row no longer there is none.
  var currentRow = state.view[state.current] !== undefined ? state.rows[state.view[state.current]] : undefined;
  var currentId = currentRow ? currentRow.id : null;
  var view = [];
  for (var i = 0; i < state.rows.length; i++) {
    var r = state.rows[i];
    if (needle && r.searchText.indexOf(needle) < 0 && rowName(r).toLowerCase().indexOf(needle) < 0) { continue; }
    if (tags.length && !tags.every(function (q) { return tagMatch(r, q); })) { continue; }
    if (state.lookOnly && !needsLook(r)) { continue; }
    view.push(i);
  }
  sortView(view);
  state.view = view;
  state.current = -1;
  if (currentId) {
    for (var j = 0; j < view.length; j++) { if (state.rows[view[j]].id === currentId) { state.current = j; break; } }
  }
  if (state.current < 0 && view.length) { state.current = 0; }
  var total = state.rows.length;
  $('rowCount').textContent = total ? (view.length === total ? plural(total, 'file') : view.length + ' of ' + plural(total, 'file')) : '';
  var looks = state.rows.filter(needsLook).length;
  $('lookCount').textContent = String(looks);
  $('lookBtn').title = 'Show only the ' + plural(looks, 'file') + ' that need' + (looks === 1 ? 's' : '') + ' a look before renaming';
  $('rnEmpty').hidden = total > 0;
  $('rnNoMatch').hidden = !total || view.length > 0;
  $('clearBtn').disabled = total === 0;
  // A grid without rows is no grid: the list leaves the page while the
  // filters hide every row.
  list.hidden = view.length === 0;
  $('rnKeys').hidden = list.hidden;
  list.setAttribute('aria-rowcount', String(view.length));
}

// A card the person should check before renaming: a field not found in the
// file, one the model is unsure of, a name it could not make.
function needsLook(r) { return !!(r.ok && !r.done && r.look); }

// The natural order of names comes from the bridge (its sortKey); by
// confidence, the least sure first, then those that need a look.
function sortView(view) {
  var rows = state.rows;
  var byName = function (a, b) {
    var x = rows[a].sortKey || '', y = rows[b].sortKey || '';
    return x < y ? -1 : x > y ? 1 : a - b;
  };
  if (state.order === 'confidence') {
    var sure = function (r) { return typeof r.confidence === 'number' ? r.confidence : 101; };
    view.sort(function (a, b) {
      var d = sure(rows[a]) - sure(rows[b]);
      if (d) { return d; }
      var l = (needsLook(rows[b]) ? 1 : 0) - (needsLook(rows[a]) ? 1 : 0);
      return l || byName(a, b);
    });
  } else {
    view.sort(byName);
  }
}

/* ---- Virtual list --------------------------------------------------------
   Only the rows inside the scrolled window (plus a margin) exist; the list is
   as tall as all rows. Every row has the same layout, so one measured height
   serves all of them: it is measured from the rows on screen and measured
   again whenever one of them changes size (zoom, larger text, the density,
   a narrower window), keeping the row at the top of the screen in place. */
var rnBody = $('rnBody');
var rnView = rnBody.closest('main') || rnBody.parentElement;
// The box that scrolls the list: the page body, or in a window too short for
// a fixed header and bar, the whole view.
function scroller() { return getComputedStyle(rnBody).overflowY === 'visible' ? rnView : rnBody; }
// Where the list starts inside the scrolled content of `box`.
function listTop(box) { return list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop; }
var list = $('rnList');
var rendered = {}; // row id → element
var rowStep = 68;  // a row's height plus the gap below it, as last measured
function rowGap() { return document.documentElement.classList.contains('compact') ? 6 : 8; }
function pitch() { return rowStep; }
var resized = window.ResizeObserver ? new ResizeObserver(function () { schedule('measure'); }) : null;

// Takes the height of the rows on screen; true when it changed.
function measure() {
  var tallest = 0;
  Object.keys(rendered).forEach(function (id) { tallest = Math.max(tallest, rendered[id].offsetHeight); });
  if (!tallest) { return false; }
  var step = tallest + rowGap();
  if (step === rowStep) { return false; }
  var box = scroller();
  var above = box.scrollTop - listTop(box);
  var firstRow = above > 0 ? above / rowStep : 0;
  rowStep = step;
  list.style.height = Math.max(0, state.view.length * rowStep - rowGap()) + 'px';
  if (above > 0) { box.scrollTop = listTop(box) + firstRow * rowStep; }
  return true;
}

function render(again) {
  var h = pitch();
  list.style.height = Math.max(0, state.view.length * h - rowGap()) + 'px';
  var box = scroller();
  var top = box.scrollTop - listTop(box);
  // While the list is still below the fold, its first screenful is made
  // anyway, so the rows are there the moment they scroll into view.
  var screenful = Math.ceil(box.clientHeight / h);
  var first = Math.min(state.view.length, Math.max(0, Math.floor(top / h) - 4));
  var last = Math.min(state.view.length, Math.max(first, Math.floor(top / h)) + screenful + 5);
  var keep = {};
  var focused = document.activeElement;
  var currentShown = false;
  for (var i = first; i < last; i++) {
    var r = state.rows[state.view[i]];
    keep[r.id] = true;
    var card = rendered[r.id];
    if (!card) {
      card = buildCard(r);
      rendered[r.id] = card;
      list.appendChild(card);
      if (resized) { resized.observe(card); }
    } else if (card._rev !== r.rev) {
      fillCard(card, r);
    }
    card.style.top = (i * h) + 'px';
    card.setAttribute('aria-rowindex', String(i + 1));
    var isCurrent = i === state.current;
    currentShown = currentShown || isCurrent;
    card.classList.toggle('is-current', isCurrent);
    card.classList.toggle('is-chosen', !!state.chosen[r.id]);
    card.setAttribute('aria-selected', state.chosen[r.id] ? 'true' : 'false');
    card.tabIndex = isCurrent ? 0 : -1;
  }
  Object.keys(rendered).forEach(function (id) {
    var c = rendered[id];
    if (keep[id]) { return; }
    if (c.contains(focused)) { currentShown = true; return; } // never pull the row out from under the keyboard
    if (resized) { resized.unobserve(c); }
    c.remove();
    delete rendered[id];
  });
  // The list stays one Tab stop when its current row is scrolled away: the
  // list itself takes the focus and hands it to that row.
  list.tabIndex = currentShown || !state.view.length ? -1 : 0;
  if (!again && measure()) { render(true); return; }
  requestThumbs();
}
[rnBody, rnView].forEach(function (box) { box.addEventListener('scroll', function () { schedule('render'); }, { passive: true }); });
window.addEventListener('resize', function () { schedule('render'); });
list.addEventListener('focus', function (e) {
  if (e.target === list && state.view.length) { setCurrent(Math.max(0, state.current), true); }
});

function mark(kind, iconName, text, title) {
  var m = el('span', 'mark ' + kind);
  m.appendChild(icon(iconName));
  m.appendChild(document.createTextNode(text));
  if (title) { m.title = title; }
  return m;
}

function docIcon(r) {
  var d = el('span', 'doc');
  d.appendChild(icon('doc'));
  var ext = String(r.oldName || '').split('.').pop();
  d.appendChild(el('span', 'ext', ext && ext !== r.oldName ? ext.toUpperCase().slice(0, 4) : ''));
  return d;
}

var cardSeq = 0;
function buildCard(r) {
  var card = el('div', 'rcard');
  card.setAttribute('role', 'row');
  card.dataset.id = r.id;
  card._descId = 'rowWhy' + (++cardSeq);
  card.setAttribute('aria-describedby', card._descId);
  card.addEventListener('focusin', function () { setCurrentById(card.dataset.id, false); });
  // The press moves the focus, and with it the current row, before the
  // click: the row current before it is the one a Ctrl+click adds to.
  card.addEventListener('mousedown', function () {
    var row = state.rows[state.view[state.current]];
    state.pressedFrom = row ? row.id : null;
  });
  card.addEventListener('click', function (e) {
    if (e.target.closest && e.target.closest('input, button')) { setCurrentById(card.dataset.id, false); return; }
    choose(card.dataset.id, e.shiftKey ? 'range' : e.ctrlKey || e.metaKey ? 'toggle' : 'one', state.pressedFrom);
    setCurrentById(card.dataset.id, false);
  });
  card.addEventListener('contextmenu', function (e) {
    e.preventDefault();
    openRowMenu(card.dataset.id, { x: e.clientX, y: e.clientY });
  });
  fillCard(card, r);
  return card;
}

// What a screen reader says for a row: the names, then the marks that ask
// for attention; the reasons behind them are its description.
function rowLabel(r) {
  if (!r.ok) { return (r.oldName || '') + ' — ' + (r.errorHead || 'failed'); }
  if (r.done && r.tagged) { return r.oldName + ' — tags added'; }
  if (r.done) { return 'Renamed from ' + r.doneFrom + ' to ' + r.oldName; }
  var notes = rowNotes(r).map(function (n) { return n.say || n.label; });
  return (r.oldName || '') + ' → ' + rowName(r) + (notes.length ? '. ' + notes.join(', ') : '');
}

function fillCard(card, r) {
  card._rev = r.rev;
  card.setAttribute('aria-label', rowLabel(r));
  var keepFocus = card.contains(document.activeElement) ? document.activeElement.getAttribute('data-k') : null;
  var editing = keepFocus === 'name';
  if (editing) { // the person is typing: only the marks and the field's fault may change
    card.querySelector('.marks').replaceWith(buildMarks(r, card._descId));
    showNameFault(card, r);
    return;
  }
  card.textContent = '';
  // A file left alone on purpose (empty, or kept private) is no failure.
  card.classList.toggle('is-failed', !r.ok && !r.skipped);
  card.classList.toggle('is-skipped', !r.ok && !!r.skipped);
  card.classList.toggle('is-done', !!r.done);
  var thumb = el('div', 'thumb');
  thumb.setAttribute('role', 'gridcell');
  var cached = r.isImage ? thumbCache[r.path] : null;
  if (cached) {
    var img = el('img');
    img.src = cached;
    img.alt = '';
    thumb.appendChild(img);
  } else {
    thumb.appendChild(docIcon(r));
  }
  thumb.firstChild.setAttribute('aria-hidden', 'true');
  card.appendChild(thumb);

  var names = el('div', 'names');
  names.setAttribute('role', 'gridcell');
  names.appendChild(el('div', 'old', r.done && !r.tagged ? 'Renamed from ' + r.doneFrom : r.oldName));
  if (r.ok && r.tagged) {
    names.appendChild(el('div', 'tagline', 'Tags added: ' + tagWords(r).join(', ')));
  } else if (r.ok) {
    var edit = el('div', 'edit');
    var input = el('input');
    input.type = 'text';
    input.value = r.name;
    input.spellcheck = false;
    input.tabIndex = -1; // reached with Enter on the row, so the list stays one Tab stop
    input.setAttribute('data-k', 'name');
    input.setAttribute('aria-label', 'New name for ' + (r.oldName || 'file'));
    input.disabled = !!r.done;
    input.addEventListener('focus', function () { input._before = r.name; });
    input.addEventListener('input', function () {
      r.name = input.value;
      r.edited = r.name !== (r.stem || '');
      touch(r); // the next frame redraws the row's marks, not the field being typed in
      card.setAttribute('aria-label', rowLabel(r));
      schedule('marks');
    });
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        input.value = input._before !== undefined ? input._before : r.name;
        r.name = input.value;
        r.edited = r.name !== (r.stem || '');
        touch(r);
        schedule('marks');
        card.focus();
      } else if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey) {
        e.preventDefault();
        card.focus();
      }
    });
    edit.appendChild(input);
    if (r.ext) { edit.appendChild(el('span', 'ext', r.ext)); }
    names.appendChild(edit);
    var fault = el('div', 'name-fault');
    fault.id = card._descId + 'Fault';
    names.appendChild(fault);
  } else {
    names.appendChild(el('div', 'err', (r.errorHead || 'Couldn’t analyze this file') + ' — ' + (r.errorDetail || '')));
  }
  card.appendChild(names);
  card.appendChild(buildMarks(r, card._descId));
  showNameFault(card, r);

  var acts = rowActions(r);
  card.appendChild(acts);
  if (keepFocus) {
    var again = card.querySelector('[data-k="' + keepFocus + '"]');
    if (again && !again.disabled) { again.focus(); } else { card.focus(); }
  }
}

// The row buttons are cloned from one template (cheaper than building five
// icons per row while scrolling) and answered by one listener on the list.
// They are out of the Tab order: the row's keys and its menu (Shift+F10)
// reach the same actions, and Right arrow walks through them.
var ACTIONS = [
  ['why', 'why', 'Why this name: '],
  ['regen', 'regen', 'Suggest another name for '],
  ['look', 'look', 'Preview '],
  ['exclude', 'exclude', 'Leave {} out of this batch'],
  ['trash', 'trash', 'Move {} to the Trash']
];
var actsTemplate = null;
function rowActions(r) {
  if (!actsTemplate) {
    actsTemplate = el('div', 'acts');
    actsTemplate.setAttribute('role', 'gridcell');
    ACTIONS.forEach(function (a, i) {
      var b = el('button', 'icon-btn');
      b.type = 'button';
      b.tabIndex = -1;
      b.setAttribute('data-act', a[0]);
      b.setAttribute('data-k', 'act' + i);
      b.appendChild(icon(a[1]));
      actsTemplate.appendChild(b);
    });
  }
  var acts = actsTemplate.cloneNode(true);
  var name = r.oldName || 'this file';
  Array.prototype.forEach.call(acts.children, function (b, i) {
    var text = ACTIONS[i][2].indexOf('{}') >= 0 ? ACTIONS[i][2].replace('{}', name) : ACTIONS[i][2] + name;
    b.setAttribute('aria-label', text);
    b.title = text;
    if (r.done && ACTIONS[i][0] !== 'look') { b.disabled = true; }
  });
  return acts;
}

function runAction(act, id) {
  var r = state.byId[id];
  if (!r) { return; }
  if (act === 'why') { openDetail(id); } else if (act === 'regen') { regenerate(id); } else if (act === 'look') { quickLook(r.path); } else if (act === 'exclude') { exclude(chosenWith(id)); } else if (act === 'putback') { putBack(state.leftOut[state.leftOut.length - 1]); } else if (act === 'trash') { trash(id); } else if (act === 'edit') { editName(id); }
}

list.addEventListener('click', function (e) {
  var b = e.target.closest && e.target.closest('button[data-act]');
  var card = b && b.closest('.rcard');
  if (!card) { return; }
  e.stopPropagation();
  runAction(b.getAttribute('data-act'), card.dataset.id);
});

// Why a USB stick, a Windows disk or a network share would refuse a name
// (the bridge's r.fsWindows says the file is on one); '' when it holds it.
function windowsNameProblem(name) {
  var cant = 'A USB stick or Windows disk can\'t hold ';
  for (var i = 0; i < name.length; i++) {
    var code = name.charCodeAt(i);
    if (code < 0x20 || code === 0x7f) { return cant + 'a control character (U+' + ('000' + code.toString(16).toUpperCase()).slice(-4) + ') in a name'; }
    if ('<>:"\\|?*'.indexOf(name[i]) >= 0) { return cant + '“' + name[i] + '” in a name'; }
  }
  if (/[. ]$/.test(name)) { return cant + 'a name ending in ' + (/\.$/.test(name) ? '“.”' : 'a space'); }
  var base = name.split('.')[0];
  if (/^(con|prn|aux|nul|com[1-9]|lpt[1-9]) *$/i.test(base)) { return cant + '“' + base + '” as a name'; }
  return '';
}

// The marks of a row that ask for attention, with the reasons behind them.
function rowNotes(r) {
  var notes = [];
  if (!r.ok || r.done) { return notes; }
  if (state.collide[r.id]) {
    var other = state.byId[state.collide[r.id]];
    notes.push({ kind: 'bad', icon: 'same', label: 'Same name',
      why: 'Another file in this batch would get the same name' + (other ? ': ' + other.oldName : '') + '. Edit one of them.' });
  }
  var unfit = r.fsWindows ? windowsNameProblem(rowName(r).trim()) : '';
  if (unfit) { notes.push({ kind: 'bad', icon: 'warn', label: 'Name', why: unfit }); }
  if (state.dupOf[r.id]) {
    var twins = state.dupOf[r.id].map(function (id) { return state.byId[id] ? state.byId[id].oldName : id; });
    notes.push({ kind: 'warn', icon: 'copy', label: 'Duplicate', why: 'Byte-identical to ' + twins.join(', ') });
  }
  if (r.review.length) { notes.push({ kind: 'warn', icon: 'warn', label: '?', say: 'Needs a look', why: r.review.join('\n') }); }
  if ((r.learned || []).length) { notes.push({ kind: 'info', icon: 'learned', label: 'Learned', why: r.learned.map(function (l) { return l.from + ' → ' + l.to; }).join('\n') }); }
  if ((r.ruled || []).length) { notes.push({ kind: 'info', icon: 'rule', label: 'Rule', why: r.ruled.map(function (x) { return (x.contains ? '“' + x.contains + '”: ' : '') + x.action + (x.value ? ' “' + x.value + '”' : ''); }).join('\n') }); }
  if (r.watched) { notes.push({ kind: 'info', icon: 'eye', label: 'Watched', why: 'Found in a watched folder' }); }
  if (r.edited) { notes.push({ kind: 'info', icon: 'check', label: 'Edited', why: '' }); }
  return notes;
}

// What is wrong with the name in the field (a clash, a name the disk cannot
// hold), shown under it and as the field's description while it stands.
function showNameFault(card, r) {
  var input = card.querySelector('input[data-k="name"]');
  var line = card.querySelector('.name-fault');
  if (!input || !line) { return; }
  var faults = rowNotes(r).filter(function (n) { return n.kind === 'bad'; })
    .map(function (n) { return n.why; });
  line.textContent = faults.join(' ');
  if (faults.length) {
    input.setAttribute('aria-invalid', 'true');
    input.setAttribute('aria-describedby', line.id);
  } else {
    input.removeAttribute('aria-invalid');
    input.removeAttribute('aria-describedby');
  }
}

// Marks that ask for attention come first: a narrow row cuts from the end.
// Their tooltips are also the row's description, read with the row.
function buildMarks(r, descId) {
  var marks = el('div', 'marks');
  marks.setAttribute('role', 'gridcell');
  var reasons = [];
  if (r.done) { marks.appendChild(mark('good', 'check', r.tagged ? 'Tagged' : 'Renamed')); }
  rowNotes(r).forEach(function (n) {
    marks.appendChild(mark(n.kind, n.icon, n.label, n.why));
    if (n.why) { reasons.push((n.say || n.label) + ': ' + n.why.replace(/\n/g, '; ')); }
  });
  if (r.chipLabel) {
    var chip = el('span', 'chip');
    var dot = el('span', 'dot');
    dot.style.background = r.chipColor || '#6b7280';
    chip.appendChild(dot);
    chip.appendChild(document.createTextNode(r.chipLabel));
    chip.title = 'Naming style';
    marks.appendChild(chip);
  }
  var desc = el('span', 'visually-hidden', reasons.join('. '));
  desc.id = descId;
  marks.appendChild(desc);
  return marks;
}

/* ---- Thumbnails: asked only for rows on screen, a few at a time. -------- */
var thumbCache = {}; // path → data URI or null
var thumbAsked = {};
var thumbActive = 0;
function requestThumbs() {
  Object.keys(rendered).forEach(function (id) {
    var r = state.byId[id];
    if (!r || !r.isImage || r.path in thumbCache || thumbAsked[r.path] || thumbActive >= 4) { return; }
    thumbAsked[r.path] = true;
    thumbActive += 1;
    var path = r.path;
    call('thumb', path).then(function (t) { thumbCache[path] = (t && t.uri) || null; })
      .catch(function () { thumbCache[path] = null; })
      .then(function () {
        thumbActive -= 1;
        state.rows.forEach(function (x) { if (x.path === path) { touch(x); } });
        schedule('render');
      });
  });
}

/* ---- Keyboard: the list is one Tab stop. Up and Down move between rows,
   Enter or F2 edits the name, Delete leaves the file out, Space previews,
   I says why, Right walks through the row's buttons, Shift+F10 opens the
   row's menu. ------------------------------------------------------------ */
function setCurrentById(id, focus) {
  for (var i = 0; i < state.view.length; i++) {
    if (state.rows[state.view[i]].id === id) { setCurrent(i, focus); return; }
  }
}

function setCurrent(i, focus) {
  if (!state.view.length) { return; }
  i = Math.max(0, Math.min(state.view.length - 1, i));
  var changed = i !== state.current;
  state.current = i;
  var h = pitch();
  var box = scroller();
  var rowTop = listTop(box) + i * h;
  if (focus) {
    if (rowTop < box.scrollTop) { box.scrollTop = rowTop - 8; }
    else if (rowTop + h > box.scrollTop + box.clientHeight) { box.scrollTop = rowTop + h - box.clientHeight + 8; }
  }
  if (changed || focus) { render(); }
  if (focus) {
    var card = rendered[state.rows[state.view[i]].id];
    if (card) { card.focus({ preventScroll: true }); }
  }
}

function editName(id) {
  var card = rendered[id];
  var input = card && card.querySelector('input[data-k="name"]');
  if (input && !input.disabled) { input.focus(); input.select(); } else { openDetail(id); }
}

function pageRows() { return Math.max(1, Math.floor(scroller().clientHeight / pitch()) - 1); }

var ROW_KEYS = {
  ArrowDown: function () { setCurrent(state.current + 1, true); },
  ArrowUp: function () { setCurrent(state.current - 1, true); },
  Home: function () { setCurrent(0, true); },
  End: function () { setCurrent(state.view.length - 1, true); },
  PageDown: function () { setCurrent(state.current + pageRows(), true); },
  PageUp: function () { setCurrent(state.current - pageRows(), true); },
  Enter: function (id) { editName(id); },
  F2: function (id) { editName(id); },
  Delete: function (id) { var ids = chosenWith(id); if (ids.length) { exclude(ids); } },
  ' ': function (id) { quickLook(state.byId[id].path); },
  i: function (id) { openDetail(id); },
  ArrowRight: function (id) { var b = rowButtons(id)[0]; if (b) { b.focus(); } }
};

function rowButtons(id) {
  var card = rendered[id];
  return card ? Array.prototype.filter.call(card.querySelectorAll('.acts button'), function (b) { return !b.disabled; }) : [];
}

list.addEventListener('keydown', function (e) {
  var card = e.target.closest && e.target.closest('.rcard');
  if (card && e.target === card && !e.altKey && chooseKey(e, card.dataset.id)) { e.preventDefault(); return; }
  if (!card || e.altKey || e.ctrlKey || e.metaKey) { return; }
  var id = card.dataset.id;
  if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
    e.preventDefault();
    openRowMenu(id);
    return;
  }
  if (e.target === card) {
    var run = ROW_KEYS[e.key.length === 1 ? e.key.toLowerCase() : e.key];
    if (run && !(e.shiftKey && e.key.length > 1)) { e.preventDefault(); run(id); }
    return;
  }
  if (e.target.matches('.acts button')) {
    var buttons = rowButtons(id);
    var at = buttons.indexOf(e.target);
    if (e.key === 'ArrowRight' && at < buttons.length - 1) { e.preventDefault(); buttons[at + 1].focus(); }
    else if (e.key === 'ArrowLeft' || e.key === 'Escape') { e.preventDefault(); (at > 0 && e.key === 'ArrowLeft' ? buttons[at - 1] : card).focus(); }
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') { e.preventDefault(); ROW_KEYS[e.key](); }
  } else if (e.target.tagName !== 'INPUT' && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
    e.preventDefault();
    ROW_KEYS[e.key]();
  }
});

/* ---- Choosing several cards: Ctrl+click (or Ctrl+Space) adds or removes one,
   Shift+click and Shift+Up/Down reach from the last one chosen, Ctrl+A
   takes every shown card, Escape lets them go. Rename and Delete then work
   on the chosen cards. ------------------------------------------------------ */
// `from`: the card that was current before a click, which a first Ctrl+click
// chooses too, as a file manager keeps the file it had.
function choose(id, how, from) {
  var before = Object.keys(state.chosen).length;
  if (how === 'toggle') {
    if (!before && from && from !== id && state.byId[from]) { state.chosen[from] = true; }
    if (state.chosen[id]) { delete state.chosen[id]; } else { state.chosen[id] = true; }
    state.anchor = id;
  } else if (how === 'range') {
    if (state.anchor === null || !state.byId[state.anchor] || viewIndex(state.anchor) < 0) {
      state.anchor = from && state.byId[from] ? from : id;
    }
    var start = viewIndex(state.anchor);
    var to = viewIndex(id);
    state.chosen = {};
    for (var i = Math.min(start, to); i <= Math.max(start, to); i++) { state.chosen[state.rows[state.view[i]].id] = true; }
  } else {
    state.chosen = {};
    state.anchor = id;
  }
  if (before || Object.keys(state.chosen).length) { schedule('render'); }
}
function viewIndex(id) {
  for (var i = 0; i < state.view.length; i++) { if (state.rows[state.view[i]].id === id) { return i; } }
  return -1;
}
function chooseAll() {
  state.chosen = {};
  state.view.forEach(function (i) { if (state.rows[i].ok && !state.rows[i].done) { state.chosen[state.rows[i].id] = true; } });
  schedule('render');
}
function clearChoice() { if (Object.keys(state.chosen).length) { state.chosen = {}; schedule('render'); return true; } return false; }
// The ids an action on `id` takes: the chosen cards when `id` is one of
// them, else `id` alone; files renamed already are never among them.
function chosenWith(id) {
  var ids = state.chosen[id] ? state.view.map(function (i) { return state.rows[i].id; }).filter(function (x) { return state.chosen[x]; }) : [id];
  return ids.filter(function (x) { return state.byId[x] && !state.byId[x].done; });
}
// The keys that choose cards; true when `e` was one.
function chooseKey(e, id) {
  var ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && e.key === ' ') { choose(id, 'toggle'); return true; }
  if (ctrl && (e.key === 'a' || e.key === 'A')) { chooseAll(); return true; }
  if (e.shiftKey && !ctrl && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
    if (state.anchor === null || !state.chosen[state.anchor]) { state.anchor = id; }
    setCurrent(state.current + (e.key === 'ArrowDown' ? 1 : -1), true);
    choose(state.rows[state.view[state.current]].id, 'range');
    return true;
  }
  if (e.key === 'Escape' && !ctrl && clearChoice()) { e.stopPropagation(); return true; }
  return false;
}

/* ---- The row's menu: every action of a row, with its key. -------------- */
var ROW_MENU = [
  { act: 'edit', label: 'Edit name', keys: 'Enter', when: function (r) { return r.ok && !r.done; } },
  { act: 'why', label: 'Why this name', failed: 'Why this file failed', keys: 'I' },
  { act: 'regen', label: 'Suggest another name', when: function (r) { return !r.done; } },
  { act: 'look', label: 'Preview', keys: 'Space' },
  { act: 'exclude', label: 'Leave out of this batch', keys: 'Delete', when: function (r) { return !r.done; },
    text: function (r) { var n = chosenWith(r.id).length; return n > 1 ? 'Leave the ' + n + ' chosen files out' : ''; } },
  { act: 'putback', label: 'Put back what was left out', when: function () { return state.leftOut.length > 0; },
    text: function () { return putBackLabel(state.leftOut[state.leftOut.length - 1]); } },
  { act: 'trash', label: 'Move to the Trash', when: function (r) { return !r.done; } }
];
var rowMenuFor = null;

function openRowMenu(id, at) {
  var r = state.byId[id];
  var card = rendered[id];
  if (!r || !card) { return; }
  closeRowMenu(true);
  var menu = $('rowMenu');
  menu.textContent = '';
  ROW_MENU.forEach(function (m) {
    if (m.when && !m.when(r)) { return; }
    var b = el('button', 'rn-menu-item');
    b.type = 'button';
    b.tabIndex = -1;
    b.setAttribute('role', 'menuitem');
    b.appendChild(el('span', 'rn-menu-label', (m.text && m.text(r)) || (!r.ok && m.failed ? m.failed : m.label)));
    if (m.keys) {
      b.setAttribute('aria-keyshortcuts', m.keys);
      b.appendChild(el('kbd', null, m.keys));
    }
    b.addEventListener('click', function () { closeRowMenu(); runAction(m.act, id); });
    menu.appendChild(b);
  });
  menu.setAttribute('aria-label', 'Actions for ' + (r.oldName || 'this file'));
  menu.hidden = false;
  var box = card.getBoundingClientRect();
  var x = at ? at.x : box.left + 60;
  var y = at ? at.y : box.bottom - 4;
  if (y + menu.offsetHeight > window.innerHeight - 8) { y = Math.max(8, (at ? at.y : box.top) - menu.offsetHeight); }
  menu.style.left = Math.max(8, Math.min(x, window.innerWidth - menu.offsetWidth - 8)) + 'px';
  menu.style.top = y + 'px';
  rowMenuFor = id;
  menu.firstChild.focus();
}

// Closes the row's menu; the focus goes back to its row unless `quiet`.
function closeRowMenu(quiet) {
  if (rowMenuFor === null) { return; }
  var id = rowMenuFor;
  rowMenuFor = null;
  $('rowMenu').hidden = true;
  if (!quiet) { setCurrentById(id, true); }
}

$('rowMenu').addEventListener('keydown', function (e) {
  var items = Array.prototype.slice.call($('rowMenu').children);
  var i = items.indexOf(document.activeElement);
  if (e.key === 'ArrowDown') { e.preventDefault(); items[(i + 1) % items.length].focus(); }
  else if (e.key === 'ArrowUp') { e.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
  else if (e.key === 'Home') { e.preventDefault(); items[0].focus(); }
  else if (e.key === 'End') { e.preventDefault(); items[items.length - 1].focus(); }
  else if (e.key === 'Escape' || e.key === 'Tab') { e.preventDefault(); e.stopPropagation(); closeRowMenu(); }
});
$('rowMenu').addEventListener('focusout', function (e) {
  if (rowMenuFor !== null && !$('rowMenu').contains(e.relatedTarget)) { closeRowMenu(true); }
});
document.addEventListener('mousedown', function (e) {
  if (rowMenuFor !== null && !$('rowMenu').contains(e.target)) { closeRowMenu(true); }
});
[rnBody, rnView].forEach(function (box) {
  box.addEventListener('scroll', function () { if (rowMenuFor !== null) { closeRowMenu(true); } }, { passive: true });
});

document.addEventListener('keydown', function (e) {
  if (window.__activeView && window.__activeView !== 'rename') { return; }
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && !e.altKey) {
    e.preventDefault();
    if (!$('confirmBox').hidden) { return; }
    if (!$('applyBtn').disabled) { askApply(); }
  } else if (e.key === 'Escape') {
    if (!$('lookBox').hidden) { closeLook(); } else if (!$('confirmBox').hidden) { closeConfirm(false); } else if (!$('detailPanel').hidden) { closeDetail(); }
  }
});

/* ---- Set-up: folder, naming choices, live example ------------------------ */
function choices() {
  return {
    default_profile: $('profileBox').value,
    name_format: $('formatBox').value,
    date_mode: $('dateModeBox').value,
    date_source: $('dateSourceBox').value,
    filename_language: $('languageBox').value
  };
}

function fill(select, items, value) {
  select.textContent = '';
  (items || []).forEach(function (it) {
    var o = el('option', null, it.label);
    o.value = it.value;
    if (it.tip) { o.title = it.tip; }
    select.appendChild(o);
  });
  if (value !== undefined && value !== null && value !== '') { select.value = value; }
}

function label(select) { var o = select.options[select.selectedIndex]; return o ? o.textContent : ''; }

var exampleSeq = 0;
// The bridge renders the name from the profile, format and date stamp; the
// page says what the example cannot show.
function refreshExample() {
  var seq = ++exampleSeq;
  var c = choices();
  call('example', c.default_profile, c.name_format, c.date_mode).then(function (text) {
    if (seq !== exampleSeq) { return; }
    showExample(text || '', c);
  }).catch(function () {});
}

// What each "Date from" choice makes the stamp.
var DATE_FROM_NOTES = {
  modified: 'The date is the one the model reads in the file (an invoice’s or a letter’s date); without one, a date in the file’s name, else its modification date.',
  created: 'The date is the one the model reads in the file (an invoice’s or a letter’s date); without one, a date in the file’s name, else its creation date.',
  content: 'The date is the one the model reads in the file (an invoice’s or a letter’s date); without one, the date the file carries itself — a photo’s, an e-mail’s sent date, a PDF’s or Office document’s creation date — else its modification date.'
};
function showExample(text, c) {
  $('exampleText').textContent = text || 'No example for this naming style.';
  var notes = [];
  if (c.date_mode !== 'none') { notes.push(DATE_FROM_NOTES[c.date_source] || DATE_FROM_NOTES.modified); }
  if (c.filename_language && c.filename_language !== 'en') {
    notes.push('Names will be written in ' + label($('languageBox')) + '; the example shows English words.');
  }
  if ($('instructionEdit').value.trim()) { notes.push('Your instruction is applied during analysis; the example does not show it.'); }
  $('exampleNote').textContent = notes.join(' ');
}

function showFolder(folder, fs) {
  var ok = !!(fs && fs.ok);
  if (folder !== state.folder) { $('sampleLine').textContent = ''; }
  state.folder = ok ? folder : '';
  $('folderName').textContent = ok ? fs.name : 'No folder chosen';
  $('folderName').classList.toggle('muted', !ok);
  $('folderPath').textContent = ok ? folder : (folder ? 'That folder doesn’t exist — check the path.' : 'Choose a folder, type its path, or drop it on the window.');
  if (folder && document.activeElement !== $('folderEdit')) { $('folderEdit').value = folder; }
  $('reuseLabel').textContent = (fs && fs.reuseLabel) || 'Reuse previous analysis';
  updateAnalyze();
}

function updateAnalyze() {
  var btn = $('analyzeBtn');
  btn.disabled = !state.folder || state.running;
  $('previewBtn').disabled = !state.folder || state.running || state.previewing;
  $('analyzeHint').textContent = state.running ? runHint() :
    state.folder ? 'Nothing is renamed until you review the names and press Rename.' : 'Choose a folder to start.';
}
// Until the first file is done, a run waiting on a model that loads or a
// server that starts says so, with the engine's state, rather than promise
// names that cannot come yet.
var WAITING_STATES = { loading: true, checking: true, asleep: true };
function runHint() {
  if (!state.runMoved && WAITING_STATES[state.pillState]) {
    return 'Waiting for the model to load… (AI engine: ' + state.statusText + ')';
  }
  return 'Analyzing — names appear below as they arrive.';
}
function runMoved() {
  if (state.runMoved) { return; }
  state.runMoved = true;
  if (state.running) { updateAnalyze(); }
}

// A folder handed over while an analysis runs waits for it to end, so the
// header always names the folder whose rows the list shows; Stop ends the
// run at once and the waiting folder follows.
window.__setFolder = function (folder) {
  if (state.running) { waitForRun(folder, false); return Promise.resolve(null); }
  return call('folder_state', folder).then(function (fs) { showFolder(folder, fs); return fs; });
};

window.__dropFolder = function (folder) {
  if (window.__shellShow) { window.__shellShow('rename'); }
  if (state.running) { waitForRun(folder, true); return Promise.resolve(); }
  return window.__setFolder(folder).then(function (fs) { if (fs && fs.ok) { analyze(); } });
};

function waitForRun(folder, analyse) {
  var next = state.next;
  state.next = { folder: folder, analyse: analyse || !!(next && next.folder === folder && next.analyse) };
  showNotice('Next: “' + baseName(folder) + '”', (state.next.analyse ?
    'It is analysed as soon as the current analysis ends.' : 'It is opened as soon as the current analysis ends.') +
    ' Press Stop to end the current one now.', null, true);
}

// After a run: the folder that waited for it.
function runNext() {
  var next = state.next;
  state.next = null;
  if (!next) { return; }
  window.__setFolder(next.folder).then(function (fs) { if (next.analyse && fs && fs.ok) { analyze(); } }).catch(function () {});
}

function setStatus(text) { $('statusLine').textContent = text || ''; }
window.__setStatus = setStatus;

// The engine status pill. The dot is drawn by the style sheet, so the
// pill's name is the state in words; a change of state is announced.
window.__status = function (s) {
  var pill = $('statusPill');
  var text = String((s && s.text) || '').replace(/^\s*[\u25cf\u2022\u25c9\u25d4\u25cc]\s*/, '');
  pill.className = 'pill is-clickable ' + ((s && s.state) || '');
  pill.textContent = text;
  state.pillState = (s && s.state) || '';
  // A start that failed for want of a server is past once one answers.
  if (state.startFailed && state.pillState === 'ok' && !$('noticeBox').hidden) {
    state.startFailed = false;
    showNotice('', 'The model server answers now — press Analyze to start.', null, true);
  }
  if (text && text !== state.statusText) {
    state.statusText = text;
    $('statusSay').textContent = 'AI engine: ' + text;
  }
  if (state.running) { updateAnalyze(); }
};

function fillPresets(presets) {
  var box = $('presetBox');
  box.textContent = '';
  box.appendChild(el('option', null, 'Choose a preset')).value = '';
  (presets || []).forEach(function (p) { box.appendChild(el('option', null, p.name)).value = p.name; });
  state.presets = presets || [];
}

function fillDestinations(out) {
  var box = $('destBox');
  var keep = box.value;
  box.textContent = '';
  box.appendChild(el('option', null, 'Rename in place')).value = '';
  ((out && out.folders) || []).forEach(function (f) {
    var o = el('option', null, 'Move to ' + f.name);
    o.value = f.path;
    o.title = f.path;
    box.appendChild(o);
  });
  box.appendChild(el('option', null, 'Organize into category folders')).value = ORGANIZE;
  box.appendChild(el('option', null, 'Keep names — add tags')).value = TAGS;
  if (out && out.organizeBase) { $('organizeEdit').value = out.organizeBase; }
  if (keep && Array.prototype.some.call(box.options, function (o) { return o.value === keep; })) { box.value = keep; }
  else if (out && out.default) { box.value = out.default; }
  destChanged();
}

// The words a tagging writes on a file: its fields' values, as the engine takes them.
function tagWords(r) {
  var t = r.tags || {};
  return Object.keys(t).filter(function (k) { return k !== 'filing' && k !== 'name'; }).map(function (k) { return t[k]; });
}

function destChanged() {
  var organize = $('destBox').value === ORGANIZE;
  $('baseField').hidden = !organize;
  $('baseBtn').hidden = !organize;
  schedule('marks');
}

/* ---- Analysis -------------------------------------------------------------- */
function clearRows() {
  state.chosen = {};
  state.anchor = null;
  state.leftOut = [];
  state.rows = []; state.byId = {}; state.view = []; state.current = -1;
  state.collide = {}; state.dupOf = {}; state.lastApplied = [];
  Object.keys(rendered).forEach(function (id) { rendered[id].remove(); });
  rendered = {};
  pending.cards = [];
  closeDetail();
  schedule('filter');
}

// Every push of a run carries the id that the answer to `analyze` gives, and
// only the pushes of the run the page started are shown. The first ones can
// overtake that answer: while it is awaited, pushes of a run not yet known
// are kept, and once it is in, those of the new run are shown after the list
// is cleared for it; the rest are dropped.
function analyze() {
  if (!state.folder || state.running) { return; }
  startRun(function (opts) { return call('analyze', state.folder, opts); });
}

// A file handed over by the Search page, analysed alone into the review list.
window.__analyzeOne = function (path) {
  if (!path) { return; }
  if (window.__shellShow) { window.__shellShow('rename'); }
  if (state.running) {
    showNotice('An analysis is already running', 'Let it finish, then hand the file over again.');
    return;
  }
  startRun(function (opts) {
    return call('analyze_one', path, opts).then(function (r) {
      if (r && r.ok && r.folder) { window.__setFolder(r.folder); }
      return r;
    });
  });
};
window.addEventListener('quillet:rename-one', function (e) {
  window.__analyzeOne(e.detail && e.detail.path);
});

function startRun(begin) {
  hideNotice();
  state.startFailed = false;
  var opts = runOptions();
  state.running = true;
  state.runMoved = false;
  state.starting = true;
  state.run = null;
  state.unknownRuns = [];
  updateAnalyze();
  var started = function (r) {
    var kept = state.unknownRuns;
    state.starting = false;
    state.unknownRuns = [];
    if (!r || !r.ok) {
      state.running = false;
      updateAnalyze();
      showNotice('Couldn’t start the analysis', (r && r.message) || '');
      state.startFailed = true;
      window.__analyzeDone += 1;
      runNext();
      return;
    }
    state.run = r.run;
    clearRows();
    startProgress(r.total || 0);
    kept.forEach(function (e) { onPush(e[0], e[1]); });
  };
  begin(opts).then(started).catch(function (e) {
    started({ ok: false, message: (e && e.message) || String(e) });
  });
}

function runOptions() {
  return Object.assign(choices(), { instruction: $('instructionEdit').value, reuse: $('reuseBox').checked });
}

// One real file named with the current choices; the page waits for the model.
function previewOne() {
  if (!state.folder || state.running || state.previewing) { return; }
  state.previewing = true;
  updateAnalyze();
  $('sampleLine').textContent = 'Naming one file…';
  call('preview_one', state.folder, runOptions()).then(function (r) {
    $('sampleLine').textContent = r && r.ok ?
      'Your folder: ' + r.oldName + ' → ' + r.newName + (r.cached ? ' (earlier analysis)' : '') + ' · ' + plural(r.total, 'file') + ' to analyze' :
      ((r && r.oldName ? r.oldName + ': ' : '') + ((r && r.message) || 'Couldn’t name a sample file.'));
  }).catch(function (e) {
    $('sampleLine').textContent = (e && e.message) || String(e);
  }).then(function () { state.previewing = false; updateAnalyze(); });
}

// Once names stream in, the review list matters more than the set-up: the
// options fold away behind one button and come back with it.
function foldSetup(folded) {
  var card = document.querySelector('.rn-setup-card');
  card.classList.toggle('collapsed', folded);
  $('setupToggle').hidden = false;
  $('setupToggle').setAttribute('aria-expanded', String(!folded));
  $('setupToggle').textContent = folded ? 'Naming options' : 'Hide options';
}

function startProgress(total) {
  foldSetup(true);
  state.runStart = Date.now();
  state.running = true;
  $('progressBox').hidden = false;
  $('progressTitle').textContent = 'Analyzing ' + plural(total, 'file') + '…';
  $('progressText').textContent = '';
  $('progressFile').textContent = '';
  $('progressFill').style.width = '0%';
  $('progressBar').setAttribute('aria-valuenow', '0');
  $('stopBtn').removeAttribute('aria-disabled');
  // Analyze has just disabled itself: the keyboard goes on to Stop, not to
  // the page.
  var a = document.activeElement;
  if (!a || a === document.body || a === $('analyzeBtn') || a === $('previewBtn')) { $('stopBtn').focus(); }
  sayProgress('Analyzing ' + plural(total, 'file') + '…');
  setStatus('');
  updateAnalyze();
}

function duration(seconds) {
  if (seconds < 60) { return Math.max(1, Math.round(seconds)) + ' s'; }
  var m = Math.round(seconds / 60);
  return m < 60 ? 'about ' + m + ' min' : 'about ' + Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
}

function onProgress(p) {
  var i = p.i || 0;
  if (i > 0) { runMoved(); }
  var n = p.n || 0;
  var pct = n ? Math.round(i * 100 / n) : 0;
  $('progressFill').style.width = pct + '%';
  $('progressBar').setAttribute('aria-valuenow', String(pct));
  $('progressBar').setAttribute('aria-valuetext', i + ' of ' + n + ' files');
  var parts = [i + ' of ' + n + ' files'];
  if (p.errors) { parts.push(plural(p.errors, 'error')); }
  var elapsed = (Date.now() - state.runStart) / 1000;
  if (i >= 2 && i < n) { parts.push(duration(elapsed / i * (n - i)) + ' left'); }
  $('progressText').textContent = parts.join(' · ');
  $('progressFile').textContent = p.name || '';
  // Said aloud now and then, not at every file, so that it never drowns
  // out what the person is doing meanwhile.
  if (i >= n || Date.now() - state.lastSaid >= SAY_EVERY_MS) { sayProgress('Analyzed ' + parts.join(', ')); }
}

var SAY_EVERY_MS = 8000;
function sayProgress(text) {
  state.lastSaid = Date.now();
  $('progressSay').textContent = text;
}

// The progress box goes away at the end of a run: a keyboard that was on
// Stop goes on to the list (its current row), else to Analyze.
function endProgress() {
  var had = $('progressBox').contains(document.activeElement);
  $('progressBox').hidden = true;
  if (!had) { return; }
  var row = list.querySelector('.rcard[tabindex="0"]');
  if (row) { row.focus(); } else if (list.tabIndex === 0) { list.focus(); } else { $('analyzeBtn').focus(); }
}

function onDone(d) {
  state.running = false;
  updateAnalyze();
  endProgress();
  updateApplyBar();
  var parts = [];
  if (d.stopped) { parts.push('Stopped after ' + plural(d.total || 0, 'file')); }
  else { parts.push('Analyzed ' + plural(d.total || 0, 'file') + ' in ' + duration(d.elapsed || 0)); }
  if (d.mb) { parts.push(d.mb + ' MB'); }
  if (d.reused) { parts.push(d.reused + ' from earlier analysis'); }
  if (d.errors) { parts.push(plural(d.errors, 'file') + ' couldn’t be read'); }
  state.doneLine = parts.join(' · ') + (d.skipped || '') + '.';
  setStatus(state.doneLine);
  setUndoable(!!d.undoable);
  findDuplicates();
  window.__analyzeDone += 1;
  runNext();
}

function onFailed(p) {
  state.running = false;
  updateAnalyze();
  endProgress();
  updateApplyBar();
  var msg = (p && p.message) || '';
  var conn = /connection|refused|timed out|timeout/i.test(msg);
  showNotice('The analysis stopped', conn ? 'The AI model stopped answering. Check the AI engine status at the top right, then Analyze again. (' + msg + ')' :
    msg + ' Names already shown are kept; Analyze again to finish the folder.');
  window.__analyzeDone += 1;
  runNext();
}

/* ---- Row actions ----------------------------------------------------------- */
function removeRow(id) {
  var r = state.byId[id];
  if (!r) { return; }
  delete state.byId[id];
  delete state.chosen[id];
  state.rows.splice(state.rows.indexOf(r), 1);
  // The keyboard was on this row (or its menu, or lost): it moves to the
  // row that takes its place.
  var active = document.activeElement;
  var hadFocus = list.contains(active) || active === document.body || !active;
  if (rendered[id]) { rendered[id].remove(); delete rendered[id]; }
  if ($('detailPanel').dataset.id === id) { closeDetail(); }
  var keep = state.current;
  pending.marks = true;
  flushNow();
  if (state.view.length) { setCurrent(Math.min(keep, state.view.length - 1), hadFocus); }
  else if (hadFocus && window.__returnFocus) { window.__returnFocus(null); }
}

function flushNow() { pending.filter = true; if (pending.frame) { cancelAnimationFrame(pending.frame); pending.frame = 0; } flush(); }

// Leaves the files of `ids` (one id or several) out of the batch; the toast
// and the row menu put them back.
function exclude(ids) {
  ids = [].concat(ids).filter(function (id) { return state.byId[id]; });
  if (!ids.length) { return; }
  var group = [];
  Promise.all(ids.map(function (id) {
    return call('exclude', id).then(function (r) {
      var row = state.byId[id];
      if (!r || !r.ok || !row) { return; }
      group.push({ row: row, at: state.rows.indexOf(row) });
      delete state.chosen[id];
      removeRow(id);
    });
  })).then(function () {
    if (!group.length) { return; }
    state.leftOut.push(group);
    var text = group.length === 1 ? 'Left “' + group[0].row.oldName + '” out of this batch (file untouched).'
      : 'Left ' + plural(group.length, 'file') + ' out of this batch (files untouched).';
    toast(text, { action: { label: 'Undo', run: function () { putBack(group); } } });
  }).catch(function (e) { toastError((e && e.message) || String(e)); });
}

function putBackLabel(group) {
  return group.length === 1 ? 'Put “' + group[0].row.oldName + '” back' : 'Put the ' + plural(group.length, 'file') + ' left out back';
}

// Puts a group left out back where its rows were.
function putBack(group) {
  var at = state.leftOut.indexOf(group);
  if (at < 0) { return; }
  state.leftOut.splice(at, 1);
  var back = [];
  Promise.all(group.map(function (g) {
    return call('include', g.row.id).then(function (r) {
      if (r && r.ok && !state.byId[g.row.id]) { back.push(g); } else if (r && !r.ok) { toastError(r.message); }
    });
  })).then(function () {
    // Each row's place was taken after the rows before it had gone: back
    // in the reverse order, each finds its place again.
    group.filter(function (g) { return back.indexOf(g) >= 0; }).reverse().forEach(function (g) {
      state.rows.splice(Math.min(g.at, state.rows.length), 0, g.row);
      state.byId[g.row.id] = g.row;
      touch(g.row);
    });
    if (!back.length) { return; }
    pending.marks = true;
    flushNow();
    setCurrentById(back[0].row.id, true);
    toast(back.length === 1 ? '“' + back[0].row.oldName + '” is back in the batch.' : plural(back.length, 'file') + ' are back in the batch.');
  }).catch(function (e) { toastError((e && e.message) || String(e)); });
}

function trash(id) {
  var r = state.byId[id];
  if (!r) { return; }
  call('trash', r.path, id).then(function (res) {
    if (res && res.ok && res.removeRow) { removeRow(id); }
    if (res && res.message) { (res.ok ? toast : toastError)(res.message); }
  }).catch(function (e) { toastError((e && e.message) || String(e)); });
}

function regenerate(id) {
  var r = state.byId[id];
  if (!r) { return; }
  r.regenerating = true;
  call('regenerate', id).then(function (res) {
    if (!res || !res.ok) { r.regenerating = false; toastError((res && res.message) || 'Couldn’t ask for another name.'); }
    else { toast('Asking for another name for ' + r.oldName + '…'); }
  }).catch(function (e) { toastError((e && e.message) || String(e)); });
}

function quickLook(path) {
  call('quick_look', path).then(function (res) {
    if (res && res.ok && res.kind === 'image' && res.uri) {
      $('lookTitle').textContent = res.name || baseName(path);
      $('lookImg').src = res.uri;
      $('lookImg').alt = 'Preview of ' + (res.name || baseName(path));
      $('lookBox').hidden = false;
      state.lookReturn = document.activeElement;
      $('lookClose').focus();
    } else {
      toast((res && res.message) || 'No preview for this file.');
    }
  }).catch(function (e) { toastError((e && e.message) || String(e)); });
}
function closeLook() {
  $('lookBox').hidden = true;
  $('lookImg').removeAttribute('src');
  if (state.lookReturn && state.lookReturn.focus) { state.lookReturn.focus(); }
}

function openDetail(id) {
  var r = state.byId[id];
  if (!r) { return; }
  var panel = $('detailPanel');
  var body = $('detailBody');
  panel.dataset.id = id;
  body.textContent = '';
  $('detailTitle').textContent = r.ok ? 'Why this name' : 'Why this file failed';
  body.appendChild(el('p', 'mono', r.oldName + (r.ok ? '  →  ' + rowName(r) : '')));
  if (!r.ok) {
    body.appendChild(el('h3', null, r.errorHead || 'Couldn’t analyze this file'));
    body.appendChild(el('p', null, r.errorDetail || ''));
    if (r.errorRaw) { body.appendChild(el('h3', null, 'What went wrong')); body.appendChild(el('pre', null, r.errorRaw)); }
  } else {
    var why = r.rationale || {};
    body.appendChild(el('h3', null, 'What was read'));
    body.appendChild(el('p', null, (why.read || 'Read the file') + (r.cached ? ' (earlier analysis, reused)' : '')));
    if ((why.fields || []).length) {
      body.appendChild(el('h3', null, 'Fields'));
      var dl = el('dl');
      why.fields.forEach(function (f) {
        dl.appendChild(el('dt', null, f.k));
        var dd = dl.appendChild(el('dd', null, f.v));
        // What was found of the value in the file's own text, and how sure the model was.
        var notes = [];
        if (f.grounded === true) { notes.push('Found in the file'); }
        if (f.grounded === false) { notes.push(f.why || 'Not found in the file'); }
        if (typeof f.confidence === 'number') { notes.push('The model is ' + f.confidence + '% sure'); }
        if (notes.length) { dd.appendChild(el('span', 'field-note' + (f.grounded === false ? ' is-warn' : ''), notes.join(' · '))); }
      });
      body.appendChild(dl);
      if (why.checked === false) { body.appendChild(el('p', 'muted', 'No field could be looked for in the file’s text.')); }
    }
    if (why.date) { body.appendChild(el('h3', null, 'Date')); body.appendChild(el('p', null, why.date)); }
    if (why.snippet) { body.appendChild(el('h3', null, 'Snippet')); body.appendChild(el('pre', null, why.snippet)); }
    if (r.raw_output) { body.appendChild(el('h3', null, 'The model’s reply')); body.appendChild(el('pre', null, r.raw_output)); }
    // The marks' reasons, which the list shows only as tooltips.
    var attention = rowNotes(r).filter(function (n) { return n.kind !== 'info'; });
    if (attention.length) {
      body.appendChild(el('h3', null, 'Worth a look'));
      attention.forEach(function (n) {
        n.why.split('\n').forEach(function (line) {
          var p = el('p');
          p.appendChild(el('strong', null, (n.say || n.label) + ': '));
          p.appendChild(document.createTextNode(line));
          body.appendChild(p);
        });
      });
    }
    if ((r.learned || []).length) {
      body.appendChild(el('h3', null, 'Learned from your edits'));
      r.learned.forEach(function (l) { body.appendChild(el('p', 'mono', l.from + ' → ' + l.to)); });
    }
    if ((r.ruled || []).length) {
      body.appendChild(el('h3', null, 'Your rules'));
      r.ruled.forEach(function (x) { body.appendChild(el('p', null, (x.contains ? 'Contains “' + x.contains + '”: ' : 'Always: ') + x.action + (x.value ? ' “' + x.value + '”' : ''))); });
    }
    var tags = Object.keys(r.tags || {});
    if (tags.length) {
      body.appendChild(el('h3', null, 'Tags (for the filter)'));
      body.appendChild(el('p', 'mono', tags.map(function (k) { return k + ':' + r.tags[k]; }).join('  ')));
    }
  }
  var acts = el('div', 'row-actions');
  var b1 = el('button', 'btn', 'Suggest another name'); b1.type = 'button'; b1.addEventListener('click', function () { regenerate(id); });
  var b2 = el('button', 'btn', 'Preview'); b2.type = 'button'; b2.addEventListener('click', function () { quickLook(r.path); });
  acts.appendChild(b1); acts.appendChild(b2);
  body.appendChild(acts);
  if (panel.hidden) { state.detailReturn = document.activeElement; }
  panel.hidden = false;
  setDetailModal(true);
  $('detailClose').focus();
}

// "Why this name" covers part of the page: while it is open everything else
// is inert (unreachable by Tab, Shift+Tab and the pointer), as behind any
// modal panel.
var detailInert = [];
function setDetailModal(on) {
  detailInert.forEach(function (node) { node.inert = false; });
  detailInert = [];
  if (!on) { return; }
  for (var node = $('detailPanel'); node && node.parentElement && node !== document.body; node = node.parentElement) {
    Array.prototype.forEach.call(node.parentElement.children, function (sibling) {
      // The panels that open over it (preview, confirmation) and the toast stay live.
      if (sibling !== node && !sibling.inert && sibling.tagName !== 'SCRIPT' &&
          !sibling.classList.contains('overlay') && sibling.id !== 'appToast') {
        sibling.inert = true;
        detailInert.push(sibling);
      }
    });
  }
}
function closeDetail() {
  var panel = $('detailPanel');
  if (panel.hidden) { return; }
  panel.hidden = true;
  setDetailModal(false);
  var back = rendered[panel.dataset.id];
  delete panel.dataset.id;
  if (back) { back.focus(); } else if (window.__returnFocus) { window.__returnFocus(state.detailReturn); }
}

/* ---- Apply and undo ----------------------------------------------------------
   Rename takes the chosen cards when some are chosen, else the cards the
   filters show, else every card; what it leaves out, the confirmation says. */
function isWork(r) {
  var dest = $('destBox').value;
  if (!r.ok || r.done || !r.name.trim()) { return false; }
  return !!dest || rowName(r) !== r.oldName;
}
function applyScope() {
  var all = state.rows.filter(isWork);
  var chosen = all.filter(function (r) { return state.chosen[r.id]; });
  if (chosen.length) { return { rows: chosen, kind: 'chosen', left: all.length - chosen.length }; }
  if (state.view.length < state.rows.length) {
    var shown = state.view.map(function (i) { return state.rows[i]; }).filter(isWork);
    return { rows: shown, kind: 'shown', left: all.length - shown.length };
  }
  return { rows: all, kind: 'all', left: 0 };
}
function workRows() { return applyScope().rows; }
function scopeFiles(scope) {
  var n = scope.rows.length;
  return scope.kind === 'all' ? plural(n, 'file') : n + ' ' + scope.kind + ' ' + (n === 1 ? 'file' : 'files');
}

function updateApplyBar() {
  var scope = applyScope();
  var n = scope.rows.length;
  var btn = $('applyBtn');
  var tags = $('destBox').value === TAGS;
  btn.disabled = n === 0 || state.applying || state.running;
  btn.textContent = n ? (tags ? 'Add tags to ' : 'Rename ') + scopeFiles(scope) : tags ? 'Add tags' : 'Rename';
  btn.title = (tags ? 'Add tags to the ' : 'Rename the ') + (scope.kind === 'all' ? 'files in the list' : scope.kind + ' files') + ' (Ctrl+Enter)';
  var chosen = Object.keys(state.chosen).length;
  $('chosenNote').textContent = chosen ? ' · ' + chosen + ' chosen (Esc lets them go)' : '';
  // Once there is something to rename, Rename is the page's one primary action.
  btn.classList.toggle('primary', n > 0);
  $('analyzeBtn').classList.toggle('primary', n === 0);
}

function destinationText(n) {
  var dest = $('destBox').value;
  var files = plural(n, 'file');
  if (dest === TAGS) {
    return files + ' will keep ' + (n === 1 ? 'its name' : 'their names') + ' and get the names’ words as tags and a description, which file managers show.';
  }
  if (!dest) {
    var folders = {};
    workRows().forEach(function (r) { folders[dirName(r.path)] = true; });
    var names = Object.keys(folders);
    return files + ' will be renamed where ' + (n === 1 ? 'it is' : 'they are') + (names.length === 1 ? ', in “' + baseName(names[0]) + '”.' : ', in ' + names.length + ' folders.');
  }
  if (dest.indexOf(ORGANIZE) === 0) {
    var base = $('organizeEdit').value.trim();
    return base ? files + ' will be renamed and filed into category folders under “' + base + '”.' : '';
  }
  return files + ' will be renamed and moved to “' + dest + '”.';
}

function askApply() {
  var rows = workRows();
  if (!rows.length) { return; }
  var dest = $('destBox').value;
  if (dest === ORGANIZE && !$('organizeEdit').value.trim()) {
    showNotice('Choose a base folder first', 'Category folders are made inside a base folder. Type its path or press Choose….');
    $('organizeEdit').focus();
    return;
  }
  var scope = applyScope();
  var clashes = rows.filter(function (r) { return state.collide[r.id]; }).length;
  var tags = dest === TAGS;
  var left = scope.left ? '\n\n' + plural(scope.left, 'file') + ' not ' + scope.kind + ' ' + (scope.left === 1 ? 'is' : 'are') +
    ' left out and keep' + (scope.left === 1 ? 's' : '') + ' ' + (tags ? (scope.left === 1 ? 'its tags' : 'their tags') : (scope.left === 1 ? 'its name' : 'their names')) + '.' : '';
  $('confirmTitle').textContent = (tags ? 'Add tags to ' : 'Rename ') + scopeFiles(scope) + '?';
  $('confirmYes').textContent = tags ? 'Add tags' : 'Rename';
  $('confirmText').textContent = destinationText(rows.length) + left +
    (clashes && !tags ? '\n\n' + plural(clashes, 'file') + ' share a name with another file in this batch; the later ones get a number added.' : '') +
    '\n\nYou can undo this afterwards.';
  state.confirmReturn = document.activeElement;
  $('confirmBox').hidden = false;
  $('confirmYes').focus();
}

function closeConfirm(yes) {
  $('confirmBox').hidden = true;
  if (yes) { applyNow(); } else if (state.confirmReturn && state.confirmReturn.focus) { state.confirmReturn.focus(); }
}

function applyNow() {
  var rows = workRows();
  var dest = $('destBox').value;
  if (dest === ORGANIZE) {
    var base = $('organizeEdit').value.trim();
    dest = ORGANIZE + base;
    call('set_organize_base', base).catch(function () {});
  }
  state.applying = true;
  updateApplyBar();
  hideNotice();
  var payload = rows.map(function (r) { return { id: r.id, name: rowName(r).trim() }; });
  call('apply', payload, $('profileBox').value, dest).then(function (res) {
    state.applying = false;
    if (!res || !res.ok) {
      showNotice(res && res.permission ? 'Quillet can’t write there' : 'Nothing was renamed', (res && res.message) || '');
      updateApplyBar();
      return;
    }
    var applied = [];
    (res.applied || []).forEach(function (a) {
      var r = state.byId[a.id];
      if (!r) { return; }
      applied.push({ id: r.id, oldName: r.oldName, path: r.path });
      r.doneFrom = r.oldName;
      r.oldName = a.current;
      r.path = a.path || (res.movedTo || dirName(r.path)) + '/' + a.current;
      r.done = true;
      r.tagged = !!res.tagged;
      delete state.chosen[r.id];
      touch(r);
    });
    state.lastApplied = applied;
    setUndoable(!!res.undoable);
    if ((res.failed || []).length) {
      showNotice(res.failedHead || 'Some files were not renamed', res.failedAdvice || '',
        res.failed.map(function (f) { return f.name + ': ' + f.error; }));
    } else {
      showNotice('', res.message || '', null, true);
    }
    setStatus(res.message || '');
    schedule('marks');
    noticeTakesFocus();
  }).catch(function (e) {
    state.applying = false;
    updateApplyBar();
    showNotice('Nothing was renamed', (e && e.message) || String(e));
  });
}

function setUndoable(on) {
  state.undoable = on;
  $('undoBtn').disabled = !on;
}

// Rows whose renames were undone (here, in History or by quillet-cli), as
// the bridge says: back to their names and paths before the rename.
function restoreRows(rows) {
  rows.forEach(function (a) {
    var row = state.byId[a.id];
    if (!row) { return; }
    row.oldName = a.name;
    row.path = a.path;
    row.done = false;
    row.tagged = false;
    touch(row);
  });
  state.lastApplied = [];
  schedule('marks');
  updateApplyBar();
}

function undo() {
  call('undo').then(function (r) {
    setUndoable(!!(r && r.undoable));
    if (r && r.ok) {
      restoreRows(r.rows || []);
      if (r.title) { showNotice(r.title, r.message || '', r.detail ? String(r.detail).split('\n') : null); }
      else { showNotice('', r.message || '', null, true); }
    } else {
      showNotice('', (r && r.message) || 'Nothing to undo.', null, true);
    }
    setStatus((r && r.message) || '');
    noticeTakesFocus();
  }).catch(function (e) { showNotice('Couldn’t undo', (e && e.message) || String(e)); });
}

/* ---- Notices ------------------------------------------------------------------ */
function showNotice(head, body, items, good) {
  var box = $('noticeBox');
  box.classList.toggle('ok', !!good);
  box.setAttribute('role', good ? 'status' : 'alert');
  $('noticeHead').textContent = head || '';
  $('noticeHead').hidden = !head;
  $('noticeBody').textContent = body || '';
  var ul = $('noticeList');
  ul.textContent = '';
  (items || []).forEach(function (t) { ul.appendChild(el('li', null, t)); });
  box.hidden = false;
}
function hideNotice() {
  var had = $('noticeBox').contains(document.activeElement);
  $('noticeBox').hidden = true;
  if (had && window.__returnFocus) { window.__returnFocus(null); }
}
// The button that was pressed went away or was disabled by what it did (the
// confirmation's Rename, Undo): the focus goes to the message that says
// what happened, not to the document.
function noticeTakesFocus() {
  var a = document.activeElement;
  if (!a || a === document.body || a.disabled || !a.getClientRects().length) { $('noticeBox').focus(); }
}

/* ---- Pushes ------------------------------------------------------------------- */
var RUN_EVENTS = { card: true, progress: true, done: true, failed: true };
function onPush(event, payload) {
  payload = payload || {};
  if (RUN_EVENTS[event] && payload.run !== undefined && payload.run !== state.run) {
    if (state.starting) { state.unknownRuns.push([event, payload]); }
    return;
  }
  if (event === 'card' && payload.row) {
    pending.cards.push(payload.row);
    runMoved();
    schedule();
  } else if (event === 'progress') {
    onProgress(payload);
  } else if (event === 'done') {
    flushNow();
    onDone(payload);
  } else if (event === 'failed') {
    flushNow();
    onFailed(payload);
  } else if (event === 'recard' && payload.row) {
    var old = state.byId[payload.id];
    if (!old) { return; }
    var row = payload.row;
    pending.cards.push(row);
    flushNow();
    toast(payload.changed ? 'New name for ' + row.oldName + ': ' + row.proposed : 'The model suggested the same name again.');
    if ($('detailPanel').dataset.id === payload.id) { openDetail(payload.id); }
  } else if (event === 'recard_failed') {
    var r = state.byId[payload.id];
    toastError('Couldn’t get another name' + (r ? ' for ' + r.oldName : '') + ': ' + (payload.message || ''));
  } else if (event === 'reverted') {
    restoreRows(payload.rows || []);
    setUndoable(!!payload.undoable);
    hideNotice();
  } else if (event === 'watched') {
    (payload.rows || []).forEach(function (w) { w.watched = true; pending.cards.push(w); });
    schedule();
    var n = (payload.rows || []).length;
    if (n) { toast(plural(n, 'new file') + ' from a watched folder ' + (n === 1 ? 'is' : 'are') + ' ready to review.'); }
  }
}
if (window.registerPush) { window.registerPush('rename', onPush); }

/* ---- Wiring ------------------------------------------------------------------- */
$('browseBtn').addEventListener('click', function () {
  call('choose_folder', state.folder).then(function (folder) {
    if (folder) { window.__setFolder(folder); }
  }).catch(function () {});
});
$('folderForm').addEventListener('submit', function (e) {
  e.preventDefault();
  var text = $('folderEdit').value.trim();
  if (text) { window.__setFolder(text); }
});
$('analyzeBtn').addEventListener('click', analyze);
$('previewBtn').addEventListener('click', previewOne);
$('setupToggle').addEventListener('click', function () {
  foldSetup(!document.querySelector('.rn-setup-card').classList.contains('collapsed'));
});
// Stop stays focusable while it waits (aria-disabled), so the keyboard is
// not dropped to the page.
$('stopBtn').addEventListener('click', function () {
  if ($('stopBtn').getAttribute('aria-disabled') === 'true') { return; }
  $('stopBtn').setAttribute('aria-disabled', 'true');
  $('progressTitle').textContent = 'Stopping after the current file…';
  call('stop_analyze').catch(function () {});
});
$('clearBtn').addEventListener('click', function () { clearRows(); setStatus(''); hideNotice(); });
$('undoBtn').addEventListener('click', undo);
$('applyBtn').addEventListener('click', askApply);
$('confirmYes').addEventListener('click', function () { closeConfirm(true); });
$('confirmNo').addEventListener('click', function () { closeConfirm(false); });
$('confirmBox').addEventListener('keydown', function (e) { trapFocus(e, $('confirmBox')); });
$('detailPanel').addEventListener('keydown', function (e) { trapFocus(e, $('detailPanel')); });
$('lookClose').addEventListener('click', closeLook);
$('lookBox').addEventListener('click', function (e) { if (e.target === $('lookBox')) { closeLook(); } });
$('lookBox').addEventListener('keydown', function (e) { trapFocus(e, $('lookBox')); });
$('detailClose').addEventListener('click', closeDetail);
$('noticeClose').addEventListener('click', hideNotice);
$('findEdit').addEventListener('input', function () { state.filterText = $('findEdit').value.trim().toLowerCase(); schedule('filter'); });
$('tagEdit').addEventListener('input', function () { state.filterTags = parseTagQuery($('tagEdit').value); schedule('filter'); });
$('lookBtn').addEventListener('click', function () {
  state.lookOnly = !state.lookOnly;
  $('lookBtn').setAttribute('aria-pressed', String(state.lookOnly));
  schedule('filter');
});
$('orderBox').addEventListener('change', function () { state.order = $('orderBox').value; schedule('filter'); });
// The choices made here are where the next start begins (apart from the
// defaults that "Set as default" saves).
function rememberChoices() { call('remember_choices', choices()).catch(function () {}); }
['profileBox', 'formatBox', 'dateModeBox', 'dateSourceBox', 'languageBox'].forEach(function (id) {
  $(id).addEventListener('change', refreshExample);
  $(id).addEventListener('change', rememberChoices);
});
$('instructionEdit').addEventListener('change', refreshExample);
$('destBox').addEventListener('change', destChanged);
// Output folders are kept in Settings: the list is asked for again whenever
// it may have changed there, not only once it is opened.
function refreshDestinations() { call('output_options').then(fillDestinations).catch(function () {}); }
$('destBox').addEventListener('focus', refreshDestinations);
document.addEventListener('quillet:settings-saved', refreshDestinations);
document.addEventListener('quillet:view', function (e) { if (e.detail === 'rename') { refreshDestinations(); } });
$('baseBtn').addEventListener('click', function () {
  call('choose_folder', $('organizeEdit').value.trim()).then(function (folder) {
    if (folder) { $('organizeEdit').value = folder; call('set_organize_base', folder).catch(function () {}); }
  }).catch(function () {});
});
$('presetBox').addEventListener('change', function () {
  var p = state.presets.filter(function (x) { return x.name === $('presetBox').value; })[0];
  if (!p) { return; }
  if (p.default_profile) { $('profileBox').value = p.default_profile; }
  if (p.name_format) { $('formatBox').value = p.name_format; }
  if (p.date_mode) { $('dateModeBox').value = p.date_mode; }
  if (p.date_source) { $('dateSourceBox').value = p.date_source; }
  if (p.filename_language) { $('languageBox').value = p.filename_language; }
  $('instructionEdit').value = p.instruction || '';
  $('presetName').value = p.name;
  refreshExample();
  rememberChoices();
});
$('savePresetBtn').addEventListener('click', function () {
  var payload = Object.assign(choices(), { name: $('presetName').value, instruction: $('instructionEdit').value });
  call('save_preset', payload).then(function (r) {
    if (r.presets) { fillPresets(r.presets); $('presetBox').value = $('presetName').value.trim(); }
    toast(r.message);
  }).catch(function () {});
});
$('deletePresetBtn').addEventListener('click', function () {
  var name = $('presetBox').value || $('presetName').value;
  if (!name.trim()) { toast('Choose the preset to delete first.'); return; }
  call('delete_preset', name).then(function (r) { fillPresets(r.presets); toast('Deleted preset “' + name.trim() + '”.'); }).catch(function () {});
});
$('saveDefaultsBtn').addEventListener('click', function () {
  call('save_defaults', choices()).then(function (r) { toast(r.message); }).catch(function () {});
});

function trapFocus(e, box) { if (window.__trapTab) { window.__trapTab(e, box); } }

// The density toggle changes the row height: the list must be laid out again.
var shellDensity = window.__setDensity;
window.__setDensity = function (compact) {
  if (shellDensity) { shellDensity(compact); }
  schedule('render');
};

// Ready for use: the page is filled and the other views are in place too.
// Until then the shell does not call the page ready.
var startupEnded = window.__startup ? window.__startup() : function () {};
function ready() {
  if (window.__whenMounted) { window.__whenMounted(function () { window.__renameReady = true; }); }
  else { window.__renameReady = true; }
  startupEnded();
}

call('bootstrap').then(function (b) {
  state.boot = b;
  var saved = b.saved || {};
  fill($('profileBox'), b.profiles, saved.default_profile);
  fill($('formatBox'), b.formats, saved.name_format);
  fill($('dateModeBox'), b.dateModes, saved.date_mode);
  fill($('dateSourceBox'), b.dateSources, saved.date_source);
  fill($('languageBox'), b.languages, saved.filename_language);
  showExample(b.example || '', choices());
  setUndoable(!!b.undoable);
  fillPresets(b.presets);
  fillDestinations(b.output);
  showFolder(b.folder, b.folderState);
  schedule('filter');
  ready();
}).catch(function (e) {
  showNotice('Couldn’t load the Rename page', ((e && e.message) || String(e)) + ' — restart Quillet; if it keeps happening, run it from a terminal to see why.');
  ready();
});
