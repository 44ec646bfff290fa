/* Rename page controller. */
var $ = function (id) { return document.getElementById(id); };
var call = function (name) {
  var args = Array.prototype.slice.call(arguments, 1);
  if (!window.__call) { return Promise.reject(new Error('no bridge')); }
  return window.__call('rename_' + name, args);
};
window.__analyzeDone = window.__analyzeDone || 0;

var ORGANIZE = 'organize:';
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

function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) { e.className = cls; }
  if (text !== undefined && text !== null) { e.textContent = text; }
  return e;
}

function plural(n, word) { return n + ' ' + word + (n === 1 ? '' : 's'); }
function baseName(p) { var s = String(p || '').replace(/\/+$/, ''); var i = s.lastIndexOf('/'); return i < 0 ? s : s.slice(i + 1) || '/'; }
function dirName(p) { var s = String(p || ''); var i = s.lastIndexOf('/'); return i <= 0 ? '/' : s.slice(0, i); }
function toast(text) { if (text && window.__toast) { window.__toast(text); } }

/* ---- State ---------------------------------------------------------------
   rows: every review row in arrival order (the source of truth); byId: id →
   row; view: indexes of the rows that pass the filters, in order. Each row
   carries the page's own fields: name (the stem being proposed, possibly
   edited), rev (raised on every change, so rendering knows what to redo). */
var state = {
  folder: '', boot: null, presets: [], rows: [], byId: {}, view: [],
  current: -1, running: false, runStart: 0, lastApplied: [], undoable: false,
  collide: {}, dupOf: {}, filterText: '', filterTags: []
};

function rowName(r) { return (r.name || '') + (r.ext || ''); }
function touch(r) { r.rev = (r.rev || 0) + 1; }

/* ---- Frame batching: pushes and edits queue work, one frame applies it. */
var pending = { cards: [], filter: false, render: false, marks: false, frame: 0 };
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
  return dest || dirName(r.path);
}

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
  var currentId = state.view[state.current] !== undefined ? state.rows[state.view[state.current]].id : null;
  var view = [];
  for (var i = 0; i < state.rows.length; i++) {
    var r = state.rows[i];
    if (needle && r.searchText.indexOf(needle) < 0 && rowName(r).toLowerCase().indexOf(needle) < 0) { continue; }
    if (tags.length && !tags.every(function (q) { return tagMatch(r, q); })) { continue; }
    view.push(i);
  }
  state.view = view;
  state.current = -1;
  if (currentId) {
    for (var j = 0; j < view.length; j++) { if (state.rows[view[j]].id === currentId) { state.current = j; break; } }
  }
  if (state.current < 0 && view.length) { state.current = 0; }
  var total = state.rows.length;
  $('rowCount').textContent = total ? (view.length === total ? plural(total, 'file') : view.length + ' of ' + plural(total, 'file')) : '';
  $('rnEmpty').hidden = total > 0;
  $('clearBtn').disabled = total === 0;
  $('rnList').classList.toggle('is-empty', total === 0);
}

/* ---- Virtual list --------------------------------------------------------
   Rows have one height per density, so the list is a spacer as tall as all
   rows, and only the rows inside the scrolled window (plus a margin) exist. */
var scroller = $('rnBody');
var list = $('rnList');
var rendered = {}; // row id → element
function pitch() { return document.documentElement.classList.contains('compact') ? 46 : 68; }

