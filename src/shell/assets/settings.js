/* Settings page controller: every choice editable and saved in one go, the
   model download with its progress, embedding and update status, learned
   corrections, the rename rules editor and the file-manager actions. */
var call = window.__pageCall('settings_');
var $ = window.__byId;
var text = window.__setText;
var el = window.__el;
var ICON_REMOVE = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';

var state = { watched: [], outputs: [], defaultOutput: '', rules: [], actions: [], quality: [] };

var problem = window.__problem;

/* ---- folder lists ---- */
function removeButton(label, run) {
  var b = el('button', 'btn ghost small icon-only');
  b.type = 'button';
  b.innerHTML = ICON_REMOVE;
  b.setAttribute('aria-label', label);
  b.title = label;
  b.addEventListener('click', run);
  return b;
}

function renderWatched() {
  var ul = $('watchedList');
  ul.innerHTML = '';
  if (!state.watched.length) { ul.appendChild(el('li', 'st-none', 'No watched folders.')); return; }
  state.watched.forEach(function (f, i) {
    var li = el('li', 'st-item');
    li.appendChild(el('span', 'st-path', f));
    li.appendChild(removeButton('Stop watching ' + f, function () {
      state.watched.splice(i, 1);
      renderWatched();
      dirty();
    }));
    ul.appendChild(li);
  });
}

function renderOutputs() {
  var ul = $('outputList');
  ul.innerHTML = '';
  var none = el('li', 'st-item');
  var noneLabel = el('label', 'st-radio');
  var noneInput = el('input');
  noneInput.type = 'radio';
  noneInput.name = 'defaultOutput';
  noneInput.checked = state.outputs.indexOf(state.defaultOutput) < 0;
  noneInput.addEventListener('change', function () { state.defaultOutput = ''; dirty(); });
  noneLabel.appendChild(noneInput);
  noneLabel.appendChild(el('span', '', 'No default — rename in place'));
  none.appendChild(noneLabel);
  ul.appendChild(none);
  state.outputs.forEach(function (f, i) {
    var li = el('li', 'st-item');
    var label = el('label', 'st-radio');
    var input = el('input');
    input.type = 'radio';
    input.name = 'defaultOutput';
    input.checked = f === state.defaultOutput;
    input.addEventListener('change', function () { state.defaultOutput = f; dirty(); });
    label.appendChild(input);
    label.appendChild(el('span', 'st-path', f));
    if (f === state.defaultOutput) { label.appendChild(el('span', 'pill ok', 'Default')); }
    li.appendChild(label);
    li.appendChild(removeButton('Remove output folder ' + f, function () {
      state.outputs.splice(i, 1);
      if (state.defaultOutput === f) { state.defaultOutput = ''; }
      renderOutputs();
      dirty();
    }));
    ul.appendChild(li);
  });
}

function pickInto(op, list, render) {
  call(op).then(function (path) {
    if (path && list.indexOf(path) < 0) { list.push(path); render(); dirty(); }
  }).catch(function (e) { text('saveMsg', 'Couldn’t open the folder chooser: ' + problem(e)); });
}
$('addWatched').addEventListener('click', function () { pickInto('choose_watch_folder', state.watched, renderWatched); });
$('addOutput').addEventListener('click', function () { pickInto('choose_output_folder', state.outputs, renderOutputs); });

/* ---- rename rules ---- */
var ACTION_LABELS = { prepend: 'Prepend', append: 'Append', replace: 'Replace with', upper: 'UPPER CASE', lower: 'lower case' };

