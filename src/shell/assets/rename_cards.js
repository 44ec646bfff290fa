/* Rename page: a card of the review list (its name field, marks, buttons
   and thumbnail), the actions on a row (leave out, put back, Trash, another
   name, preview) and the "Why this name" panel. */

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

// The words a tagging writes on a file: its fields' values, as the engine takes them.
function tagWords(r) {
  var t = r.tags || {};
  return Object.keys(t).filter(function (k) { return k !== 'filing' && k !== 'name'; }).map(function (k) { return t[k]; });
}

/* ---- Row actions ----------------------------------------------------------- */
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
  }).catch(function (e) { toastErrorproblem(e); });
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
  }).catch(function (e) { toastErrorproblem(e); });
}

function trash(id) {
  var r = state.byId[id];
  if (!r) { return; }
  call('trash', r.path, id).then(function (res) {
    if (res && res.ok && res.removeRow) { removeRow(id); }
    if (res && res.message) { (res.ok ? toast : toastError)(res.message); }
  }).catch(function (e) { toastErrorproblem(e); });
}

function regenerate(id) {
  var r = state.byId[id];
  if (!r) { return; }
  r.regenerating = true;
  call('regenerate', id).then(function (res) {
    if (!res || !res.ok) { r.regenerating = false; toastError((res && res.message) || 'Couldn’t ask for another name.'); }
    else { toast('Asking for another name for ' + r.oldName + '…'); }
  }).catch(function (e) { toastErrorproblem(e); });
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
  }).catch(function (e) { toastErrorproblem(e); });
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

/* ---- Wiring: the detail panel and the preview ---------------------------- */
$('detailPanel').addEventListener('keydown', function (e) { trapFocus(e, $('detailPanel')); });
$('lookClose').addEventListener('click', closeLook);
$('lookBox').addEventListener('click', function (e) { if (e.target === $('lookBox')) { closeLook(); } });
$('lookBox').addEventListener('keydown', function (e) { trapFocus(e, $('lookBox')); });
$('detailClose').addEventListener('click', closeDetail);
