/* Search page controller: folder, query, saved searches, streamed results
   with lazy thumbnails, filters, row actions and the in-page preview. */
var $ = window.__byId;
var call = window.__pageCall('search_');
var state = {
  folder: '',
  query: '',        // the query of the shown results
  running: false,
  rows: [],         // result rows in arrival order
  byPath: {},       // path → {row, el}
  ended: false
};
var IMAGE_EXTS = ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.heic', '.heif', '.avif', '.bmp', '.tiff'];

/* ---------- icons: inline SVG, drawn with the text colour ---------- */
var ICONS = {
  search: 'M10.5 3a7.5 7.5 0 015.96 12.05l4.24 4.25-1.4 1.4-4.25-4.24A7.5 7.5 0 1110.5 3zm0 2a5.5 5.5 0 100 11 5.5 5.5 0 000-11z',
  folder: 'M3 6.5A2.5 2.5 0 015.5 4h4l2 2h7A2.5 2.5 0 0121 8.5v9a2.5 2.5 0 01-2.5 2.5h-13A2.5 2.5 0 013 17.5v-11zm2 0v11c0 .28.22.5.5.5h13a.5.5 0 00.5-.5v-9a.5.5 0 00-.5-.5h-7.83l-2-2H5.5a.5.5 0 00-.5.5z',
  stop: 'M7 7h10v10H7z',
  more: 'M6 12a1.75 1.75 0 11-3.5 0A1.75 1.75 0 016 12zm7.75 0a1.75 1.75 0 11-3.5 0 1.75 1.75 0 013.5 0zm7.75 0a1.75 1.75 0 11-3.5 0 1.75 1.75 0 013.5 0z',
  close: 'M6.4 5l5.6 5.6L17.6 5 19 6.4 13.4 12l5.6 5.6-1.4 1.4-5.6-5.6L6.4 19 5 17.6l5.6-5.6L5 6.4z',
  eye: 'M12 5c5 0 8.6 4.3 9.8 6.4a1.2 1.2 0 010 1.2C20.6 14.7 17 19 12 19s-8.6-4.3-9.8-6.4a1.2 1.2 0 010-1.2C3.4 9.3 7 5 12 5zm0 2c-3.6 0-6.4 2.9-7.7 5 1.3 2.1 4.1 5 7.7 5s6.4-2.9 7.7-5c-1.3-2.1-4.1-5-7.7-5zm0 2a3 3 0 110 6 3 3 0 010-6z',
  open: 'M14 3h7v7h-2V6.4l-8.3 8.3-1.4-1.4L17.6 5H14V3zM5 5h6v2H5v12h12v-6h2v6a2 2 0 01-2 2H5a2 2 0 01-2-2V7a2 2 0 012-2z',
  reveal: 'M3 6.5A2.5 2.5 0 015.5 4h4l2 2h7A2.5 2.5 0 0121 8.5V11h-2V8.5a.5.5 0 00-.5-.5h-7.83l-2-2H5.5a.5.5 0 00-.5.5v11c0 .28.22.5.5.5H11v2H5.5A2.5 2.5 0 013 17.5v-11zM17 13a4 4 0 013.3 6.27l2.2 2.2-1.42 1.42-2.2-2.2A4 4 0 1117 13zm0 2a2 2 0 100 4 2 2 0 000-4z',
  copy: 'M8 3h10a2 2 0 012 2v12h-2V5H8V3zM4 7h10a2 2 0 012 2v11a2 2 0 01-2 2H4a2 2 0 01-2-2V9a2 2 0 012-2zm0 2v11h10V9H4z',
  move: 'M3 6.5A2.5 2.5 0 015.5 4h4l2 2h7A2.5 2.5 0 0121 8.5v9a2.5 2.5 0 01-2.5 2.5h-13A2.5 2.5 0 013 17.5v-11zm9.6 4.1L14.2 12H7v2h7.2l-1.6 1.4 1.3 1.5 4.1-3.9-4.1-3.9-1.3 1.5z',
  rename: 'M15.2 3.8a2.5 2.5 0 013.5 0l1.5 1.5a2.5 2.5 0 010 3.5L9.6 19.4 4 20.5l1.1-5.6L15.2 3.8zm2.1 1.4a.5.5 0 00-.7 0l-1.4 1.4 2.2 2.2 1.4-1.4a.5.5 0 000-.7l-1.5-1.5zm-1.3 5L13.8 8 7 14.8l-.5 2.7 2.7-.5L16 10.2z',
  trash: 'M9 3h6l1 2h4v2H4V5h4l1-2zM6 9h12l-1 11a2 2 0 01-2 2H9a2 2 0 01-2-2L6 9zm2.2 2l.8 9h6l.8-9H8.2z',
  doc: 'M6 2h8.6L20 7.4V20a2 2 0 01-2 2H6a2 2 0 01-2-2V4a2 2 0 012-2zm0 2v16h12V9h-5V4H6zm9 .8V7h2.2L15 4.8z',
  bookmark: 'M6 3h12a1 1 0 011 1v17.3l-7-4.2-7 4.2V4a1 1 0 011-1zm1 2v12.8l5-3 5 3V5H7z'
};
function icon(name, size) {
  var ns = 'http://www.w3.org/2000/svg';
  var svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', String(size || 16));
  svg.setAttribute('height', String(size || 16));
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', 'sr-svg');
  var path = document.createElementNS(ns, 'path');
  path.setAttribute('d', ICONS[name] || '');
  path.setAttribute('fill', 'currentColor');
  svg.appendChild(path);
  return svg;
}
function fillIcons(root) {
  var holders = (root || document).querySelectorAll('#view-search [data-icon], .search-page [data-icon]');
  for (var i = 0; i < holders.length; i++) {
    var h = holders[i];
    if (!h.firstChild || h.firstChild.nodeType !== 1) {
      h.insertBefore(icon(h.getAttribute('data-icon'), h.classList.contains('sr-folder-icon') ? 22 : 16), h.firstChild);
    }
  }
}