function renderRules() {
  var box = $('ruleList');
  box.innerHTML = '';
  // A list role only while there are rules: an empty list may not hold the
  // "No rules." line.
  if (!state.rules.length) {
    box.removeAttribute('role');
    box.appendChild(el('p', 'st-none', 'No rules.'));
  } else {
    box.setAttribute('role', 'list');
  }
  state.rules.forEach(function (r, i) {
    var row = el('div', 'st-rule');
    row.setAttribute('role', 'listitem');
    var n = i + 1;
    var contains = el('input');
    contains.type = 'text';
    contains.maxLength = 200;
    contains.value = r.contains || '';
    contains.placeholder = 'any name';
    contains.setAttribute('aria-label', 'Rule ' + n + ': name contains');
    contains.addEventListener('input', function () { r.contains = contains.value; dirty(); });
    var action = el('select');
    action.setAttribute('aria-label', 'Rule ' + n + ': action');
    state.actions.forEach(function (a) {
      var o = el('option', '', ACTION_LABELS[a] || a);
      o.value = a;
      action.appendChild(o);
    });
    action.value = r.action;
    var value = el('input');
    value.type = 'text';
    value.maxLength = 200;
    value.value = r.value || '';
    value.setAttribute('aria-label', 'Rule ' + n + ': text');
    var needsValue = function () { return r.action === 'prepend' || r.action === 'append' || r.action === 'replace'; };
    value.hidden = !needsValue();
    value.placeholder = r.action === 'replace' ? 'replacement (may be empty)' : 'text';
    action.addEventListener('change', function () {
      r.action = action.value;
      value.hidden = !needsValue();
      value.placeholder = r.action === 'replace' ? 'replacement (may be empty)' : 'text';
      dirty();
    });
    value.addEventListener('input', function () { r.value = value.value; dirty(); });
    row.appendChild(el('span', 'st-rule-if', 'If the name contains'));
    row.appendChild(contains);
    row.appendChild(action);
    row.appendChild(value);
    row.appendChild(removeButton('Remove rule ' + n, function () {
      state.rules.splice(i, 1);
      renderRules();
      dirty();
    }));
    box.appendChild(row);
  });
}
$('addRule').addEventListener('click', function () {
  state.rules.push({ contains: '', action: 'prepend', value: '' });
  renderRules();
  dirty();
  var inputs = $('ruleList').querySelectorAll('input');
  if (inputs.length) { inputs[inputs.length - 2].focus(); }
});

/* ---- learned corrections ---- */
function renderCorrections(rules) {
  var ul = $('correctionList');
  ul.innerHTML = '';
  rules = rules || [];
  $('clearCorrections').disabled = !rules.length;
  if (!rules.length) { ul.appendChild(el('li', 'st-none', 'Nothing learned yet.')); return; }
  rules.forEach(function (c) {
    var li = el('li', 'st-item');
    li.appendChild(el('span', 'st-fix', c.from + ' → ' + c.to));
    li.appendChild(el('span', 'pill' + (c.active ? ' ok' : ''),
      c.active ? 'In use · seen ' + c.count + '×' : 'Seen ' + c.count + '×'));
    ul.appendChild(li);
  });
}
$('clearCorrections').addEventListener('click', function () {
  call('clear_corrections').then(function (res) {
    renderCorrections(res.rules);
    text('saveMsg', res.message);
  }).catch(function (e) { text('saveMsg', problem(e)); });
});

/* ---- model and download ---- */
function showModel(status) {
  if (!status) { return; }
  text('modelStatus', status.text);
  $('dlBtn').hidden = !status.canDownload || downloading;
}
var downloading = false;
function setDownloading(on) {
  downloading = on;
  $('dlBox').hidden = !on && !$('dlText').textContent;
  $('dlCancel').hidden = !on;
  $('dlBtn').hidden = on || $('dlBtn').hidden;
}
function startDownload() {
  $('dlBox').hidden = false;
  text('dlText', 'Starting the download…');
  setDownloading(true);
  return call('download_model').then(function (res) {
    if (!res.ok) { text('dlText', res.message); }
  }).catch(function (e) { setDownloading(false); text('dlText', problem(e)); });
}
$('dlBtn').addEventListener('click', startDownload);
$('dlCancel').addEventListener('click', function () {
  $('dlCancel').disabled = true;
  call('cancel_download').catch(function () {});
});
// The welcome panel and the status pill start the download from here.
window.__startModelDownload = function () {
  if (window.__shellShow) { window.__shellShow('settings'); }
  var card = $('modelCard');
  if (card) { card.focus(); }
  if (!downloading) { startDownload(); }
};

