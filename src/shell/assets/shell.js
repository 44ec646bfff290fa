/* The shell: view switching, the push registry, shortcuts, density, theme,
   the watch indicator and the shared panels. Runs before the page scripts. */
window.__shell = true;
var handlers = {};

window.__call = function (op, args) {
  if (typeof window.__bridge !== 'function') {
    return Promise.reject(new Error('no bridge (page opened outside Quillet)'));
  }
  return window.__bridge(op, args || []);
};

window.registerPush = function (page, handler) { handlers[page] = handler; };

window.__push = function (page, event, payload) {
  var h = handlers[page];
  if (h) { h(event, payload || {}); }
};

// The other views, their sheet and their scripts wait in <template
// id="laterViews"> so that the first view paints sooner. They are mounted
// once that paint is done, or at once when something asks for them first.
var mounted = false;
var whenMounted = [];
window.__mountViews = function () {
  if (mounted) { return; }
  var template = document.getElementById('laterViews');
  if (!template) {
    // Still being parsed, or a page file opened on its own.
    if (document.readyState !== 'loading') { mounted = true; whenMounted.splice(0).forEach(function (fn) { fn(); }); }
    return;
  }
  mounted = true;
  var content = document.importNode(template.content, true);
  template.remove();
  var shell = document.querySelector('.shell');
  var scripts = [];
  Array.prototype.slice.call(content.children).forEach(function (el) {
    if (el.tagName === 'STYLE' || el.tagName === 'LINK') { document.head.appendChild(el); }
    else if (el.tagName === 'SCRIPT') { scripts.push(el); }
    else { shell.appendChild(el); }
  });
  // Each page script finds its view in place; a script that throws stops
  // only itself, as it would have in the document.
  scripts.forEach(function (el) { document.body.appendChild(el); });
  whenMounted.splice(0).forEach(function (fn) { fn(); });
};
// Runs fn once every view is in the document.
window.__whenMounted = function (fn) {
  if (mounted) { fn(); } else { whenMounted.push(fn); }
};
window.addEventListener('load', function () {
  // After the next frame is painted; the timer covers a window that is not
  // drawing frames (hidden at start).
  requestAnimationFrame(function () { setTimeout(window.__mountViews, 0); });
  setTimeout(window.__mountViews, 250);
});

window.__activeView = 'rename';
window.__shellShow = function (page) {
  if (!document.getElementById('view-' + page)) { window.__mountViews(); }
  var views = document.querySelectorAll('.view');
  for (var i = 0; i < views.length; i++) {
    views[i].hidden = views[i].getAttribute('data-view') !== page;
  }
  var buttons = document.querySelectorAll('.side-btn[data-page]');
  for (var j = 0; j < buttons.length; j++) {
    var b = buttons[j];
    b.classList.toggle('is-active', b.getAttribute('data-page') === page && b.id !== 'watchBtn');
  }
  window.__activeView = page;
  // Pages refresh what may have changed elsewhere when they are shown.
  document.dispatchEvent(new CustomEvent('quillet:view', { detail: page }));
};

window.__toast = function (text) {
  var t = document.getElementById('appToast');
  if (!t) { return; }
  t.textContent = text;
  t.classList.add('show');
  clearTimeout(window.__toastTimer);
  window.__toastTimer = setTimeout(function () { t.classList.remove('show'); }, 3200);
};

function click(page, sel) {
  window.__shellShow(page);
  var el = document.querySelector('#view-' + page + ' ' + sel);
  if (el && !el.disabled && el.click) { el.click(); }
}

function focusField(page, sel) {
  window.__shellShow(page);
  var el = document.querySelector('#view-' + page + ' ' + sel);
  if (el) { el.focus(); if (el.select) { el.select(); } }
}

function editingText(target) {
  return target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
}

// Named actions: the native menu and the keyboard shortcuts both run these,
// so no one outside the page needs to know its markup.
var actions = {
  'open-folder': function () { click('rename', '#browseBtn'); },
  'analyze': function () { click('rename', '#analyzeBtn'); },
  'clear': function () { click('rename', '#clearBtn'); },
  'undo': function () { click('rename', '#undoBtn'); },
  'rename': function () { click('rename', '#applyBtn'); },
  'find': function () { focusField('rename', '#findEdit'); },
  'show-rename': function () { window.__shellShow('rename'); },
  'show-search': function () { window.__shellShow('search'); },
  'show-history': function () { window.__shellShow('history'); },
  'show-settings': function () { window.__shellShow('settings'); },
  'about': function () { window.__showAbout(); },
  'help': function () { window.__showHelp(); }
};
window.__action = function (name) {
  var action = actions[name];
  if (!action) { return false; }
  action();
  return true;
};

var shortcuts = {
  'o': actions['open-folder'],
  'r': actions['analyze'],
  'k': actions['clear'],
  'f': actions['find'],
  ',': actions['show-settings'],
  'z': actions['undo']
};

