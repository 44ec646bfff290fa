/* Rename page: the set-up. The folder, the naming choices and their live
   example, the instruction and presets, the destination, and trying the
   choices on one file. */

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

function destChanged() {
  var organize = $('destBox').value === ORGANIZE;
  $('baseField').hidden = !organize;
  $('baseBtn').hidden = !organize;
  schedule('marks');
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
    $('sampleLine').textContent = problem(e);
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

/* ---- Wiring: the folder, the naming choices, presets and destination ---- */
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
$('previewBtn').addEventListener('click', previewOne);
$('setupToggle').addEventListener('click', function () {
  foldSetup(!document.querySelector('.rn-setup-card').classList.contains('collapsed'));
});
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