/* ---- model set-up: what this computer has, and which one Quillet uses ---- */
var setup = null;
function badge(id, good, words) {
  var b = $(id);
  b.textContent = words;
  b.className = 'st-badge ' + (good ? 'ok' : 'warn');
}
function showSetup(st) {
  if (!st) { return; }
  setup = st;
  text('modelUsing', st.using.line);
  $('modelUsing').className = 'st-using ' + (st.using.ready ? 'ok' : 'warn');

  var p = st.program;
  badge('mlProgramBadge', p.found, p.found ? 'Found' : 'Not found');
  text('mlProgramText', p.found
    ? 'llama-server ' + (p.version ? p.version + ' ' : '(a build without a version number) ') + 'at ' + p.path +
      (p.where === 'bundled' ? ' (comes with Quillet)' : p.where === 'path' ? ' (on the PATH)' : '') +
      ' — Quillet starts it when its window opens.'
    : p.advice);
  $('chooseLlama').textContent = p.found ? 'Choose another llama-server…' : 'Choose llama-server…';

  // The llama-server that answers, and its models: a router serves several.
  var sv = st.server || { answering: false, models: [] };
  $('mlServerText').hidden = !sv.answering;
  text('mlServerText', sv.line || '');
  $('mlServerText').className = 'hint' + (sv.needsChoice ? ' warn' : '');
  var offer = sv.answering && (sv.models.length > 1 || sv.needsChoice);
  $('serverModelField').hidden = !offer;
  $('serverModelUse').hidden = !offer;
  var list = $('serverModel');
  list.innerHTML = '';
  sv.models.forEach(function (m) {
    var opt = el('option', '', m.name + (m.vision === true ? ' — takes images' : m.vision === false ? ' — text only' : ''));
    opt.value = m.name;
    list.appendChild(opt);
  });
  if (sv.chosen) { list.value = sv.chosen; }

  var o = st.ollama;
  var seeing = o.models.filter(function (m) { return m.vision; });
  badge('mlOllamaBadge', o.answering && seeing.length > 0,
    o.answering ? (seeing.length ? 'Answering' : 'No model for images') : 'Not answering');
  text('mlOllamaText', o.answering
    ? (seeing.length ? 'Ollama answers with ' + o.models.length + ' model' + (o.models.length === 1 ? '' : 's') +
       '; ' + seeing.length + ' of them can read photos and scans.'
       : 'Ollama answers, but none of its models takes images: pull one (for example ollama pull qwen2.5vl:3b).')
    : 'Nothing answers at this address. Start Ollama, or correct the address.');
  var box = $('ollamaModel');
  box.innerHTML = '';
  // Only the models that can read images are offered: any other would name
  // no photo or scan.
  seeing.forEach(function (m) {
    var opt = el('option', '', m.name);
    opt.value = m.name;
    box.appendChild(opt);
  });
  var inUse = o.inUse || o.chosen;
  box.value = inUse;
  if (box.value !== inUse && seeing.length) { box.value = seeing[0].name; }
  $('ollamaModelField').hidden = !seeing.length;
  if (document.activeElement !== $('ollamaAddress')) { $('ollamaAddress').value = o.address; }

  var r = st.remote;
  var REMOTE_BADGES = { 'in-use': 'In use', loading: 'In use — loading', 'key-refused': 'Key refused', down: 'Not answering', none: 'Not set' };
  badge('mlRemoteBadge', r.status === 'in-use' || r.status === 'loading', REMOTE_BADGES[r.status] || 'Not set');
  text('mlRemoteText', r.address
    ? 'Saved: ' + r.address + ' with the model ' + r.model + (r.keySaved ? ', with an API key' : '') + '.'
    : 'No server saved here.');
  // What the user typed stays until it is used: a test or a refresh never
  // replaces it with what is saved.
  if (!remoteEdited) {
    $('remoteAddress').value = r.address;
    $('remoteModel').value = r.model;
  }
  $('remoteKey').placeholder = r.keySaved ? 'A key is saved — type to replace it' : 'None';
  $('mlRemoteClear').textContent = r.keyInClear || '';
  $('mlRemoteClear').hidden = !r.keyInClear;

  var f = st.files;
  badge('mlFilesBadge', f.present, f.custom ? (f.present ? 'Your own files' : 'Missing') : f.present ? 'Downloaded' : 'Not downloaded');
  $('ownFiles').textContent = f.custom && f.present ? 'Use other model files…' : 'Use model files I already have…';
  $('mlFilesNeed').hidden = !f.needsProgram;
  text('dlLabel', 'Download the model (' + f.size + ')');
  var files = $('localModels');
  files.innerHTML = '';
  (f.local || []).forEach(function (m) {
    var opt = el('option', '', m.name + (m.projector ? '' : ' — no vision projector beside it'));
    opt.value = m.path;
    opt.selected = !!m.chosen;
    files.appendChild(opt);
  });
  $('localModelsRow').hidden = $('localModelsActions').hidden = !(f.local && f.local.length);
}
function refreshSetup() {
  return call('model_setup').then(showSetup).catch(function (e) { text('modelUsing', problem(e)); });
}
function modelMessage(words, bad) {
  text('modelMsg', words);
  $('modelMsg').className = 'st-status ' + (bad ? 'warn' : 'ok');
}
$('chooseLlama').addEventListener('click', function () {
  call('choose_llama_server').then(function (res) {
    if (res.message) { modelMessage(res.message, !res.ok); }
    if (res.state) { showSetup(res.state); }
  }).catch(function (e) { modelMessage(problem(e), true); });
});
$('ownFiles').addEventListener('click', function () {
  call('choose_model_files').then(function (res) {
    if (res.message) { modelMessage(res.message, !res.ok); }
    if (res.state) { showSetup(res.state); }
    if (res.ok) { call('model_status').then(showModel).catch(function () {}); }
  }).catch(function (e) { modelMessage(problem(e), true); });
});
$('localModelUse').addEventListener('click', function () {
  call('use_model_file', $('localModels').value).then(function (res) {
    showSetup(res.state);
    modelMessage(res.message, false);
  }).catch(function (e) { modelMessage(problem(e), true); });
});
$('serverModelUse').addEventListener('click', function () {
  call('set_server_model', $('serverModel').value).then(function (res) {
    showSetup(res.state);
    modelMessage(res.message, false);
  }).catch(function (e) { modelMessage(problem(e), true); });
});
$('ollamaUse').addEventListener('click', function () {
  call('set_ollama', $('ollamaAddress').value, $('ollamaModel').value || '').then(function (res) {
    showSetup(res.state);
    modelMessage('Saved. ' + res.state.using.line, false);
  }).catch(function (e) { modelMessage(problem(e), true); });
});
var remoteEdited = false;
['remoteAddress', 'remoteModel', 'remoteKey'].forEach(function (id) {
  $(id).addEventListener('input', function () { remoteEdited = true; });
});
function testMessage(words, bad) {
  text('testMsg', words);
  $('testMsg').className = 'st-status ' + (bad ? 'warn' : 'ok');
}
$('remoteUse').addEventListener('click', function () {
  call('set_remote', $('remoteAddress').value, $('remoteModel').value, $('remoteKey').value)
    .then(function (res) {
      $('remoteKey').value = '';
      remoteEdited = false;
      showSetup(res.state);
      testMessage('Saved. ' + res.state.using.line, false);
    })
    .catch(function (e) { testMessage(problem(e), true); });
});
function showSteps(result) {
  var ol = $('testSteps');
  ol.innerHTML = '';
  result.steps.forEach(function (step) {
    var li = el('li', 'st-step ' + (step.ok ? 'ok' : 'warn'));
    li.appendChild(el('strong', '', (step.ok ? 'Passed: ' : 'Failed: ') + step.name));
    li.appendChild(el('span', 'st-ms', ' · ' + step.ms + ' ms'));
    li.appendChild(el('span', 'st-detail', ' — ' + step.detail));
    ol.appendChild(li);
  });
  testMessage(result.ready ? 'Ready: ' + result.baseUrl + ' names files with ' + result.model +
    '. Nothing is saved until you choose “Use this server”.'
    : 'Not ready yet — see the failed step. Nothing was saved.', !result.ready);
}
// Tests what is typed in this card, and saves nothing. The button stays
// enabled (aria-disabled while a test runs), so the focus stays on it.
$('testConn').addEventListener('click', function () {
  var btn = $('testConn');
  if (btn.getAttribute('aria-disabled') === 'true') { return; }
  $('testSteps').innerHTML = '';
  if (!$('remoteAddress').value.trim()) {
    testMessage('Type the address of the server to test it.', true);
    $('remoteAddress').focus();
    return;
  }
  btn.setAttribute('aria-disabled', 'true');
  testMessage('Testing the connection…', false);
  call('test_connection', $('remoteAddress').value, $('remoteModel').value, $('remoteKey').value)
    .then(showSteps)
    .catch(function (e) { testMessage(problem(e), true); })
    .then(function () { btn.removeAttribute('aria-disabled'); });
});
/* ---- notifications ---- */
$('notifyReady').addEventListener('change', function () {
  var box = $('notifyReady');
  call('set_notify_ready', box.checked).catch(function (e) {
    box.checked = !box.checked;
    if (window.__toast) { window.__toast(problem(e), { kind: 'error' }); }
  });
});
function refreshNotify() {
  return call('notify_ready').then(function (r) { $('notifyReady').checked = !!r.on; }).catch(function () {});
}