function onKey(e) {
  if (e.__quilletHandled || !(e.ctrlKey || e.metaKey) || e.altKey) { return; }
  var key = (e.key || '').toLowerCase();
  var action = shortcuts[key];
  if (!action) { return; }
  if (key === 'z' && editingText(e.target)) { return; } // text undo stays the field's own
  e.__quilletHandled = true;
  e.preventDefault();
  action();
}
document.addEventListener('keydown', onKey);
window.addEventListener('keydown', onKey);

// Sidebar buttons.
var sideButtons = document.querySelectorAll('.side-btn[data-page]');
for (var k = 0; k < sideButtons.length; k++) {
  sideButtons[k].addEventListener('click', function (e) {
    window.__shellShow(e.currentTarget.getAttribute('data-page'));
  });
}

// Density.
window.__setDensity = function (compact) {
  document.documentElement.classList.toggle('compact', !!compact);
  window.__compact = !!compact;
};
var densityBtn = document.getElementById('densityBtn');
if (densityBtn) {
  densityBtn.addEventListener('click', function () {
    var next = !window.__compact;
    window.__setDensity(next);
    window.__call('settings_set_compact', [next]).catch(function () {});
  });
}

// Theme: follows the system until the user picks one; the choice is kept by
// the Settings bridge and handed to the window, so its own widgets follow.
var THEME_NEXT = { system: 'dark', dark: 'light', light: 'system' };
var THEME_LABEL = { system: 'Auto', dark: 'Dark', light: 'Light' };
var THEME_ICON = {
  system: 'M12 21a9 9 0 1 0 0-18zM12 3a9 9 0 0 1 0 18',
  dark: 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z',
  light: 'M12 16a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4'
};
window.__themeMode = 'system';
// Applies a theme ("system", "light" or "dark") to the whole window; the
// native side may call it too. Returns the mode in force.
window.__theme = function (mode) {
  if (!THEME_LABEL[mode]) { return window.__themeMode; }
  window.__themeMode = mode;
  var root = document.documentElement;
  if (mode === 'system') { root.removeAttribute('data-theme'); } else { root.setAttribute('data-theme', mode); }
  var btn = document.getElementById('themeBtn');
  if (btn) {
    var icon = btn.querySelector('.side-icon path');
    if (icon) { icon.setAttribute('d', THEME_ICON[mode]); }
    var label = btn.querySelector('.side-label');
    if (label) { label.textContent = THEME_LABEL[mode]; }
    var next = THEME_LABEL[THEME_NEXT[mode]];
    btn.title = 'Theme: ' + THEME_LABEL[mode] + ' — switch to ' + next;
    btn.setAttribute('aria-label', 'Theme: ' + THEME_LABEL[mode] + '. Switch to ' + next);
  }
  return mode;
};
var themeBtn = document.getElementById('themeBtn');
if (themeBtn) {
  window.__theme('system');
  themeBtn.addEventListener('click', function () {
    var mode = window.__theme(THEME_NEXT[window.__themeMode] || 'system');
    window.__call('settings_set_theme', [mode]).catch(function () {});
  });
}
window.__call('settings_theme', []).then(function (t) {
  if (t && t.mode) { window.__theme(t.mode); }
}).catch(function () {});

// The engine status pill opens Settings at the AI model card, where the
// model can be downloaded.
(function () {
  var pill = document.getElementById('statusPill');
  if (!pill) { return; }
  pill.setAttribute('role', 'button');
  pill.setAttribute('tabindex', '0');
  // The visible state stays the accessible name; the title says what a click does.
  pill.title = 'AI engine status — open the AI model settings';
  pill.classList.add('is-clickable');
  function openModel() {
    window.__shellShow('settings');
    var card = document.getElementById('modelCard');
    if (card) { card.focus(); card.scrollIntoView({ block: 'start' }); }
  }
  pill.addEventListener('click', openModel);
  pill.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openModel(); }
  });
})();

// Watched folders indicator.
window.__setWatchState = function (state) {
  var btn = document.getElementById('watchBtn');
  if (!btn) { return; }
  var count = (state && state.count) || 0;
  btn.hidden = count === 0;
  var c = btn.querySelector('.watch-count');
  if (c) { c.textContent = String(count); }
  btn.title = count ? 'Watched folders — manage in Settings\n' + (state.folders || []).join('\n')
                    : 'Watched folders — manage in Settings';
};
window.__watchBusy = function () {
  var btn = document.getElementById('watchBtn');
  if (!btn) { return; }
  btn.classList.remove('busy');
  void btn.offsetWidth;
  btn.classList.add('busy');
};

