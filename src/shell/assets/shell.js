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
    if (document.readyState !== 'loading') { viewsMounted(); }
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
  viewsMounted();
};
function viewsMounted() {
  mounted = true;
  whenMounted.splice(0).forEach(function (fn) { fn(); });
  tellReady();
}
// Runs fn once every view is in the document.
window.__whenMounted = function (fn) {
  if (mounted) { fn(); } else { whenMounted.push(fn); }
};

// The page is ready once every view is mounted and every start-up a page
// registered with window.__startup has ended. The host hears it once, and
// acts on it: folders handed over before then are opened now.
var startups = 0;
var saidReady = false;
function tellReady() {
  if (saidReady || !mounted || startups > 0) { return; }
  saidReady = true;
  if (typeof window.__bridgeReady === 'function') { window.__bridgeReady(); }
}
// A page's start-up begins; returns the function that ends it.
window.__startup = function () {
  startups += 1;
  var ended = false;
  return function () {
    if (ended) { return; }
    ended = true;
    startups -= 1;
    tellReady();
  };
};
window.addEventListener('load', function () {
  // After the next frame is painted; the timer covers a window that is not
  // drawing frames (hidden at start).
  requestAnimationFrame(function () { setTimeout(window.__mountViews, 0); });
  setTimeout(window.__mountViews, 250);
});

window.__activeView = 'rename';
// Shows a view. With {focus: true} (a switch from the menu or a shortcut) the
// keyboard focus moves to the view's heading, so the next Tab starts inside
// the page; it moves there too when the focused control was in the view that
// was just hidden, rather than falling back to the document.
window.__shellShow = function (page, options) {
  if (!document.getElementById('view-' + page)) { window.__mountViews(); }
  var focused = document.activeElement;
  var views = document.querySelectorAll('.view');
  for (var i = 0; i < views.length; i++) {
    views[i].hidden = views[i].getAttribute('data-view') !== page;
  }
  var buttons = document.querySelectorAll('.side-btn[data-page]');
  for (var j = 0; j < buttons.length; j++) {
    var b = buttons[j];
    var on = b.getAttribute('data-page') === page && b.id !== 'watchBtn';
    b.classList.toggle('is-active', on);
    if (on) { b.setAttribute('aria-current', 'page'); } else { b.removeAttribute('aria-current'); }
  }
  window.__activeView = page;
  var skip = document.getElementById('skipToRename');
  if (skip) { skip.hidden = page !== 'rename'; }
  // Pages refresh what may have changed elsewhere when they are shown.
  document.dispatchEvent(new CustomEvent('quillet:view', { detail: page }));
  var lost = focused && focused !== document.body && focused.closest && focused.closest('.view[hidden]');
  if ((options && options.focus) || lost) { focusView(page); }
};

/* ---- Focus: the helpers every dialog and list of the pages share. ------ */
var FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';
// The controls inside `box` that Tab can reach, in document order.
function focusables(box) {
  return Array.prototype.filter.call(box.querySelectorAll(FOCUSABLE), function (el) {
    return !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest('[inert]');
  });
}
window.__focusables = focusables;

// Keeps Tab and Shift+Tab inside `box`: past the last control to the first,
// before the first to the last, and back in from anywhere outside.
window.__trapTab = function (e, box) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) { return; }
  var items = focusables(box);
  e.preventDefault();
  if (!items.length) { return; }
  var at = items.indexOf(document.activeElement);
  var next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
  items[next].focus();
};

// Puts the focus on the visible view's heading, with a ring: the heading is
// where a person who arrives by keyboard or screen reader starts.
function focusView(page) {
  var view = document.getElementById('view-' + page);
  var heading = view && view.querySelector('h1');
  if (!heading) { return null; }
  heading.tabIndex = -1;
  heading.classList.add('focus-ring');
  heading.addEventListener('blur', function () { heading.classList.remove('focus-ring'); }, { once: true });
  heading.focus();
  return heading;
}
window.__focusView = focusView;

