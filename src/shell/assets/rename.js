/* Rename page controller. */
var $ = function (id) { return document.getElementById(id); };
var call = function (name) {
  var args = Array.prototype.slice.call(arguments, 1);
  if (!window.__call) { return Promise.reject(new Error('no bridge')); }
  return window.__call('rename_' + name, args);
};
var state = { folder: '', boot: null, cards: [] };
window.__analyzeDone = window.__analyzeDone || 0;

function fill(select, items, value) {
  select.innerHTML = '';
  (items || []).forEach(function (it) {
    var o = document.createElement('option');
    o.value = it.value;
    o.textContent = it.label;
    if (it.tip) { o.title = it.tip; }
    select.appendChild(o);
  });
  if (value !== undefined) { select.value = value; }
}

function choices() {
  return {
    default_profile: $('profileBox').value,
    name_format: $('formatBox').value,
    date_mode: $('dateModeBox').value,
    date_source: $('dateSourceBox').value,
    filename_language: $('languageBox').value
  };
}

function refreshExample() {
  call('example', $('profileBox').value, $('formatBox').value).then(function (text) {
    $('exampleText').textContent = text || '';
    $('exampleText').hidden = !text;
  }).catch(function () {});
}

function showFolder(folder, fs) {
  state.folder = folder || '';
  var ok = !!(fs && fs.ok);
  $('folderName').textContent = ok ? fs.name : 'No folder chosen — or drop one on the window';
  $('folderName').classList.toggle('muted', !ok);
  $('folderPath').textContent = ok ? folder : '';
  $('reuseLabel').textContent = (fs && fs.reuseLabel) || 'Reuse previous analysis';
  $('analyzeBtn').disabled = !ok;
}

window.__setFolder = function (folder) {
  return call('folder_state', folder).then(function (fs) { showFolder(folder, fs); return fs; });
};

window.__dropFolder = function (folder) {
  if (window.__shellShow) { window.__shellShow('rename'); }
  window.__setFolder(folder).then(function (fs) { if (fs && fs.ok) { analyze(); } });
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
  box.innerHTML = '<option value="">— choose a preset —</option>';
  (presets || []).forEach(function (p) {
    var o = document.createElement('option');
    o.value = p.name;
    o.textContent = p.name;
    box.appendChild(o);
  });
  state.presets = presets || [];
}

function fillDestinations(out) {
  var box = $('destBox');
  box.innerHTML = '<option value="">Rename in place</option>';
  ((out && out.folders) || []).forEach(function (f) {
    var o = document.createElement('option');
    o.value = f.path;
    o.textContent = 'Move to ' + f.name;
    o.title = f.path;
    box.appendChild(o);
  });
  if (out && out.default) { box.value = out.default; }
}

function renderCards() {
  var list = $('rnList');
  var needle = ($('findEdit').value || '').toLowerCase();
  Array.prototype.slice.call(list.querySelectorAll('.rcard')).forEach(function (c) { c.remove(); });
  $('rnEmpty').hidden = state.cards.length > 0;
  state.cards.forEach(function (row) {
    var name = row.newName || row.name || '';
    if (needle && name.toLowerCase().indexOf(needle) < 0 && (row.oldName || '').toLowerCase().indexOf(needle) < 0) { return; }
    var card = document.createElement('div');
    card.className = 'rcard';
    var thumb = document.createElement('div');
    thumb.className = 'thumb';
    thumb.textContent = row.icon || '📄';
    var mid = document.createElement('div');
    var old = document.createElement('div');
    old.className = 'old';
    old.textContent = row.oldName || '';
    var edit = document.createElement('input');
    edit.type = 'text';
    edit.value = name;
    edit.setAttribute('aria-label', 'New name for ' + (row.oldName || 'file'));
    edit.addEventListener('input', function () { row.newName = edit.value; });
    mid.appendChild(old);
    mid.appendChild(edit);
    var chip = document.createElement('span');
    chip.className = 'chip';
    chip.textContent = row.chip || '';
    card.appendChild(thumb);
    card.appendChild(mid);
    card.appendChild(chip);
    list.appendChild(card);
  });
}