/* ---------- small helpers ---------- */
var toast = window.__toast;
var toastError = window.__toastError;
var nameOf = window.__baseName;
function extOf(name) {
  var i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i).toLowerCase() : '';
}
function formatSize(bytes) {
  if (!bytes) { return ''; }
  var units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  var n = bytes, u = 0;
  while (n >= 1000 && u < units.length - 1) { n /= 1000; u += 1; }
  return (u === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + ' ' + units[u];
}
function formatDate(seconds) {
  if (!seconds) { return ''; }
  var d = new Date(seconds * 1000);
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}
var setText = window.__setText;

/* ---------- folder ---------- */
function showHint(hint) {
  var el = $('srHint');
  var text = hint && hint.text ? hint.text : '';
  el.textContent = text;
  el.hidden = !text;
  el.className = 'sr-hint' + (hint && hint.state ? ' is-' + hint.state : '');
}
function setFolder(folder, hint) {
  state.folder = folder || '';
  var has = !!state.folder;
  setText('srFolderName', has ? nameOf(state.folder) : 'No folder chosen');
  $('srFolderName').classList.toggle('muted', !has);
  renderRecent(state.recent || []);
  if (hint) { showHint(hint); return Promise.resolve(); }
  if (!has) { showHint(null); return Promise.resolve(); }
  return call('folder_hint', state.folder).then(showHint).catch(function () { showHint(null); });
}

function chip(label, title, onPick, removeLabel, onRemove, current) {
  var li = document.createElement('li');
  li.className = 'sr-chip' + (current ? ' is-current' : '');
  var pick = document.createElement('button');
  pick.type = 'button';
  pick.className = 'sr-chip-main';
  pick.textContent = label;
  pick.title = title;
  if (current) { pick.setAttribute('aria-current', 'true'); }
  pick.addEventListener('click', onPick);
  var remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'sr-chip-x';
  remove.setAttribute('aria-label', removeLabel);
  remove.title = removeLabel;
  remove.appendChild(icon('close', 14));
  remove.addEventListener('click', onRemove);
  li.appendChild(pick);
  li.appendChild(remove);
  return li;
}

/* Forgetting a folder waits while its toast offers Undo: the chip goes at
   once, what was read is dropped when the toast goes (or before the next
   search), unless Undo was pressed. */
var forgetting = {}; // path → folder chip waiting to be forgotten
function forget(f, chipEl) {
  // The focus was on the chip's "×": it moves to the neighbouring chip.
  var chips = Array.prototype.slice.call($('srRecent').children);
  var at = chips.indexOf(chipEl);
  var neighbour = chips[at + 1] || chips[at - 1];
  var neighbourPath = neighbour ? neighbour.getAttribute('data-path') : null;
  forgetting[f.path] = f;
  renderRecent(state.recent);
  var again = neighbourPath && $('srRecent').querySelector('[data-path="' + CSS.escape(neighbourPath) + '"] .sr-chip-main');
  (again || $('srChooseBtn')).focus();
  if (window.__toast) {
    window.__toast('Quillet will forget what it read in ' + f.name + '.', {
      action: { label: 'Undo', run: function () {
        delete forgetting[f.path];
        renderRecent(state.recent);
        var back = $('srRecent').querySelector('[data-path="' + CSS.escape(f.path) + '"] .sr-chip-x');
        if (back) { back.focus(); }
      } },
      onClose: function (why) { if (why !== 'action') { forgetNow(f.path); } }
    });
  } else {
    forgetNow(f.path);
  }
}
function forgetNow(path) {
  if (!forgetting[path]) { return Promise.resolve(); }
  delete forgetting[path];
  return call('forget_folder', path).then(function (r) {
    renderRecent((r && r.folders) || []);
    if (path === state.folder) { setFolder(state.folder); }
  }).catch(function (e) { toastError(String((e && e.message) || e)); });
}
// Before a search: every folder waiting to be forgotten is forgotten.
function forgetWaiting() {
  var paths = Object.keys(forgetting);
  if (paths.length && window.__endToast) { window.__endToast(); }
  return Promise.all(paths.map(forgetNow));
}
window.addEventListener('pagehide', forgetWaiting);

function renderRecent(folders) {
  state.recent = folders || [];
  var list = $('srRecent');
  list.innerHTML = '';
  var shown = state.recent.filter(function (f) { return !forgetting[f.path]; });
  shown.forEach(function (f) {
    var li = chip(f.name, f.path, function () { setFolder(f.path); $('query').focus(); },
      'Forget ' + f.name, function () { forget(f, li); }, f.path === state.folder);
    li.setAttribute('data-path', f.path);
    list.appendChild(li);
  });
  $('srRecentBlock').hidden = shown.length === 0;
  setText('srFolderPath', state.folder ? state.folder
    : shown.length ? 'Pick a folder, or one of those already read below.' : 'Pick a folder to search.');
}

/* ---------- saved searches ---------- */
function renderSaved(saved) {
  state.saved = saved || [];
  var list = $('srSaved');
  list.innerHTML = '';
  state.saved.forEach(function (s) {
    list.appendChild(chip(s.name, s.query + ' — in ' + s.folder, function () {
      $('query').value = s.query;
      setFolder(s.folder).then(function () { startSearch(); });
    }, 'Delete saved search ' + s.name, function () {
      call('delete_search', s.name).then(function (r) { renderSaved(r && r.saved); }).catch(function () {});
    }));
  });
  $('srSavedBlock').hidden = state.saved.length === 0;
}

/* ---------- progress and messages ---------- */
function setRunning(running) {
  state.running = running;
  $('srProgress').hidden = !running;
  $('searchBtn').disabled = running;
  $('srChooseBtn').disabled = running;
  if (!running) { $('srProgressBar').hidden = true; }
}
function showProgress(p) {
  setText('srProgressText', p.text || '');
  var bar = $('srProgressBar');
  if (p.total) {
    bar.hidden = false;
    bar.max = p.total;
    bar.value = p.done || 0;
  } else {
    bar.hidden = true;
  }
}
function showError(text) {
  var el = $('srError');
  el.textContent = text || '';
  el.hidden = !text;
}
function showEmpty(title, text) {
  $('srEmpty').hidden = false;
  setText('srEmptyTitle', title);
  setText('srEmptyText', text);
}

/* ---------- results ---------- */
function passes(row) {
  var kind = $('srKind').value;
  var people = $('srPeople').value;
  var age = parseInt($('srAge').value, 10);
  if (kind && row.kind !== kind) { return false; }
  if (people && row.people !== people) { return false; }
  if (age && (!row.mtime || Date.now() / 1000 - row.mtime > age * 86400)) { return false; }
  return true;
}

function updateCount() {
  var shown = $('results').children.length;
  var total = state.rows.length;
  var text;
  if (!total) {
    text = '';
  } else if (shown === total) {
    text = total === 1 ? '1 file found' : total + ' files found';
  } else {
    text = 'Showing ' + shown + ' of ' + total + ' files';
  }
  setText('srCount', text);
  $('srToolbar').hidden = total === 0 && !state.ended;
  if (total && !shown) {
    showEmpty('No files match these filters', 'Change the filters above to see the other results.');
  } else if (total) {
    $('srEmpty').hidden = true;
  }
}

var observer = null;
function thumbObserver() {
  if (observer || !window.IntersectionObserver) { return observer; }
  observer = new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      if (!e.isIntersecting) { return; }
      observer.unobserve(e.target);
      loadThumb(e.target);
    });
  }, { root: $('srBody'), rootMargin: '120px 0px' });
  return observer;
}
function loadThumb(slot) {
  var path = slot.getAttribute('data-path');
  if (!path || slot.getAttribute('data-asked')) { return; }
  slot.setAttribute('data-asked', '1');
  call('thumb', path).then(function (r) {
    if (!r || !r.uri) { return; }
    var img = document.createElement('img');
    img.alt = '';
    img.src = r.uri;
    img.width = 48;
    img.height = 48;
    slot.textContent = '';
    slot.appendChild(img);
    slot.classList.add('has-image');
  }).catch(function () {});
}