// Gives the focus back to `el` once a dialog closes or a control goes away;
// when `el` is gone, hidden or disabled, to the visible view's heading.
window.__returnFocus = function (el) {
  if (el && el !== document.body && document.contains(el) && !el.disabled && el.getClientRects().length &&
      !el.closest('[hidden], [inert]')) {
    el.focus();
    return el;
  }
  return focusView(window.__activeView);
};

/* ---- Toasts ---------------------------------------------------------------
   News about something just done. A toast stays at least six seconds (ten
   when it offers an action such as Undo), longer for a long text, and never
   runs out while the pointer or the focus is on it; one that reports a
   failure stays until it is dismissed. It moves to the top of the window
   when it would cover the focused control. F6 reaches its buttons from
   anywhere. */
var toastNow = null; // {timer, onClose, sticky}
function toastParts() {
  var t = document.getElementById('appToast');
  if (!t) { return null; }
  if (!t._parts) {
    var text = document.createElement('span');
    text.className = 'toast-text';
    var action = document.createElement('button');
    action.type = 'button';
    action.className = 'toast-action';
    action.hidden = true;
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'toast-close';
    close.setAttribute('aria-label', 'Dismiss');
    close.title = 'Dismiss';
    close.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M6 6l12 12M18 6L6 18"/></svg>';
    t.textContent = '';
    t.appendChild(text);
    t.appendChild(action);
    t.appendChild(close);
    close.addEventListener('click', function () { endToast('dismissed'); });
    t.addEventListener('mouseenter', holdToast);
    t.addEventListener('focusin', holdToast);
    t.addEventListener('mouseleave', releaseToast);
    t.addEventListener('focusout', function (e) { if (!t.contains(e.relatedTarget)) { releaseToast(); } });
    t.addEventListener('keydown', function (e) {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); endToast('dismissed'); }
    });
    t._parts = { box: t, text: text, action: action, close: close };
  }
  return t._parts;
}

function toastTime(text, action) { return Math.max(action ? 10000 : 6000, 60 * String(text).length); }

function holdToast() { if (toastNow) { clearTimeout(toastNow.timer); toastNow.timer = 0; } }
function releaseToast() {
  if (!toastNow || toastNow.sticky) { return; }
  var box = toastParts().box;
  if (box.matches(':hover') || box.contains(document.activeElement)) { return; }
  clearTimeout(toastNow.timer);
  toastNow.timer = setTimeout(function () { endToast('timeout'); }, 4000);
}

// Ends the shown toast; its onClose learns why ('action', 'dismissed',
// 'timeout' or 'replaced'). Focus inside it goes back to the page.
function endToast(why) {
  var parts = toastParts();
  if (!parts || !toastNow) { return; }
  var now = toastNow;
  toastNow = null;
  clearTimeout(now.timer);
  var hadFocus = parts.box.contains(document.activeElement);
  parts.box.classList.remove('show', 'is-error');
  parts.action.hidden = true;
  parts.action.onclick = null;
  if (hadFocus) { window.__returnFocus(now.back); }
  if (now.onClose) { now.onClose(why); }
}
window.__endToast = function () { endToast('dismissed'); };

// Keeps the toast off the focused control: at the bottom unless that is
// where the focus is, then at the top.
function placeToast() {
  var parts = toastParts();
  if (!parts || !toastNow) { return; }
  var box = parts.box;
  box.classList.remove('at-top');
  var el = document.activeElement;
  if (!el || el === document.body || box.contains(el)) { return; }
  var a = box.getBoundingClientRect();
  var b = el.getBoundingClientRect();
  if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) { box.classList.add('at-top'); }
}
document.addEventListener('focusin', function () { if (toastNow) { placeToast(); } });
window.addEventListener('resize', function () { if (toastNow) { placeToast(); } });