// Panels: About, Help, onboarding and the update banner.
var panelCount = 0;
function panel(title, body, actions) {
  var overlay = document.createElement('div');
  overlay.className = 'overlay';
  var box = document.createElement('div');
  box.className = 'panel';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  var h = document.createElement('h2');
  h.textContent = title;
  // The title names the dialog for screen readers.
  h.id = 'panelTitle' + (++panelCount);
  box.setAttribute('aria-labelledby', h.id);
  var pre = document.createElement('pre');
  pre.textContent = body;
  var row = document.createElement('div');
  row.className = 'actions';
  function close() { overlay.remove(); document.removeEventListener('keydown', esc); }
  function esc(e) { if (e.key === 'Escape') { close(); } }
  (actions || [{ label: 'OK', primary: true }]).forEach(function (a) {
    var b = document.createElement('button');
    b.className = 'btn' + (a.primary ? ' primary' : '');
    b.textContent = a.label;
    b.addEventListener('click', function () { close(); if (a.run) { a.run(); } });
    row.appendChild(b);
  });
  box.appendChild(h);
  box.appendChild(pre);
  box.appendChild(row);
  overlay.appendChild(box);
  overlay.addEventListener('click', function (e) { if (e.target === overlay) { close(); } });
  document.addEventListener('keydown', esc);
  document.body.appendChild(overlay);
  var first = row.querySelector('.primary') || row.querySelector('button');
  if (first) { first.focus(); }
}

window.__showAbout = function () {
  panel('About Quillet', 'Quillet\nAI file renaming that never leaves this computer.\n\n' +
    'Your files are read and renamed entirely on this computer — they never leave your device.');
};
window.__showHelp = function () {
  panel('Quillet Help', 'Getting started\n\n' +
    '1.  Rename — choose or drop a folder, press Analyze, review the proposed names, edit any you like, then Rename.\n' +
    '2.  Search — find files by what\'s inside them, not just the name.\n' +
    '3.  History — undo any past batch.\n' +
    '4.  Settings — analysis quality, the AI model, and watched folders.\n\n' +
    'Shortcuts:  Ctrl+O open · Ctrl+R analyze · Ctrl+K clear · Ctrl+F find · Ctrl+, settings · Ctrl+Z undo.');
};
window.__showOnboarding = function (state) {
  if (!state || state.needed === false) { return; }
  var finish = function () { window.__call('settings_finish_onboarding', []).catch(function () {}); };
  var intro = 'Quillet reads your files on this computer and proposes clear names for them. ' +
    'Nothing is renamed until you approve it, and every rename can be undone.';
  function show(setup) {
    var lines = [intro];
    var actions = [];
    if (setup) {
      var o = setup.ollama;
      var seeing = o.models.filter(function (m) { return m.vision; }).length;
      lines.push('', 'What this computer has for the AI model:',
        '•  A model server program (llama-server): ' +
          (setup.program.found ? 'found, ' + (setup.program.version || 'version unknown') : 'not found'),
        '•  Ollama: ' + (o.answering ? 'answering, ' + seeing + ' model' + (seeing === 1 ? '' : 's') + ' that take images' : 'not answering'),
        '•  A server on another computer: ' + (setup.remote.address ? setup.remote.address : 'none set'),
        '•  The model files: ' + (setup.files.present ? 'downloaded' : 'not downloaded (' + setup.files.size + ')'),
        '', setup.using.line);
      var setUp = { label: 'Set up the model', run: function () {
        finish();
        window.__mountViews();
        if (window.__showModelSetup) { window.__showModelSetup(); }
      } };
      if (setup.using.kind !== 'none') {
        actions.push({ label: 'Get started', primary: true, run: finish }, setUp);
      } else if (setup.files.canDownload && setup.program.found) {
        // The one-time download, offered where a llama-server can run it.
        actions.push({ label: 'Download the model (' + setup.files.size + ')', primary: true, run: function () {
          finish();
          window.__mountViews();
          if (window.__startModelDownload) { window.__startModelDownload(); }
        } }, { label: 'Later', run: finish });
      } else {
        setUp.primary = true;
        actions.push(setUp, { label: 'Later', run: finish });
      }
    } else {
      actions.push({ label: 'Get started', primary: true, run: finish });
    }
    panel('Welcome to ' + (state.appName || 'Quillet'), lines.join('\n'), actions);
  }
  window.__call('settings_model_setup', []).then(show, function () { show(null); });
};
window.__showUpdate = function (result) {
  var rel = result && result.update;
  if (!rel || !rel.version) { return; }
  var old = document.querySelector('.banner.update');
  if (old) { old.remove(); }
  var bar = document.createElement('div');
  bar.className = 'banner update';
  bar.setAttribute('role', 'status');
  var text = document.createElement('span');
  text.className = 'grow';
  text.textContent = 'Quillet ' + rel.version + ' is available.';
  var get = document.createElement('button');
  get.className = 'btn primary';
  get.textContent = 'Download';
  get.addEventListener('click', function () { window.__call('settings_open_external', [rel.url]).catch(function () {}); });
  var skip = document.createElement('button');
  skip.className = 'btn ghost';
  skip.textContent = 'Skip this version';
  skip.addEventListener('click', function () {
    window.__call('settings_skip_update', [rel.version]).catch(function () {});
    bar.remove();
  });
  var later = document.createElement('button');
  later.className = 'btn ghost';
  later.textContent = 'Later';
  later.addEventListener('click', function () { bar.remove(); });
  bar.appendChild(text);
  bar.appendChild(get);
  bar.appendChild(skip);
  bar.appendChild(later);
  var view = document.getElementById('view-rename');
  if (view) { view.insertBefore(bar, view.firstChild.nextSibling); }
};
