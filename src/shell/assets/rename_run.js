/* Rename page: the run. Starting and stopping an analysis, its progress,
   the pushes it sends, and renaming and undoing what it proposed. */

/* ---- Analysis -------------------------------------------------------------- */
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
    started({ ok: false, message: problem(e) });
  });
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
    // The notice says what the rename did; the run's line under it would
    // only say it a second time (and to a screen reader twice).
    setStatus('');
    schedule('marks');
    noticeTakesFocus();
  }).catch(function (e) {
    state.applying = false;
    updateApplyBar();
    showNotice('Nothing was renamed', problem(e));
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
    setStatus('');
    noticeTakesFocus();
  }).catch(function (e) { showNotice('Couldn’t undo', problem(e)); });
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

/* ---- Wiring: Analyze, Stop, Rename, Undo and the confirmation ------------ */
$('analyzeBtn').addEventListener('click', analyze);
// Stop stays focusable while it waits (aria-disabled), so the keyboard is
// not dropped to the page.
$('stopBtn').addEventListener('click', function () {
  if ($('stopBtn').getAttribute('aria-disabled') === 'true') { return; }
  $('stopBtn').setAttribute('aria-disabled', 'true');
  $('progressTitle').textContent = 'Stopping after the current file…';
  call('stop_analyze').catch(function () {});
});
$('undoBtn').addEventListener('click', undo);
$('applyBtn').addEventListener('click', askApply);
$('confirmYes').addEventListener('click', function () { closeConfirm(true); });
$('confirmNo').addEventListener('click', function () { closeConfirm(false); });
$('confirmBox').addEventListener('keydown', function (e) { trapFocus(e, $('confirmBox')); });