// Shows `text` in the toast. options: kind ('error' stays until dismissed),
// action {label, run}, onClose(why) — told when the toast goes, and why.
window.__toast = function (text, options) {
  var parts = toastParts();
  if (!parts || !text) { return; }
  options = options || {};
  if (toastNow) { endToast('replaced'); }
  var sticky = options.kind === 'error';
  toastNow = { timer: 0, onClose: options.onClose || null, sticky: sticky, back: document.activeElement };
  // A failure is said at once (an alert); other news waits its turn. The
  // role is set before the text, so the text is what is announced.
  parts.box.setAttribute('role', sticky ? 'alert' : 'status');
  parts.box.setAttribute('aria-live', sticky ? 'assertive' : 'polite');
  parts.text.textContent = text;
  parts.box.classList.toggle('is-error', options.kind === 'error');
  if (options.action) {
    parts.action.textContent = options.action.label;
    parts.action.hidden = false;
    parts.action.onclick = function () { var run = options.action.run; endToast('action'); run(); };
  }
  parts.box.classList.add('show');
  placeToast();
  if (!sticky) { toastNow.timer = setTimeout(function () { endToast('timeout'); }, toastTime(text, options.action)); }
};
document.addEventListener('keydown', function (e) {
  if (e.key !== 'F6' || !toastNow) { return; }
  var parts = toastParts();
  e.preventDefault();
  (parts.action.hidden ? parts.close : parts.action).focus();
});
// A failure's toast, which stays until it is dismissed.
window.__toastError = function (text) { window.__toast(text, { kind: 'error' }); };

/* ---- What every page script builds with: its bridge caller, elements,
   texts, counted words, the names in paths and the words of a failure. ---- */
// The bridge caller of one page: calling it with a name and the arguments
// a, b asks the bridge for prefix + name with [a, b].
window.__pageCall = function (prefix) {
  return function (name) {
    return window.__call(prefix + name, Array.prototype.slice.call(arguments, 1));
  };
};
// A new element with a class and a text, each when given.
window.__el = function (tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) { e.className = cls; }
  if (text !== undefined && text !== null) { e.textContent = text; }
  return e;
};
// Sets the text of the element with that id, when there is one.
window.__setText = function (id, text) {
  var e = document.getElementById(id);
  if (e) { e.textContent = text || ''; }
};
// "1 file", "2 files": `many` is the plural when it is not `one` and an "s".
window.__plural = function (n, one, many) { return n + ' ' + (n === 1 ? one : many || one + 's'); };
// The element with that id, or null.
window.__byId = function (id) { return document.getElementById(id); };
// The last part of a path: "b" of "/a/b" and of "/a/b/"; a path of slashes
// alone ("/") or none is given back as it is.
window.__baseName = function (path) {
  var p = String(path || '').replace(/\/+$/, '');
  return p ? p.slice(p.lastIndexOf('/') + 1) : String(path || '');
};
// What went wrong, in words: an error's message, else the failure as text.
window.__problem = function (err) { return (err && err.message) || String(err); };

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
  'show-rename': function () { window.__shellShow('rename', { focus: true }); },
  'show-search': function () { window.__shellShow('search', { focus: true }); },
  'show-history': function () { window.__shellShow('history', { focus: true }); },
  'show-settings': function () { window.__shellShow('settings', { focus: true }); },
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

// The active section is announced as the current page.
var firstActive = document.querySelector('.side-btn.is-active[data-page]');
if (firstActive) { firstActive.setAttribute('aria-current', 'page'); }

// A skip link, the first stop of the keyboard on the Rename view: past the
// sidebar, the set-up and the review list, straight to the Rename button.
(function () {
  if (!document.querySelector('.shell') || document.getElementById('skipToRename')) { return; }
  var a = document.createElement('a');
  a.id = 'skipToRename';
  a.className = 'skip-link';
  a.href = '#applyBtn';
  a.textContent = 'Skip to the Rename button';
  a.addEventListener('click', function (e) {
    e.preventDefault();
    window.__shellShow('rename');
    var btn = document.getElementById('applyBtn');
    // With nothing to rename the button is disabled: the bar that holds it.
    var to = btn && !btn.disabled ? btn : document.getElementById('applyBar');
    if (to) { to.focus(); }
  });
  document.body.insertBefore(a, document.body.firstChild);
})();

