/* Settings page controller. */
var call = function (name) {
  var args = Array.prototype.slice.call(arguments, 1);
  if (!window.__call) { return Promise.reject(new Error('no bridge')); }
  return window.__call('settings_' + name, args);
};
function text(id, value) { var el = document.getElementById(id); if (el) { el.textContent = value || ''; } }
function list(id, items, empty) {
  var ul = document.getElementById(id);
  ul.innerHTML = '';
  if (!items || !items.length) {
    var li = document.createElement('li');
    li.textContent = empty;
    ul.appendChild(li);
    return;
  }
  items.forEach(function (t) { var li = document.createElement('li'); li.textContent = t; ul.appendChild(li); });
}
call('bootstrap').then(function (b) {
  text('stIntro', b.intro);
  text('qualityHint', b.qualityHint);
  var box = document.getElementById('qualityBox');
  box.innerHTML = '';
  (b.quality || []).forEach(function (q) {
    var o = document.createElement('option');
    o.value = q.value;
    o.textContent = q.label;
    o.title = q.tip;
    box.appendChild(o);
  });
  box.value = b.currentQuality;
  var tip = function () {
    var q = (b.quality || []).filter(function (x) { return x.value === box.value; })[0];
    text('qualityTip', q ? q.tip : '');
  };
  box.addEventListener('change', tip);
  tip();
  text('modelStatus', b.model && b.model.text);
  text('baseUrl', b.baseUrl);
  text('modelName', b.modelName);
  text('watchHint', b.watchHint);
  text('outputHint', b.outputHint);
  text('learnHint', b.learnHint);
  text('ruleHint', b.ruleHint);
  list('watchedList', b.watched, 'No watched folders.');
  list('outputList', b.outputFolders, 'No output folders.');
  list('correctionList', (b.corrections || []).map(function (c) {
    return c.from + ' → ' + c.to + ' (' + c.count + (c.active ? ', in use' : '') + ')';
  }), 'Nothing learned yet.');
  list('ruleList', (b.nameRules || []).map(function (r) {
    return (r.contains ? 'contains “' + r.contains + '”: ' : 'always: ') + r.action + (r.value ? ' “' + r.value + '”' : '');
  }), 'No rules.');
}).catch(function () {});
