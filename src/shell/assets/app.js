/* Search page controller. */
var call = function (name) {
  var args = Array.prototype.slice.call(arguments, 1);
  if (!window.__call) { return Promise.reject(new Error('no bridge')); }
  return window.__call('search_' + name, args);
};
var form = document.getElementById('searchForm');
var hint = document.getElementById('searchHint');
form.addEventListener('submit', function (e) {
  e.preventDefault();
  var q = document.getElementById('query').value.trim();
  if (!q) { return; }
  call('search', q).catch(function () {
    hint.textContent = 'Searching arrives with the next version of this page.';
  });
});
if (window.registerPush) {
  window.registerPush('search', function (event, payload) {
    if (event === 'error' && payload && payload.message) { hint.textContent = payload.message; }
  });
}
call('bootstrap').catch(function () {});