// Density: a toggle button, pressed for the compact list.
var densityBtn = document.getElementById('densityBtn');
window.__setDensity = function (compact) {
  document.documentElement.classList.toggle('compact', !!compact);
  window.__compact = !!compact;
  if (densityBtn) { densityBtn.setAttribute('aria-pressed', String(!!compact)); }
};
if (densityBtn) {
  densityBtn.setAttribute('aria-pressed', 'false');
  densityBtn.title = 'Compact list';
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
// model can be downloaded. Its name is the state it shows; changes of state
// are announced by the page's own status line for it.
(function () {
  var pill = document.getElementById('statusPill');
  if (!pill) { return; }
  pill.classList.add('is-clickable');
  pill.addEventListener('click', function () {
    window.__shellShow('settings');
    var card = document.getElementById('modelCard');
    if (card) { card.focus(); card.scrollIntoView({ block: 'start' }); }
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

// Panels: About, Help, onboarding and the update banner. A panel is modal:
// the rest of the window is inert while it is open, Tab stays inside it, and
// closing it gives the focus back to where it was.
var panelCount = 0;
var openPanels = [];
function setBackgroundInert(on) {
  var shell = document.querySelector('.shell');
  if (shell) { shell.inert = on; }
  var skip = document.getElementById('skipToRename');
  if (skip) { skip.inert = on; }
}
// `extra`, when given, is shown between the text and the buttons.
function panel(title, body, actions, extra) {
  var back = document.activeElement;
  var overlay = document.createElement('div');
  overlay.className = 'overlay';
  var box = document.createElement('div');
  box.className = 'panel';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  var h = document.createElement('h2');
  h.textContent = title;
  // The title names the dialog for screen readers; the text describes it.
  h.id = 'panelTitle' + (++panelCount);
  box.setAttribute('aria-labelledby', h.id);
  var pre = document.createElement('pre');
  pre.textContent = body;
  pre.id = 'panelText' + panelCount;
  box.setAttribute('aria-describedby', pre.id);
  var row = document.createElement('div');
  row.className = 'actions';
  function close() {
    if (!overlay.parentNode) { return; }
    overlay.remove();
    document.removeEventListener('keydown', onKey, true);
    openPanels.splice(openPanels.indexOf(overlay), 1);
    if (!openPanels.length) { setBackgroundInert(false); }
    window.__returnFocus(back);
  }
  // Only the panel on top answers Escape and Tab.
  function onKey(e) {
    if (openPanels[openPanels.length - 1] !== overlay) { return; }
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); } else { window.__trapTab(e, box); }
  }
  (actions || [{ label: 'OK', primary: true }]).forEach(function (a) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn' + (a.primary ? ' primary' : '');
    b.textContent = a.label;
    b.addEventListener('click', function () { close(); if (a.run) { a.run(); } });
    row.appendChild(b);
  });
  box.appendChild(h);
  box.appendChild(pre);
  if (extra) { box.appendChild(extra); }
  box.appendChild(row);
  overlay.appendChild(box);
  overlay.addEventListener('click', function (e) { if (e.target === overlay) { close(); } });
  document.addEventListener('keydown', onKey, true);
  document.body.appendChild(overlay);
  openPanels.push(overlay);
  setBackgroundInert(true);
  var first = row.querySelector('.primary') || row.querySelector('button');
  if (first) { first.focus(); }
  return overlay;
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
    'Shortcuts:  Ctrl+O open · Ctrl+R analyze · Ctrl+Enter rename · Ctrl+K clear · Ctrl+F find · Ctrl+, settings · Ctrl+Z undo.\n' +
    'Zoom:  Ctrl++ larger · Ctrl+− smaller · Ctrl+0 actual size.\n' +
    'In the review list:  Up and Down move between files · Enter edits a name · I says why this name · Space previews · Delete leaves a file out · Shift+F10 opens every action.\n' +
    'F6 reaches a message at the bottom of the window; Escape closes it.');
};
window.__showOnboarding = function (state) {
  if (!state || state.needed === false) { return; }
  // The update check is said, and can be turned off, before its first run.
  var updates = document.createElement('div');
  updates.className = 'panel-extra';
  var updLabel = document.createElement('label');
  updLabel.className = 'st-check';
  var updBox = document.createElement('input');
  updBox.type = 'checkbox';
  updBox.id = 'welcomeUpdates';
  updBox.checked = state.updateCheck !== false;
  var updText = document.createElement('span');
  updText.textContent = 'Check for a new version once a day';
  updLabel.appendChild(updBox);
  updLabel.appendChild(document.createTextNode(' '));
  updLabel.appendChild(updText);
  var updNote = document.createElement('p');
  updNote.className = 'hint';
  updNote.id = 'welcomeUpdatesNote';
  updNote.textContent = 'To check, Quillet asks ' + (state.updateHost || 'its update server') +
    ' for the newest version number. Nothing of your files leaves this computer.';
  updBox.setAttribute('aria-describedby', updNote.id);
  updates.appendChild(updLabel);
  updates.appendChild(updNote);
  var finish = function () { window.__call('settings_finish_onboarding', [updBox.checked]).catch(function () {}); };
  var intro = 'Quillet reads your files on this computer and proposes clear names for them. ' +
    'Nothing is renamed until you approve it, and every rename can be undone.';
  function text(setup) {
    var lines = [intro];
    if (setup) {
      var o = setup.ollama;
      var seeing = o.models.filter(function (m) { return m.vision; }).length;
      lines.push('', 'What this computer has for the AI model:',
        '•  A model server program (llama-server): ' +
          (setup.program.found ? 'found, ' + (setup.program.version || 'version unknown') : 'not found'),
        '•  Ollama: ' + (o.answering ? 'answering, ' + seeing + (seeing === 1 ? ' model that takes images' : ' models that take images') : 'not answering'),
        '•  A server on another computer: ' + (setup.remote.address ? setup.remote.address : 'none set'),
        '•  The model files: ' + (setup.files.present ? 'downloaded' : 'not downloaded (' + setup.files.size + ')'),
        '', setup.using.line);
    }
    return lines.join('\n');
  }
  function show(setup) {
    var actions = [];
    if (setup) {
      var setUp = { label: 'Set up the model', run: function () {
        finish();
        window.__mountViews();
        if (window.__showModelSetup) { window.__showModelSetup(); }
      } };
      if (setup.using.ready) {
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
    var shown = panel('Welcome to ' + (state.appName || 'Quillet'), text(setup), actions, updates);
    // A server that finishes loading (or goes away) while the welcome is
    // open: its words follow, as the status pill does.
    window.__welcomeServerChanged = function () {
      if (!document.body.contains(shown)) { window.__welcomeServerChanged = null; return; }
      window.__call('settings_model_setup', []).then(function (now) {
        if (document.body.contains(shown)) { shown.querySelector('pre').textContent = text(now); }
      }, function () {});
    };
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
  // The banner goes away under the focus: the focus goes to the page.
  function dismiss() {
    var had = bar.contains(document.activeElement);
    bar.remove();
    if (had) { window.__returnFocus(null); }
  }
  skip.addEventListener('click', function () {
    window.__call('settings_skip_update', [rel.version]).catch(function () {});
    dismiss();
  });
  var later = document.createElement('button');
  later.className = 'btn ghost';
  later.textContent = 'Later';
  later.addEventListener('click', dismiss);
  bar.appendChild(text);
  bar.appendChild(get);
  bar.appendChild(skip);
  bar.appendChild(later);
  var view = document.getElementById('view-rename');
  if (view) { view.insertBefore(bar, view.firstChild.nextSibling); }
};
