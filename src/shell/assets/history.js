/* History page controller. */
var call = function (name) {
  var args = Array.prototype.slice.call(arguments, 1);
  if (!window.__call) { return Promise.reject(new Error('no bridge')); }
  return window.__call('history_' + name, args);
};
function render(batches) {
  var list = document.getElementById('histList');
  Array.prototype.slice.call(list.querySelectorAll('.hist-row')).forEach(function (r) { r.remove(); });
  document.getElementById('histEmpty').hidden = (batches || []).length > 0;
  (batches || []).forEach(function (b) {
    var row = document.createElement('div');
    row.className = 'hist-row';
    var text = document.createElement('span');
    text.textContent = (b.label || ('Batch #' + b.id)) + ' — ' + (b.count || 0) + ' file(s)';
    row.appendChild(text);
    list.appendChild(row);
  });
}
call('bootstrap').then(function (b) { render(b && b.batches); }).catch(function () {});