function rowElement(row) {
  var li = document.createElement('li');
  li.className = 'sr-row';
  li.setAttribute('data-path', row.path);

  var thumb = document.createElement('div');
  thumb.className = 'sr-thumb';
  thumb.setAttribute('aria-hidden', 'true');
  var ext = extOf(row.name || '');
  thumb.appendChild(icon('doc', 26));
  if (ext) {
    var tag = document.createElement('span');
    tag.className = 'sr-ext';
    tag.textContent = ext.slice(1, 5).toUpperCase();
    thumb.appendChild(tag);
  }
  thumb.setAttribute('data-ext', ext.slice(1));
  if (IMAGE_EXTS.indexOf(ext) >= 0) {
    thumb.setAttribute('data-path', row.path);
    var obs = thumbObserver();
    if (obs) { obs.observe(thumb); } else { loadThumb(thumb); }
  }

  var main = document.createElement('div');
  main.className = 'sr-main';
  var title = document.createElement('button');
  title.type = 'button';
  title.className = 'sr-name';
  title.textContent = row.name;
  title.title = 'Preview ' + row.name;
  title.addEventListener('click', function () { quickLook(row); });
  var where = document.createElement('div');
  where.className = 'sr-where';
  where.textContent = row.where;
  main.appendChild(title);
  main.appendChild(where);
  if (row.snippet) {
    var snip = document.createElement('p');
    snip.className = 'sr-snippet';
    snip.textContent = row.snippet;
    main.appendChild(snip);
  }
  var meta = document.createElement('div');
  meta.className = 'sr-meta';
  [row.reason, formatSize(row.size), row.mtime ? 'Modified ' + formatDate(row.mtime) : '']
    .filter(Boolean).forEach(function (t, i) {
      if (i) { meta.appendChild(document.createTextNode(' · ')); }
      meta.appendChild(document.createTextNode(t));
    });
  main.appendChild(meta);

  var side = document.createElement('div');
  side.className = 'sr-side';
  if (typeof row.score === 'number') {
    var score = document.createElement('span');
    score.className = 'sr-score';
    score.textContent = row.score + '%';
    score.title = 'How closely this file matches';
    score.setAttribute('aria-label', row.score + ' percent match');
    side.appendChild(score);
  }
  var more = document.createElement('button');
  more.type = 'button';
  more.className = 'btn ghost sr-more';
  more.setAttribute('aria-label', 'Actions for ' + row.name);
  more.setAttribute('aria-haspopup', 'menu');
  more.setAttribute('aria-expanded', 'false');
  more.title = 'Actions';
  more.appendChild(icon('more', 18));
  more.addEventListener('click', function () { openMenu(row, more); });
  side.appendChild(more);

  li.appendChild(thumb);
  li.appendChild(main);
  li.appendChild(side);
  li.addEventListener('contextmenu', function (e) { e.preventDefault(); openMenu(row, more); });
  return li;
}

