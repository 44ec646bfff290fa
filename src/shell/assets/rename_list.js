/* Rename page: the review list. The page's scripts share one scope and
   this one runs first, so it holds the names and the state they all use;
   then the list itself: its rows and their order, the filters, the virtual
   scrolling, the keyboard on the list, choosing several cards and the row's
   menu. rename_cards.js draws the cards, rename_setup.js is the set-up,
   rename_run.js the run and its pushes, and rename.js starts the page. */
var $ = window.__byId;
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
var baseName = window.__baseName;
function dirName(p) { var s = String(p || ''); var i = s.lastIndexOf('/'); return i <= 0 ? '/' : s.slice(0, i); }
var toast = window.__toast;
var toastError = window.__toastError;
var problem = window.__problem;
function trapFocus(e, box) { if (window.__trapTab) { window.__trapTab(e, box); } }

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

// The density toggle changes the row height: the list must be laid out again.
var shellDensity = window.__setDensity;
window.__setDensity = function (compact) {
  if (shellDensity) { shellDensity(compact); }
  schedule('render');
};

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

/* ---- Emptying and removing rows ----------------------------------------- */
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

/* ---- Wiring: the review toolbar ------------------------------------------ */
$('clearBtn').addEventListener('click', function () { clearRows(); setStatus(''); hideNotice(); });
$('findEdit').addEventListener('input', function () { state.filterText = $('findEdit').value.trim().toLowerCase(); schedule('filter'); });
$('tagEdit').addEventListener('input', function () { state.filterTags = parseTagQuery($('tagEdit').value); schedule('filter'); });
$('lookBtn').addEventListener('click', function () {
  state.lookOnly = !state.lookOnly;
  $('lookBtn').setAttribute('aria-pressed', String(state.lookOnly));
  schedule('filter');
});
$('orderBox').addEventListener('change', function () { state.order = $('orderBox').value; schedule('filter'); });