function analyze() {
  if (!state.folder) { return; }
  setStatus('Analyzing ' + state.folder + '…');
  call('analyze', state.folder, Object.assign(choices(), {
    instruction: $('instructionEdit').value, reuse: $('reuseBox').checked
  })).catch(function (e) {
    setStatus('Analysis is not available in this build: ' + ((e && e.message) || e));
    window.__analyzeDone += 1;
  });
}

if (window.registerPush) {
  window.registerPush('rename', function (event, payload) {
    if (event === 'card' && payload && payload.row) {
      state.cards.push(payload.row);
      renderCards();
    } else if (event === 'watched' && payload && payload.rows) {
      state.cards = state.cards.concat(payload.rows);
      renderCards();
    } else if (event === 'progress' && payload) {
      setStatus('Analyzed ' + payload.done + ' of ' + payload.total + '…');
    } else if (event === 'done' || event === 'failed') {
      window.__analyzeDone += 1;
      setStatus(payload && payload.message ? payload.message : (event === 'done' ? 'Done.' : 'Analysis failed.'));
    }
  });
}

$('browseBtn').addEventListener('click', function () {
  call('choose_folder', state.folder).then(function (folder) {
    if (folder) { window.__setFolder(folder); }
  }).catch(function () {});
});
$('analyzeBtn').addEventListener('click', analyze);
$('clearBtn').addEventListener('click', function () { state.cards = []; renderCards(); setStatus(''); });
$('undoBtn').addEventListener('click', function () {
  call('undo').then(function (r) { setStatus((r && r.message) || ''); }).catch(function (e) { setStatus(String(e && e.message || e)); });
});
$('findEdit').addEventListener('input', renderCards);
['profileBox', 'formatBox'].forEach(function (id) { $(id).addEventListener('change', refreshExample); });
$('presetBox').addEventListener('change', function () {
  var p = (state.presets || []).filter(function (x) { return x.name === $('presetBox').value; })[0];
  if (!p) { return; }
  $('profileBox').value = p.default_profile || $('profileBox').value;
  $('formatBox').value = p.name_format || $('formatBox').value;
  $('dateModeBox').value = p.date_mode || $('dateModeBox').value;
  $('dateSourceBox').value = p.date_source || $('dateSourceBox').value;
  $('languageBox').value = p.filename_language || $('languageBox').value;
  $('instructionEdit').value = p.instruction || '';
  $('presetName').value = p.name;
  refreshExample();
});
$('savePresetBtn').addEventListener('click', function () {
  var payload = Object.assign(choices(), { name: $('presetName').value, instruction: $('instructionEdit').value });
  call('save_preset', payload).then(function (r) {
    if (r.presets) { fillPresets(r.presets); $('presetBox').value = $('presetName').value.trim(); }
    if (window.__toast) { window.__toast(r.message); }
  }).catch(function () {});
});
$('deletePresetBtn').addEventListener('click', function () {
  call('delete_preset', $('presetBox').value || $('presetName').value).then(function (r) {
    fillPresets(r.presets);
    if (window.__toast) { window.__toast('Preset deleted.'); }
  }).catch(function () {});
});
$('saveDefaultsBtn').addEventListener('click', function () {
  call('save_defaults', choices()).then(function (r) { if (window.__toast) { window.__toast(r.message); } }).catch(function () {});
});
$('destBox').addEventListener('focus', function () {
  call('output_options').then(function (out) {
    var keep = $('destBox').value;
    fillDestinations(out);
    if (keep) { $('destBox').value = keep; }
  }).catch(function () {});
});

call('bootstrap').then(function (b) {
  state.boot = b;
  var saved = b.saved || {};
  fill($('profileBox'), b.profiles, saved.default_profile);
  fill($('formatBox'), b.formats, saved.name_format);
  fill($('dateModeBox'), b.dateModes, saved.date_mode);
  fill($('dateSourceBox'), b.dateSources, saved.date_source);
  fill($('languageBox'), b.languages, saved.filename_language);
  $('exampleText').textContent = b.example || '';
  $('exampleText').hidden = !b.example;
  $('undoBtn').disabled = !b.undoable;
  fillPresets(b.presets);
  fillDestinations(b.output);
  showFolder(b.folder, b.folderState);
}).catch(function (e) { setStatus('Could not load the page: ' + ((e && e.message) || e)); });