function addRows(rows) {
  var list = $('results');
  rows.forEach(function (row) {
    if (state.byPath[row.path]) { return; }
    var entry = { row: row, el: rowElement(row) };
    state.byPath[row.path] = entry;
    state.rows.push(row);
    if (passes(row)) { list.appendChild(entry.el); }
  });
  if (state.rows.length) { $('srEmpty').hidden = true; }
  updateCount();
}

function rerender() {
  var list = $('results');
  list.innerHTML = '';
  state.rows.forEach(function (row) {
    if (passes(row)) { list.appendChild(state.byPath[row.path].el); }
  });
  updateCount();
}

function removeRow(path) {
  var entry = state.byPath[path];
  if (!entry) { return; }
  var next = entry.el.nextElementSibling || entry.el.previousElementSibling;
  entry.el.remove();
  delete state.byPath[path];
  state.rows = state.rows.filter(function (r) { return r.path !== path; });
  updateCount();
  var focusable = next && next.querySelector('.sr-name');
  if (focusable) { focusable.focus(); } else { $('query').focus(); }
}

function clearResults() {
  closeMenu();
  state.rows = [];
  state.byPath = {};
  state.ended = false;
  $('results').innerHTML = '';
  if (observer) { observer.disconnect(); observer = null; }
  $('srSaveForm').hidden = true;
  updateCount();
}

