// The Rename page under a long stream: 5,000 cards pushed as fast as the
// bridge delivers them, then scrolled and filtered by a word. Reports the
// longest main-thread task (goal: none over 100 ms) and how long the filter
// takes, with the same 5,000 pushes into a handler that does nothing as the
// delivery floor. Prints one JSON object; bench/summarize.py reads it.
//
//   QUILLET_BUILD=build/bench node bench/pages_responsiveness.js [RUNS]
'use strict';

const path = require('node:path');
const { startApp } = require(path.join(__dirname, '../tests/pages/harness'));

const CARDS = 5000;

// Runs in the page. Each push is a task of its own, as the window's
// evaluate_javascript calls are; a message channel queues them without the
// timers' clamping. `floor` sends them to a handler that does nothing.
async function measure({ n, floor }) {
  const row = (i) => ({
    id: 'r' + i, ok: true, path: '/nowhere/file' + i + '.pdf', oldName: 'file' + i + '.pdf', icon: '', isImage: false,
    chipLabel: 'filing', chipColor: '#7c5cff', cached: false, stem: 'Invoice_' + i, ext: '.pdf',
    proposed: 'Invoice_' + i + '.pdf', review: [], rationale: { read: 'Read the document', fields: [], snippet: '' },
    learned: [], ruled: [], tags: { filing: 'filing', name: 'Invoice_' + i, date: '2024-01-' + String(i % 28 + 1).padStart(2, '0') },
    raw_output: '' });
  const frames = (k) => new Promise((r) => {
    const step = () => (k-- > 0 ? requestAnimationFrame(step) : setTimeout(r, 0));
    step();
  });
  const tasks = { push: [], scroll: [], filter: [] };
  let phase = 'push';
  const watcher = new PerformanceObserver((l) => l.getEntries().forEach((e) => tasks[phase].push(e.duration)));
  watcher.observe({ type: 'longtask' });

  const push = floor ? () => {} : (payload) => window.__push('rename', 'card', payload);
  const t0 = performance.now();
  await new Promise((done) => {
    const channel = new MessageChannel();
    let i = 0;
    channel.port1.onmessage = () => {
      i += 1;
      push({ row: row(i) });
      if (i === n) { done(); }
    };
    for (let k = 0; k < n; k++) { channel.port2.postMessage(0); }
  });
  await frames(2);
  const pushMs = performance.now() - t0;
  if (floor) {
    watcher.disconnect();
    return { pushMs };
  }

  // Scrolled as a wheel does (small steps), then as a scrollbar drag does.
  phase = 'scroll';
  const scroller = document.getElementById('rnBody');
  for (let k = 0; k < 40; k++) { scroller.scrollTop += 120; await frames(1); }
  for (let k = 0; k < 20; k++) { scroller.scrollTop += 9000; await frames(1); }

  phase = 'filter';
  const find = document.getElementById('findEdit');
  const f0 = performance.now();
  find.value = 'invoice_4999';
  find.dispatchEvent(new Event('input'));
  const deadline = f0 + 20000;
  while (document.getElementById('rowCount').textContent !== '1 of ' + n + ' files' && performance.now() < deadline) {
    await frames(1);
  }
  await frames(1);
  const filterMs = performance.now() - f0;
  await new Promise((r) => setTimeout(r, 100));
  watcher.disconnect();
  const longest = (list) => (list.length ? Math.max.apply(null, list) : 0);
  return {
    pushMs, filterMs,
    longestPushTaskMs: longest(tasks.push), longestScrollTaskMs: longest(tasks.scroll), longestFilterTaskMs: longest(tasks.filter),
    longTasks: tasks.push.length + tasks.scroll.length + tasks.filter.length,
    rowsInDocument: document.querySelectorAll('#view-rename .rcard').length,
  };
}

async function once(floor) {
  const app = await startApp();
  try {
    return await app.page.evaluate(measure, { n: CARDS, floor });
  } finally {
    await app.close();
  }
}

async function main() {
  const runs = Number(process.argv[2] || 3);
  const page = [];
  const floor = [];
  for (let r = 0; r < runs; r++) {
    floor.push(await once(true));
    page.push(await once(false));
  }
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  const worst = (key) => Math.max(...page.map((p) => p[key]));
  const out = {
    cards: CARDS, runs,
    push_ms: median(page.map((p) => p.pushMs)),
    floor_push_ms: median(floor.map((p) => p.pushMs)),
    filter_ms: median(page.map((p) => p.filterMs)),
    longest_task_ms: Math.max(worst('longestPushTaskMs'), worst('longestScrollTaskMs'), worst('longestFilterTaskMs')),
    longest_push_task_ms: worst('longestPushTaskMs'),
    longest_scroll_task_ms: worst('longestScrollTaskMs'),
    longest_filter_task_ms: worst('longestFilterTaskMs'),
    long_tasks: page.map((p) => p.longTasks),
    goal_task_ms: 100,
  };
  process.stdout.write(JSON.stringify(out, null, 2) + '\n');
}

main().catch((e) => { console.error(e); process.exit(1); });
