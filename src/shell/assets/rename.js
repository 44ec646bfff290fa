/* Rename page controller. */
// The page's start-up, its status line and engine pill, its notices and the
// keys that work anywhere on it. Its other scripts (rename_list.js,
// rename_cards.js, rename_setup.js, rename_run.js) run before it, in the same
// scope.

function setStatus(text) { $('statusLine').textContent = text || ''; }
window.__setStatus = setStatus;

// The engine status pill. The dot is drawn by the style sheet, so the
// pill's name is the state in words; a change of state is announced.
window.__status = function (s) {
  var pill = $('statusPill');
  var text = String((s && s.text) || '').replace(/^\s*[\u25cf\u2022\u25c9\u25d4\u25cc]\s*/, '');
  pill.className = 'pill is-clickable ' + ((s && s.state) || '');
  pill.textContent = text;
  if (state.pillState !== ((s && s.state) || '') && window.__welcomeServerChanged) {
    window.__welcomeServerChanged();
  }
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

/* ---- Page keys and wiring ---------------------------------------------------- */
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

$('noticeClose').addEventListener('click', hideNotice);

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
  showNotice('Couldn’t load the Rename page', problem(e) + ' — restart Quillet; if it keeps happening, run it from a terminal to see why.');
  ready();
});