/* Rows whose file was renamed or moved meanwhile follow it; gone ones leave. */
function refreshStale() {
  var paths = state.rows.map(function (r) { return r.path; });
  if (!paths.length || state.running) { return; }
  call('refresh_stale', paths).then(function (r) {
    ((r && r.updates) || []).forEach(function (u) {
      var entry = state.byPath[u.path];
      if (!entry) { return; }
      if (u.gone) {
        removeRow(u.path);
        return;
      }
      var row = entry.row;
      delete state.byPath[u.path];
      row.path = u.to;
      row.name = u.name;
      row.where = u.where;
      var fresh = { row: row, el: rowElement(row) };
      state.byPath[row.path] = fresh;
      entry.el.replaceWith(fresh.el);
    });
    updateCount();
  }).catch(function () {});
}

/* ---------- the search ---------- */
function startSearch() {
  var q = $('query').value.trim();
  setText('srFormMsg', '');
  showError('');
  if (!state.folder) {
    setText('srFormMsg', 'Choose a folder to search first.');
    $('srChooseBtn').focus();
    return;
  }
  if (!q) {
    setText('srFormMsg', "Type what you're looking for first.");
    $('query').focus();
    return;
  }
  forgetWaiting().then(function () { return call('search', state.folder, q); }).then(function (r) {
    if (!r || !r.ok) {
      setText('srFormMsg', (r && r.message) || '');
      return;
    }
    clearResults();
    state.query = q;
    $('searchMode').hidden = true;
    $('srEmpty').hidden = true;
    setRunning(true);
    showProgress({ text: 'Looking in ' + nameOf(state.folder) + '…' });
    $('srStopBtn').focus();
  }).catch(function (e) { showError(String((e && e.message) || e)); });
}