function render() {
  var h = pitch();
  list.style.height = Math.max(0, state.view.length * h - 8) + 'px';
  var top = scroller.scrollTop - list.offsetTop;
  // While the list is still below the fold, its first screenful is made
  // anyway, so the rows are there the moment they scroll into view.
  var screenful = Math.ceil(scroller.clientHeight / h);
  var first = Math.min(state.view.length, Math.max(0, Math.floor(top / h) - 4));
  var last = Math.min(state.view.length, Math.max(first, Math.floor(top / h)) + screenful + 5);
  var keep = {};
  var focused = document.activeElement;
  for (var i = first; i < last; i++) {
    var r = state.rows[state.view[i]];
    keep[r.id] = true;
    var card = rendered[r.id];
    if (!card) {
      card = buildCard(r);
      rendered[r.id] = card;
      list.appendChild(card);
    } else if (card._rev !== r.rev) {
      fillCard(card, r);
    }
    card.style.top = (i * h) + 'px';
    card.setAttribute('aria-posinset', String(i + 1));
    card.setAttribute('aria-setsize', String(state.view.length));
    var isCurrent = i === state.current;
    card.classList.toggle('is-current', isCurrent);
    card.tabIndex = isCurrent ? 0 : -1;
  }
  Object.keys(rendered).forEach(function (id) {
    if (keep[id]) { return; }
    var c = rendered[id];
    if (c.contains(focused)) { return; } // never pull the row out from under the keyboard
    c.remove();
    delete rendered[id];
  });
  requestThumbs();
}
scroller.addEventListener('scroll', function () { schedule('render'); }, { passive: true });
window.addEventListener('resize', function () { schedule('render'); });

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

function buildCard(r) {
  var card = el('div', 'rcard');
  card.setAttribute('role', 'listitem');
  card.dataset.id = r.id;
  card.addEventListener('focusin', function () { setCurrentById(card.dataset.id, false); });
  card.addEventListener('click', function () { setCurrentById(card.dataset.id, false); });
  fillCard(card, r);
  return card;
}