window.__showModelSetup = function () {
  if (window.__shellShow) { window.__shellShow('settings'); }
  var card = $('modelCard');
  if (card) { card.focus(); }
  refreshSetup();
};

// The download line changes at every percent; a screen reader hears it at
// every tenth, or every ten seconds, and at the end.
var downloadSaid = { tenth: -1, at: 0 };
function sayDownload(p) {
  var end = p.done || p.cancelled || p.error;
  var tenth = typeof p.percent === 'number' ? Math.floor(p.percent / 10) : downloadSaid.tenth;
  var now = Date.now();
  if (!end && tenth === downloadSaid.tenth && now - downloadSaid.at < 10000) { return; }
  downloadSaid = end ? { tenth: -1, at: 0 } : { tenth: tenth, at: now };
  text('dlSay', p.text);
}
if (window.registerPush) {
  window.registerPush('settings', function (event, p) {
    if (event !== 'download') { return; }
    $('dlBox').hidden = false;
    if (typeof p.percent === 'number') { $('dlBar').value = p.percent; }
    text('dlText', p.text);
    sayDownload(p);
    if (p.done || p.cancelled || p.error) {
      setDownloading(false);
      $('dlCancel').disabled = false;
      if (p.status) { showModel(p.status); } else { $('dlBtn').hidden = false; }
      if (p.done) { refreshSetup(); }
      // Offline, the download cannot succeed: the files may be here already.
      if (p.error) {
        text('dlText', p.text + ' — if you have the model files already, choose them with “Use model files I already have…”.');
        $('ownFiles').hidden = false;
      }
      if (window.__toast && (p.done || p.error)) { window.__toast(p.text, p.error ? { kind: 'error' } : {}); }
    } else if (!downloading) {
      setDownloading(true);
    }
  });
}