function finish(payload) {
  setRunning(false);
  state.ended = true;
  if (payload.folders) { renderRecent(payload.folders); }
  if (payload.hint) { showHint(payload.hint); }
  var mode = $('searchMode');
  mode.hidden = !payload.mode;
  mode.textContent = payload.mode ? 'Ranked by ' + payload.mode : '';
  updateCount();
  if (!state.rows.length) {
    var msg = payload.message || 'No matching files in that folder.';
    showEmpty(msg === 'Stopped.' ? 'Search stopped' : msg,
      msg === 'Stopped.' ? 'Nothing was found before you stopped. Search again to continue.'
        : 'Try other words, or describe the file differently.');
  } else if (payload.message) {
    toast(payload.message);
  }
  $('srSaveOpen').hidden = !payload.streamed || !state.rows.length;
  var first = $('results').querySelector('.sr-name');
  if (document.activeElement === $('srStopBtn') || document.activeElement === document.body) {
    (first || $('query')).focus();
  }
}

if (window.registerPush) {
  window.registerPush('search', function (event, payload) {
    if (event === 'progress') {
      showProgress(payload);
    } else if (event === 'match') {
      addRows(payload.results || []);
    } else if (event === 'results') {
      finish(payload);
    } else if (event === 'error') {
      setRunning(false);
      state.ended = true;
      updateCount();
      showError('The search failed: ' + (payload.message || 'unknown error'));
      if (!state.rows.length) { showEmpty('No results', 'The search stopped because of an error.'); }
    }
  });
}

/* ---------- row menu ---------- */
var menuFor = null;
var MENU = [
  { id: 'quick_look', label: 'Preview', icon: 'eye' },
  { id: 'open_file', label: 'Open', icon: 'open' },
  { id: 'reveal', label: 'Show in Folder', icon: 'reveal' },
  { id: 'copy_path', label: 'Copy Path', icon: 'copy' },
  { sep: true },
  { id: 'rename', label: 'Rename This File…', icon: 'rename' },
  { id: 'move_to', label: 'Move to…', icon: 'move' },
  { id: 'trash', label: 'Move to Trash', icon: 'trash', danger: true }
];

function menuItems() { return Array.prototype.slice.call($('srMenu').querySelectorAll('[role=menuitem]')); }

function openMenu(row, trigger) {
  if (menuFor && menuFor.trigger === trigger) { closeMenu(); return; }
  closeMenu();
  var menu = $('srMenu');
  menu.innerHTML = '';
  MENU.forEach(function (m) {
    if (m.sep) {
      var sep = document.createElement('div');
      sep.className = 'sr-menu-sep';
      sep.setAttribute('role', 'separator');
      menu.appendChild(sep);
      return;
    }
    var b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    b.className = 'sr-menu-item' + (m.danger ? ' danger' : '');
    b.appendChild(icon(m.icon, 16));
    b.appendChild(document.createTextNode(m.label));
    b.addEventListener('click', function () {
      closeMenu(true);
      if (m.id === 'quick_look') { quickLook(row); } else if (m.id === 'rename') { renameOne(row); } else { action(m.id, row); }
    });
    menu.appendChild(b);
  });
  menu.setAttribute('aria-label', 'Actions for ' + row.name);
  menu.hidden = false;
  var r = trigger.getBoundingClientRect();
  var top = r.bottom + 4;
  var height = menu.offsetHeight;
  if (top + height > window.innerHeight - 8) { top = Math.max(8, r.top - height - 4); }
  menu.style.top = top + 'px';
  menu.style.left = Math.max(8, r.right - menu.offsetWidth) + 'px';
  trigger.setAttribute('aria-expanded', 'true');
  menuFor = { row: row, trigger: trigger };
  menuItems()[0].focus();
}