function fillCard(card, r) {
  card._rev = r.rev;
  var keepFocus = card.contains(document.activeElement) ? document.activeElement.getAttribute('data-k') : null;
  var editing = keepFocus === 'name';
  if (editing) { // the person is typing: only the marks may change
    card.querySelector('.marks').replaceWith(buildMarks(r));
    return;
  }
  card.textContent = '';
  card.classList.toggle('is-failed', !r.ok);
  card.classList.toggle('is-done', !!r.done);
  card.setAttribute('aria-label', (r.oldName || '') + (r.ok ? ' → ' + rowName(r) : ' — ' + (r.errorHead || 'failed')));
  var thumb = el('div', 'thumb');
  var cached = r.isImage ? thumbCache[r.path] : null;
  if (cached) {
    var img = el('img');
    img.src = cached;
    img.alt = '';
    thumb.appendChild(img);
  } else {
    thumb.appendChild(docIcon(r));
  }
  card.appendChild(thumb);

  var names = el('div', 'names');
  names.appendChild(el('div', 'old', r.done ? 'Renamed from ' + r.doneFrom : r.oldName));
  if (r.ok) {
    var edit = el('div', 'edit');
    var input = el('input');
    input.type = 'text';
    input.value = r.name;
    input.spellcheck = false;
    input.setAttribute('data-k', 'name');
    input.setAttribute('aria-label', 'New name for ' + (r.oldName || 'file'));
    input.disabled = !!r.done;
    input.addEventListener('focus', function () { input._before = r.name; });
    input.addEventListener('input', function () {
      r.name = input.value;
      r.edited = r.name !== (r.stem || '');
      touch(r);
      card._rev = r.rev; // the input already shows it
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
  } else {
    names.appendChild(el('div', 'err', (r.errorHead || 'Couldn’t analyze this file') + ' — ' + (r.errorDetail || '')));
  }
  card.appendChild(names);
  card.appendChild(buildMarks(r));

  var acts = rowActions(r);
  card.appendChild(acts);
  if (keepFocus) {
    var again = card.querySelector('[data-k="' + keepFocus + '"]');
    if (again && !again.disabled) { again.focus(); } else { card.focus(); }
  }
}

// The row buttons are cloned from one template (cheaper than building five
// icons per row while scrolling) and answered by one listener on the list.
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
    ACTIONS.forEach(function (a, i) {
      var b = el('button', 'icon-btn');
      b.type = 'button';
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

list.addEventListener('click', function (e) {
  var b = e.target.closest && e.target.closest('button[data-act]');
  var card = b && b.closest('.rcard');
  if (!card) { return; }
  e.stopPropagation();
  var id = card.dataset.id;
  var r = state.byId[id];
  if (!r) { return; }
  var act = b.getAttribute('data-act');
  if (act === 'why') { openDetail(id); } else if (act === 'regen') { regenerate(id); } else if (act === 'look') { quickLook(r.path); } else if (act === 'exclude') { exclude(id); } else if (act === 'trash') { trash(id); }
});

// Marks that ask for attention come first: a narrow row cuts from the end.
function buildMarks(r) {
  var marks = el('div', 'marks');
  if (r.done) { marks.appendChild(mark('good', 'check', 'Renamed')); return marks; }
  if (r.ok) {
    if (state.collide[r.id]) {
      var other = state.byId[state.collide[r.id]];
      marks.appendChild(mark('bad', 'same', 'Same name', 'Another file in this batch would get the same name' + (other ? ': ' + other.oldName : '') + '. Edit one of them.'));
    }
    if (state.dupOf[r.id]) {
      var twins = state.dupOf[r.id].map(function (id) { return state.byId[id] ? state.byId[id].oldName : id; });
      marks.appendChild(mark('warn', 'copy', 'Duplicate', 'Byte-identical to ' + twins.join(', ')));
    }
    if (r.review.length) { marks.appendChild(mark('warn', 'warn', 'Check', r.review.join('\n'))); }
    if ((r.learned || []).length) { marks.appendChild(mark('info', 'learned', 'Learned', r.learned.map(function (l) { return l.from + ' → ' + l.to; }).join('\n'))); }
    if ((r.ruled || []).length) { marks.appendChild(mark('info', 'rule', 'Rule', r.ruled.map(function (x) { return (x.contains ? '“' + x.contains + '”: ' : '') + x.action + (x.value ? ' “' + x.value + '”' : ''); }).join('\n'))); }
    if (r.watched) { marks.appendChild(mark('info', 'eye', 'Watched', 'Found in a watched folder')); }
    if (r.edited) { marks.appendChild(mark('info', 'check', 'Edited')); }
  }
  if (r.chipLabel) {
    var chip = el('span', 'chip');
    var dot = el('span', 'dot');
    dot.style.background = r.chipColor || '#6b7280';
    chip.appendChild(dot);
    chip.appendChild(document.createTextNode(r.chipLabel));
    chip.title = 'Naming style';
    marks.appendChild(chip);
  }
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

/* ---- Keyboard: arrows move between rows, Enter edits, Escape cancels. -- */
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
  var rowTop = list.offsetTop + i * h;
  if (focus) {
    if (rowTop < scroller.scrollTop) { scroller.scrollTop = rowTop - 8; }
    else if (rowTop + h > scroller.scrollTop + scroller.clientHeight) { scroller.scrollTop = rowTop + h - scroller.clientHeight + 8; }
  }
  if (changed || focus) { render(); }
  if (focus) {
    var card = rendered[state.rows[state.view[i]].id];
    if (card) { card.focus({ preventScroll: true }); }
  }
}

list.addEventListener('keydown', function (e) {
  var card = e.target.closest && e.target.closest('.rcard');
  if (!card) { return; }
  var onCard = e.target === card;
  if (e.key === 'ArrowDown' && (onCard || e.target.tagName !== 'INPUT')) { e.preventDefault(); setCurrent(state.current + 1, true); }
  else if (e.key === 'ArrowUp' && (onCard || e.target.tagName !== 'INPUT')) { e.preventDefault(); setCurrent(state.current - 1, true); }
  else if (e.key === 'Home' && onCard) { e.preventDefault(); setCurrent(0, true); }
  else if (e.key === 'End' && onCard) { e.preventDefault(); setCurrent(state.view.length - 1, true); }
  else if (e.key === 'PageDown' && onCard) { e.preventDefault(); setCurrent(state.current + Math.max(1, Math.floor(scroller.clientHeight / pitch()) - 1), true); }
  else if (e.key === 'PageUp' && onCard) { e.preventDefault(); setCurrent(state.current - Math.max(1, Math.floor(scroller.clientHeight / pitch()) - 1), true); }
  else if (e.key === 'Enter' && onCard && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    var input = card.querySelector('input[data-k="name"]');
    if (input && !input.disabled) { input.focus(); input.select(); } else { openDetail(card.dataset.id); }
  } else if (e.key === 'Delete' && onCard) { e.preventDefault(); exclude(card.dataset.id); }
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

var SEPARATORS = { kebab: '-', snake: '_', spaces: ' ', pascal_snake: '_' };
var exampleSeq = 0;
// The bridge renders the name from the profile and format; the page adds what
// the rest of the set-up does to it, or says what the example cannot show.
function refreshExample() {
  var seq = ++exampleSeq;
  var c = choices();
  call('example', c.default_profile, c.name_format).then(function (text) {
    if (seq !== exampleSeq) { return; }
    showExample(text || '', c);
  }).catch(function () {});
}

function showExample(text, c) {
  var stamp = '2024-03-15';
  var sep = SEPARATORS[c.name_format] || '-';
  var shown = text;
  var m = /^(.*?e\.g\. )(.+)$/.exec(text);
  if (m && c.date_mode !== 'none') {
    shown = m[1] + (c.date_mode === 'prefix' ? stamp + sep + m[2] : m[2] + sep + stamp);
  }
  $('exampleText').textContent = shown || 'No example for this naming style.';
  var notes = [];
  if (c.date_mode !== 'none') {
    notes.push('The date comes from the file’s content, or else from its ' +
      (c.date_source === 'created' ? 'creation' : 'modification') + ' date.');
  }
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
  $('analyzeHint').textContent = state.running ? 'Analyzing — names appear below as they arrive.' :
    state.folder ? 'Nothing is renamed until you review the names and press Rename.' : 'Choose a folder to start.';
}

window.__setFolder = function (folder) {
  return call('folder_state', folder).then(function (fs) { showFolder(folder, fs); return fs; });
};

window.__dropFolder = function (folder) {
  if (window.__shellShow) { window.__shellShow('rename'); }
  return window.__setFolder(folder).then(function (fs) { if (fs && fs.ok) { analyze(); } });
};

function setStatus(text) { $('statusLine').textContent = text || ''; }
window.__setStatus = setStatus;

window.__status = function (s) {
  var pill = $('statusPill');
  pill.className = 'pill ' + ((s && s.state) || '');
  pill.textContent = (s && s.text) || '';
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
  if (out && out.organizeBase) { $('organizeEdit').value = out.organizeBase; }
  if (keep && Array.prototype.some.call(box.options, function (o) { return o.value === keep; })) { box.value = keep; }
  else if (out && out.default) { box.value = out.default; }
  destChanged();
}

function destChanged() {
  var organize = $('destBox').value === ORGANIZE;
  $('baseField').hidden = !organize;
  $('baseBtn').hidden = !organize;
  schedule('marks');
}

/* ---- Analysis -------------------------------------------------------------- */
function clearRows() {
  state.rows = []; state.byId = {}; state.view = []; state.current = -1;
  state.collide = {}; state.dupOf = {}; state.lastApplied = [];
  Object.keys(rendered).forEach(function (id) { rendered[id].remove(); });
  rendered = {};
  pending.cards = [];
  closeDetail();
  schedule('filter');
}

// The run's first pushes can overtake the answer to `analyze`: until that
// answer is in, they wait in `early` and are replayed after the list is
// cleared for the new run.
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
  var opts = runOptions();
  state.running = true;
  state.starting = true;
  state.early = [];
  updateAnalyze();
  var started = function (r) {
    var early = state.early;
    state.starting = false;
    state.early = [];
    if (!r || !r.ok) {
      state.running = false;
      updateAnalyze();
      showNotice('Couldn’t start the analysis', (r && r.message) || '');
      window.__analyzeDone += 1;
      return;
    }
    clearRows();
    startProgress(r.total || 0);
    early.forEach(function (e) { onPush(e[0], e[1]); });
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
  $('stopBtn').disabled = false;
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
}

function onDone(d) {
  state.running = false;
  $('progressBox').hidden = true;
  updateAnalyze();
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
}

function onFailed(p) {
  state.running = false;
  $('progressBox').hidden = true;
  updateAnalyze();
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
  state.rows.splice(state.rows.indexOf(r), 1);
  if (rendered[id]) { rendered[id].remove(); delete rendered[id]; }
  if ($('detailPanel').dataset.id === id) { closeDetail(); }
  var keep = state.current;
  pending.marks = true;
  flushNow();
  if (state.view.length) { setCurrent(Math.min(keep, state.view.length - 1), list.contains(document.activeElement) || document.activeElement === document.body); }
}

function flushNow() { pending.filter = true; if (pending.frame) { cancelAnimationFrame(pending.frame); pending.frame = 0; } flush(); }

function exclude(id) {
  call('exclude', id).then(function (r) {
    if (r && r.ok) { removeRow(id); toast(r.message); }
  }).catch(function (e) { toast((e && e.message) || String(e)); });
}

function trash(id) {
  var r = state.byId[id];
  if (!r) { return; }
  call('trash', r.path, id).then(function (res) {
    if (res && res.ok && res.removeRow) { removeRow(id); }
    if (res && res.message) { toast(res.message); }
  }).catch(function (e) { toast((e && e.message) || String(e)); });
}

function regenerate(id) {
  var r = state.byId[id];
  if (!r) { return; }
  r.regenerating = true;
  call('regenerate', id).then(function (res) {
    if (!res || !res.ok) { r.regenerating = false; toast((res && res.message) || 'Couldn’t ask for another name.'); }
    else { toast('Asking for another name for ' + r.oldName + '…'); }
  }).catch(function (e) { toast((e && e.message) || String(e)); });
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
  }).catch(function (e) { toast((e && e.message) || String(e)); });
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
      why.fields.forEach(function (f) { dl.appendChild(el('dt', null, f.k)); dl.appendChild(el('dd', null, f.v)); });
      body.appendChild(dl);
    }
    if (why.snippet) { body.appendChild(el('h3', null, 'Snippet')); body.appendChild(el('pre', null, why.snippet)); }
    if (r.raw_output) { body.appendChild(el('h3', null, 'The model’s reply')); body.appendChild(el('pre', null, r.raw_output)); }
    if (r.review.length) { body.appendChild(el('h3', null, 'Worth a look')); r.review.forEach(function (t) { body.appendChild(el('p', null, t)); }); }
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
  state.detailReturn = document.activeElement;
  panel.hidden = false;
  $('detailClose').focus();
}
function closeDetail() {
  var panel = $('detailPanel');
  if (panel.hidden) { return; }
  panel.hidden = true;
  var back = rendered[panel.dataset.id];
  delete panel.dataset.id;
  if (back) { back.focus(); } else if (state.detailReturn && document.contains(state.detailReturn)) { state.detailReturn.focus(); }
}

/* ---- Apply and undo ---------------------------------------------------------- */
function workRows() {
  var dest = $('destBox').value;
  return state.rows.filter(function (r) {
    if (!r.ok || r.done || !r.name.trim()) { return false; }
    return !!dest || rowName(r) !== r.oldName;
  });
}

function updateApplyBar() {
  var n = workRows().length;
  var btn = $('applyBtn');
  btn.disabled = n === 0 || state.applying || state.running;
  btn.textContent = n ? 'Rename ' + plural(n, 'file') : 'Rename';
  // Once there is something to rename, Rename is the page's one primary action.
  btn.classList.toggle('primary', n > 0);
  $('analyzeBtn').classList.toggle('primary', n === 0);
}

function destinationText(n) {
  var dest = $('destBox').value;
  var files = plural(n, 'file');
  if (!dest) {
    var folders = {};
    workRows().forEach(function (r) { folders[dirName(r.path)] = true; });
    var names = Object.keys(folders);
    return files + ' will be renamed where they are' + (names.length === 1 ? ', in “' + baseName(names[0]) + '”.' : ', in ' + names.length + ' folders.');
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
  var clashes = rows.filter(function (r) { return state.collide[r.id]; }).length;
  $('confirmTitle').textContent = 'Rename ' + plural(rows.length, 'file') + '?';
  $('confirmText').textContent = destinationText(rows.length) +
    (clashes ? '\n\n' + plural(clashes, 'file') + ' share a name with another file in this batch; the later ones get a number added.' : '') +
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
function hideNotice() { $('noticeBox').hidden = true; }

/* ---- Pushes ------------------------------------------------------------------- */
var RUN_EVENTS = { card: true, progress: true, done: true, failed: true };
function onPush(event, payload) {
  payload = payload || {};
  if (state.starting && RUN_EVENTS[event]) { state.early.push([event, payload]); return; }
  if (event === 'card' && payload.row) {
    pending.cards.push(payload.row);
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
    toast('Couldn’t get another name' + (r ? ' for ' + r.oldName : '') + ': ' + (payload.message || ''));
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
$('stopBtn').addEventListener('click', function () {
  $('stopBtn').disabled = true;
  $('progressTitle').textContent = 'Stopping after the current file…';
  call('stop_analyze').catch(function () {});
});
$('clearBtn').addEventListener('click', function () { clearRows(); setStatus(''); hideNotice(); });
$('undoBtn').addEventListener('click', undo);
$('applyBtn').addEventListener('click', askApply);
$('confirmYes').addEventListener('click', function () { closeConfirm(true); });
$('confirmNo').addEventListener('click', function () { closeConfirm(false); });
$('confirmBox').addEventListener('keydown', function (e) { trapFocus(e, $('confirmBox')); });
$('lookClose').addEventListener('click', closeLook);
$('lookBox').addEventListener('click', function (e) { if (e.target === $('lookBox')) { closeLook(); } });
$('lookBox').addEventListener('keydown', function (e) { trapFocus(e, $('lookBox')); });
$('detailClose').addEventListener('click', closeDetail);
$('noticeClose').addEventListener('click', hideNotice);
$('findEdit').addEventListener('input', function () { state.filterText = $('findEdit').value.trim().toLowerCase(); schedule('filter'); });
$('tagEdit').addEventListener('input', function () { state.filterTags = parseTagQuery($('tagEdit').value); schedule('filter'); });
['profileBox', 'formatBox', 'dateModeBox', 'dateSourceBox', 'languageBox'].forEach(function (id) { $(id).addEventListener('change', refreshExample); });
$('instructionEdit').addEventListener('change', refreshExample);
$('destBox').addEventListener('change', destChanged);
$('destBox').addEventListener('focus', function () { call('output_options').then(fillDestinations).catch(function () {}); });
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

function trapFocus(e, box) {
  if (e.key !== 'Tab') { return; }
  var items = Array.prototype.filter.call(box.querySelectorAll('button, input, select'), function (x) { return !x.disabled; });
  if (!items.length) { return; }
  var first = items[0];
  var last = items[items.length - 1];
  if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
  else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
}

// The density toggle changes the row height: the list must be laid out again.
var shellDensity = window.__setDensity;
window.__setDensity = function (compact) {
  if (shellDensity) { shellDensity(compact); }
  schedule('render');
};

// Ready for use: the page is filled and the other views are in place too.
function ready() {
  if (window.__whenMounted) { window.__whenMounted(function () { window.__renameReady = true; }); }
  else { window.__renameReady = true; }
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