/* ---- embeddings ---- */
function checkEmbeddings() {
  text('embedStatus', 'Asking Ollama…');
  call('embed_status').then(function (s) {
    text('embedStatus', s.text);
    $('embedStatus').className = 'st-status ' + (s.available ? 'ok' : 'warn');
  }).catch(function (e) { text('embedStatus', problem(e)); });
}
$('embedCheck').addEventListener('click', checkEmbeddings);

/* ---- updates ---- */
function showUpdateState(u) {
  $('updateCheck').checked = !!u.enabled;
  text('updVersion', u.version);
  text('updLast', u.lastChecked ? new Date(u.lastChecked * 1000).toLocaleString() : 'Never');
  $('updNow').disabled = !u.enabled;
}
function refreshUpdateState() { return call('update_state').then(showUpdateState).catch(function () {}); }
$('updateCheck').addEventListener('change', function () {
  call('set_update_check', $('updateCheck').checked).then(refreshUpdateState).catch(function (e) {
    text('updResult', problem(e));
  });
});
$('updNow').addEventListener('click', function () {
  $('updNow').disabled = true;
  text('updResult', 'Checking…');
  call('check_update', true).then(function (res) {
    if (res.update) {
      text('updResult', 'Quillet ' + res.update.version + ' is available.');
      if (window.__showUpdate) { window.__showUpdate(res); }
    } else {
      text('updResult', 'Quillet ' + res.current + ' is the newest version you can get right now.');
    }
    return refreshUpdateState();
  }).catch(function (e) { text('updResult', problem(e)); $('updNow').disabled = false; });
});

/* ---- file-manager actions ---- */
function showActions(s) {
  text('qaStatus', s.installed ? '✓  Both actions are installed.' :
    s.count ? s.count + ' of ' + s.total + ' actions installed.' : 'Not installed.');
  $('qaInstall').textContent = s.installed ? 'Reinstall actions' : 'Install actions';
}
$('qaInstall').addEventListener('click', function () {
  $('qaInstall').disabled = true;
  call('install_quick_action').then(function (res) {
    text('qaStatus', res.message);
    if (res.status) { showActions(res.status); text('qaStatus', res.message); }
  }).catch(function (e) { text('qaStatus', problem(e)); }).then(function () { $('qaInstall').disabled = false; });
});