function closeMenu(keepFocus) {
  if (!menuFor) { return; }
  var trigger = menuFor.trigger;
  menuFor = null;
  $('srMenu').hidden = true;
  trigger.setAttribute('aria-expanded', 'false');
  if (!keepFocus && document.body.contains(trigger)) { trigger.focus(); }
}

$('srMenu').addEventListener('keydown', function (e) {
  var items = menuItems();
  var i = items.indexOf(document.activeElement);
  if (e.key === 'ArrowDown') { e.preventDefault(); items[(i + 1) % items.length].focus(); }
  else if (e.key === 'ArrowUp') { e.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
  else if (e.key === 'Home') { e.preventDefault(); items[0].focus(); }
  else if (e.key === 'End') { e.preventDefault(); items[items.length - 1].focus(); }
  else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeMenu(); }
  else if (e.key === 'Tab') { closeMenu(); }
});
document.addEventListener('mousedown', function (e) {
  if (menuFor && !$('srMenu').contains(e.target) && e.target !== menuFor.trigger && !menuFor.trigger.contains(e.target)) {
    closeMenu(true);
  }
});
$('srBody').addEventListener('scroll', function () { if (menuFor) { closeMenu(true); } });

// The row actions the Search bridge answers, each called with the row's
// path. The page contract test reads this table.
var ROW_OPERATIONS = ['open_file', 'reveal', 'copy_path', 'move_to', 'trash'];
function action(op, row) {
  if (ROW_OPERATIONS.indexOf(op) < 0) { return; }
  call(op, row.path).then(function (r) {
    if (!r) { return; }
    (r.ok === false ? toastError : toast)(r.message);
    if (r.removeRow) { removeRow(row.path); }
  }).catch(function (e) { toastError(String((e && e.message) || e)); });
}

/* Hands one file to the Rename page, which analyses it there. */
function renameOne(row) {
  if (typeof window.__analyzeOne === 'function') {
    window.__analyzeOne(row.path);
  } else {
    window.dispatchEvent(new CustomEvent('quillet:rename-one', { detail: { path: row.path } }));
  }
  if (window.__shellShow) { window.__shellShow('rename'); }
}

/* ---------- in-page preview ---------- */
function quickLook(row) {
  var back = document.activeElement;
  call('quick_look', row.path).then(function (r) {
    if (!r) { return; }
    if (!r.ok) {
      toast(r.message);
      refreshStale();
      return;
    }
    if (r.kind !== 'image') { toast(r.message); return; }
    var overlay = document.createElement('div');
    overlay.className = 'overlay sr-look';
    var box = document.createElement('div');
    box.className = 'sr-look-box';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    box.setAttribute('aria-label', 'Preview of ' + (r.name || row.name));
    var head = document.createElement('div');
    head.className = 'sr-look-head';
    var h = document.createElement('h2');
    h.textContent = r.name || row.name;
    var open = document.createElement('button');
    open.type = 'button';
    open.className = 'btn';
    open.appendChild(icon('open', 16));
    open.appendChild(document.createTextNode('Open'));
    open.addEventListener('click', function () { close(); action('open_file', row); });
    var x = document.createElement('button');
    x.type = 'button';
    x.className = 'btn ghost';
    x.setAttribute('aria-label', 'Close preview');
    x.appendChild(icon('close', 18));
    x.addEventListener('click', close);
    head.appendChild(h);
    head.appendChild(open);
    head.appendChild(x);
    var img = document.createElement('img');
    img.src = r.uri;
    img.alt = 'Preview of ' + (r.name || row.name);
    box.appendChild(head);
    box.appendChild(img);
    overlay.appendChild(box);
    function close() {
      overlay.remove();
      document.removeEventListener('keydown', key, true);
      if (back && document.body.contains(back)) { back.focus(); }
    }
    function key(e) {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
      else if (e.key === 'Tab') {
        // Focus stays inside the dialog.
        e.preventDefault();
        (document.activeElement === x ? open : x).focus();
      }
    }
    overlay.addEventListener('click', function (e) { if (e.target === overlay) { close(); } });
    document.addEventListener('keydown', key, true);
    document.body.appendChild(overlay);
    x.focus();
  }).catch(function (e) { toast(String((e && e.message) || e)); });
}

/* ---------- wiring ---------- */
$('searchForm').addEventListener('submit', function (e) { e.preventDefault(); startSearch(); });
$('srStopBtn').addEventListener('click', function () {
  setText('srProgressText', 'Stopping…');
  call('stop_search').catch(function () {});
});
$('srChooseBtn').addEventListener('click', function () {
  call('choose_folder', state.folder).then(function (folder) {
    if (folder) { setFolder(folder).then(function () { $('query').focus(); }); }
  }).catch(function () {});
});
['srKind', 'srPeople', 'srAge'].forEach(function (id) { $(id).addEventListener('change', rerender); });
$('srSaveOpen').addEventListener('click', function () {
  var form = $('srSaveForm');
  form.hidden = false;
  $('srSaveName').value = state.query;
  $('srSaveName').focus();
  $('srSaveName').select();
});
$('srSaveCancel').addEventListener('click', function () { $('srSaveForm').hidden = true; $('srSaveOpen').focus(); });
$('srSaveForm').addEventListener('submit', function (e) {
  e.preventDefault();
  call('save_search', $('srSaveName').value, state.folder, state.query).then(function (r) {
    toast(r && r.message);
    if (r && r.ok) {
      renderSaved(r.saved);
      $('srSaveForm').hidden = true;
      $('srSaveOpen').focus();
    }
  }).catch(function () {});
});
$('srSaveForm').addEventListener('keydown', function (e) {
  if (e.key === 'Escape') { e.preventDefault(); $('srSaveCancel').click(); }
});
$('query').addEventListener('keydown', function (e) {
  if (e.key === 'Escape' && state.running) { e.preventDefault(); $('srStopBtn').click(); }
  else if (e.key === 'ArrowDown' && $('results').firstElementChild) { e.preventDefault(); moveInResults(0, 'first'); }
});
/* Up and Down move between result rows (each row's name takes the focus),
   Home and End to the first and last; Up from the first row goes back to the
   query. Keys inside the row menu or a text field are theirs. */
function moveInResults(from, where) {
  var names = Array.prototype.slice.call($('results').querySelectorAll('.sr-name'));
  if (!names.length) { return; }
  var to = where === 'first' ? 0 : where === 'last' ? names.length - 1 : from + where;
  if (to < 0) { $('query').focus(); return; }
  names[Math.min(to, names.length - 1)].focus();
}
$('results').addEventListener('keydown', function (e) {
  var row = e.target.closest && e.target.closest('.sr-row');
  if (!row || e.altKey || e.ctrlKey || e.metaKey) { return; }
  var rows = Array.prototype.slice.call($('results').children);
  var at = rows.indexOf(row);
  var moves = { ArrowDown: 1, ArrowUp: -1, Home: 'first', End: 'last' };
  if (!(e.key in moves)) { return; }
  e.preventDefault();
  moveInResults(at, moves[e.key]);
});
window.addEventListener('focus', refreshStale);
// Folders read on the Rename page since show up as chips, and the hint of
// the chosen folder counts them, when the page is shown again.
document.addEventListener('quillet:view', function (e) {
  if (e.detail !== 'search' || state.running) { return; }
  call('indexed_folders').then(function (folders) {
    state.recent = folders || [];
    setFolder(state.folder);
  }).catch(function () {});
});

fillIcons();
setFolder('');
call('bootstrap').then(function (b) {
  renderRecent(b.folders || []);
  renderSaved(b.saved || []);
  setFolder(b.folder || '', b.folder ? b.hint : null);
}).catch(function () {});