/* ---- saving ---- */
function dirty() { text('saveMsg', 'Unsaved changes.'); }
['qualityBox', 'useEmbeddings', 'indexImageAttributes', 'learnCorrections'].forEach(function (id) {
  $(id).addEventListener('change', dirty);
});
$('neverAnalyse').addEventListener('input', dirty);

$('stForm').addEventListener('submit', function (e) {
  e.preventDefault();
  var payload = {
    quality: $('qualityBox').value,
    watched: state.watched.slice(),
    useEmbeddings: $('useEmbeddings').checked,
    indexImageAttributes: $('indexImageAttributes').checked,
    learnCorrections: $('learnCorrections').checked,
    nameRules: state.rules.map(function (r) { return { contains: r.contains || '', action: r.action, value: r.value || '' }; }),
    outputFolders: state.outputs.slice(),
    defaultOutput: state.defaultOutput,
    neverAnalyse: $('neverAnalyse').value.split('\n')
  };
  $('settingsSaveBtn').disabled = true;
  call('save', payload).then(function (res) {
    // The page shows what was kept before it says "Saved", so whoever reads
    // the message reads the saved values beside it.
    return call('bootstrap').then(function (b) {
      fill(b, true);
      text('saveMsg', res.message);
      if (window.__toast) { window.__toast(res.message); }
      // Other pages show what was saved here (the Rename page's output folders).
      document.dispatchEvent(new CustomEvent('quillet:settings-saved'));
    });
  }).catch(function (err) {
    text('saveMsg', 'Not saved: ' + problem(err));
  }).then(function () { $('settingsSaveBtn').disabled = false; });
});

/* ---- first paint ---- */
function fill(b, keepMessage) {
  text('stIntro', b.intro);
  text('qualityHint', b.qualityHint);
  var box = $('qualityBox');
  box.innerHTML = '';
  state.quality = b.quality || [];
  state.quality.forEach(function (q) {
    var o = el('option', '', q.label);
    o.value = q.value;
    o.title = q.tip;
    box.appendChild(o);
  });
  box.value = b.currentQuality;
  showTip();
  showModel(b.model);
  text('watchHint', b.watchHint);
  text('outputHint', b.outputHint);
  text('embedHint', b.embedHint);
  text('embedInstall', b.embedInstall);
  text('imageAttrHint', b.imageAttrHint);
  text('learnHint', b.learnHint);
  text('ruleHint', b.ruleHint);
  $('useEmbeddings').checked = !!b.useEmbeddings;
  $('indexImageAttributes').checked = !!b.indexImageAttributes;
  $('learnCorrections').checked = b.learnCorrections !== false;
  state.watched = (b.watched || []).slice();
  state.outputs = (b.outputFolders || []).slice();
  state.defaultOutput = b.defaultOutput || '';
  state.actions = b.ruleActions || [];
  state.rules = (b.nameRules || []).map(function (r) {
    return { contains: r.contains || '', action: r.action, value: r.value || '' };
  });
  renderWatched();
  renderOutputs();
  renderRules();
  renderCorrections(b.corrections);
  text('neverAnalyseHint', b.neverAnalyseHint);
  $('neverAnalyse').value = (b.neverAnalyse || []).join('\n');
  if (!keepMessage) { text('saveMsg', ''); }
}
function showTip() {
  var box = $('qualityBox');
  var q = state.quality.filter(function (x) { return x.value === box.value; })[0];
  text('qualityTip', q ? q.tip : '');
}
$('qualityBox').addEventListener('change', showTip);

call('bootstrap').then(function (b) {
  fill(b);
  refreshUpdateState();
  call('quick_action_status').then(showActions).catch(function () {});
}).catch(function () {});

// Status that may take a moment (Ollama may be slow to answer) is asked for
// when the page is first shown.
var asked = false;
document.addEventListener('quillet:view', function (e) {
  if (e.detail !== 'settings') { return; }
  if (!asked) { asked = true; checkEmbeddings(); }
  call('model_status').then(showModel).catch(function () {});
  refreshSetup();
  refreshNotify();
  call('corrections').then(function (r) { renderCorrections(r.rules); }).catch(function () {});
});
