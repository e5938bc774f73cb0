// Views longer than one drawing step: the rows fill in after render returns,
// and a redraw that reuses the rows already in place must give exactly the
// page that a draw into an empty task area gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeStore } from '../support/large-store.mjs';
import { rightClick, selectView, settled, tempDir, useBrowser } from './harness.mjs';

const { open } = useBrowser();

// In the page: a state of `count` tasks, and helpers to draw and to read the task area.
function install(count) {
  const pad = (n) => String(n).padStart(5, '0');
  const lists = [{ id: 'l-a', title: 'Alpha' }, { id: 'l-b', title: 'Beta' }, { id: 'l-c', title: '' }];
  window.longTasks = [];
  for (let i = 0; i < count; i += 1) {
    const task = { id: `t-${pad(i)}`, title: `Task ${i % 97} ${i}`, done: i % 5 === 0, important: i % 11 === 0 };
    if (i % 3) task.list = lists[i % 3].id;
    if (i % 4 === 0) task.due = `2030-0${1 + (i % 9)}-1${i % 10}`;
    if (i % 13 === 0) task.due = '2001-01-01';
    window.longTasks.push(task);
  }
  window.longLists = lists;
  window.setLong = (tasks) => {
    state = { lists: window.longLists, path: '/x/data.json', status: 'Local only · saved', tasks: tasks.map((t) => ({ ...t })) };
  };
  window.filled = () => new Promise((resolve) => {
    const wait = () => (drawPending ? setTimeout(wait, 5) : resolve());
    wait();
  });
  window.snapshot = () => {
    const area = document.getElementById('tasks');
    return {
      html: area.innerHTML,
      checked: [...area.querySelectorAll('input')].map((b) => b.checked),
      summary: document.getElementById('summary').textContent,
    };
  };
}

async function compareWithFresh(page, what) {
  const reused = await page.evaluate(async () => { await window.filled(); return window.snapshot(); });
  const fresh = await page.evaluate(async () => {
    document.getElementById('tasks').replaceChildren();
    render();
    await window.filled();
    return window.snapshot();
  });
  assert.equal(reused.summary, fresh.summary, `${what}: summary`);
  assert.ok(reused.html === fresh.html, `${what}: the task area differs from a fresh draw`);
  assert.deepEqual(reused.checked, fresh.checked, `${what}: ticks`);
  return fresh;
}

test('a long view fills in after render and every redraw equals a fresh draw', async () => {
  const app = await open({ width: 1200, height: 760 });
  const { page } = app;
  await page.evaluate(install, 900);
  // Right after render only the first step is there, at least down to the
  // window's bottom; the rest comes on later turns.
  const first = await page.evaluate(() => {
    selected = 'all';
    setLong(window.longTasks);
    render();
    const rows = document.querySelectorAll('#tasks article');
    return { rows: rows.length, bottom: rows[rows.length - 1].getBoundingClientRect().bottom, window: innerHeight };
  });
  assert.ok(first.rows < 900 && first.bottom >= first.window, `first step ${JSON.stringify(first)}`);
  // Scrolled far down, a redraw that moves every row shows the right rows on screen before it returns.
  const onScreen = await page.evaluate(async () => {
    await window.filled();
    const area = document.getElementById('tasks');
    area.parentElement.scrollTop = 30000;
    setLong(window.longTasks.map((t, i) => ({ ...t, title: `Task ${String(900 - i).padStart(4, '0')}` })));
    render();
    const ids = [...area.querySelectorAll('article')].map((row) => row.dataset.id);
    const shown = [...area.querySelectorAll('article')].filter((row) => {
      const box = row.getBoundingClientRect();
      return box.bottom > 0 && box.top < innerHeight;
    });
    const { open, completed } = viewRows(sortRows(state.tasks.filter((t) => t.title)), 'all', '', today(), listsById(state.lists));
    const expected = [...open, ...completed].map((t) => t.id);
    const last = ids.indexOf(shown[shown.length - 1].dataset.id);
    const result = { shown: shown.length, drawn: ids.length, prefix: JSON.stringify(ids.slice(0, last + 1)) === JSON.stringify(expected.slice(0, last + 1)) };
    await window.filled();
    area.parentElement.scrollTop = 0;
    setLong(window.longTasks);
    render();
    return result;
  });
  assert.ok(onScreen.shown > 0 && onScreen.drawn < 900 && onScreen.prefix, `scrolled redraw ${JSON.stringify(onScreen)}`);
  let shot = await compareWithFresh(page, 'first draw');
  assert.equal(shot.summary, '720 open · 180 completed');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#tasks article').length), 900);

  const steps = [
    ['tick and untick', (t) => t.map((x, i) => (i % 7 === 0 ? { ...x, done: !x.done } : x))],
    ['retitle to reorder', (t) => t.map((x, i) => (i % 9 === 0 ? { ...x, title: `A first ${i}` } : x))],
    ['delete a third', (t) => t.filter((_, i) => i % 3 !== 1)],
    ['importance', (t) => t.map((x, i) => (i % 4 === 1 ? { ...x, important: !x.important } : x))],
    ['all completed', (t) => t.map((x) => ({ ...x, done: true }))],
    ['none completed', (t) => t.map((x) => ({ ...x, done: false }))],
  ];
  let tasks = await page.evaluate(() => window.longTasks);
  for (const [what, change] of steps) {
    tasks = change(tasks);
    await page.evaluate((next) => { setLong(next); render(); }, tasks);
    await compareWithFresh(page, what);
  }
  for (const view of ['important', 'planned', 'overdue', 'l-a', 'inbox', 'day', 'all']) {
    await page.evaluate((v) => { selected = v; render(); }, view);
    await compareWithFresh(page, `view ${view}`);
  }
  // A redraw while the previous one is still filling in: no row twice, none missing.
  tasks = tasks.map((x, i) => (i % 2 ? { ...x, done: true } : x));
  await page.evaluate((next) => {
    setLong(window.longTasks); render();
    setLong(next); render();
  }, tasks);
  shot = await compareWithFresh(page, 'redraw during fill');
  const ids = await page.$$eval('#tasks article', (rows) => rows.map((r) => r.dataset.id));
  assert.equal(new Set(ids).size, ids.length);
  assert.equal(ids.length, tasks.length);
  // Rows moved up by a redraw that is abandoned for one that puts them back where they were.
  await page.evaluate((next) => {
    const last = [...document.querySelectorAll('#tasks article:not(.done)')].slice(-10).map((row) => row.dataset.id);
    setLong(next.map((x) => (last.includes(x.id) ? { ...x, important: true, title: `A first ${x.id}` } : x)));
    render();
    setLong(next);
    render();
  }, tasks);
  await compareWithFresh(page, 'moved up and put back');
  // Searching down to nothing and back.
  await page.evaluate(() => { search = 'no such text'; render(); });
  await compareWithFresh(page, 'empty search');
  await page.evaluate(() => { search = ''; render(); });
  await compareWithFresh(page, 'search cleared');

  // A row far down, drawn in a later slice, carries its own task.
  const far = ids[500];
  await page.locator(`#tasks article[data-id="${far}"]`).scrollIntoViewIfNeeded();
  // The scroll event comes a frame later and would close a menu opened before it.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await rightClick(page, `#tasks article[data-id="${far}"]`);
  await page.click('#contextMenu button:text-is("Edit task")');
  assert.equal(await page.inputValue('#title'), tasks.find((t) => t.id === far).title);
  assert.deepEqual(app.errors, []);
  await app.close();
});

test('a row group that moves from the top to the bottom is the only block that moves', async () => {
  const app = await open({ width: 1200, height: 760 });
  const { page } = app;
  await page.evaluate(install, 900);
  const moves = await page.evaluate(async () => {
    selected = 'all';
    setLong(window.longTasks);
    render();
    await window.filled();
    // The first open row that ends a group: ticked, it ends a group among the
    // completed rows, so its group's element goes from near the top to the bottom.
    const area = document.getElementById('tasks');
    const row = [...area.querySelectorAll('article:not(.done)')].find((r) => endsGroup(r.dataset.id));
    // Every block that the redraw puts in, rows and the caption aside.
    const added = [];
    const watch = new MutationObserver((records) => {
      for (const record of records) added.push(...[...record.addedNodes].filter((n) => n.nodeType === Node.ELEMENT_NODE && !n.matches('article, .section')));
    });
    watch.observe(area, { childList: true, subtree: true });
    setLong(window.longTasks.map((t) => (t.id === row.dataset.id ? { ...t, done: true } : t)));
    render();
    await window.filled();
    await new Promise((resolve) => setTimeout(resolve, 0));
    watch.disconnect();
    return { groups: added.length, row: area.querySelector(`article[data-id="${row.dataset.id}"]`).className };
  });
  assert.deepEqual(moves, { groups: 1, row: 'task done' });
  await compareWithFresh(page, 'a group moved to the bottom');
  assert.deepEqual(app.errors, []);
  await app.close();
});

test('a focused row whose group leaves keeps the focus while the redraw fills in', async () => {
  const app = await open({ width: 1200, height: 760 });
  const { page } = app;
  await page.evaluate(install, 900);
  const seen = await page.evaluate(async () => {
    // An open task that ends a row group and sorts first, so its row makes the first group on its
    // own; its box is focused. Then the task is ticked and every completed task unticked at once:
    // the first drawing step stops once a few of those rows have come in, and the ticked row's
    // group leaves the top for "Completed" in that step.
    const first = window.longTasks.find((t) => !t.done && boundaryAfter(t.id) === 1);
    const tasks = window.longTasks.map((t) => (t.id === first.id ? { ...t, important: true, due: '2000-01-01' } : t));
    selected = 'all';
    setLong(tasks);
    render();
    await window.filled();
    const area = document.getElementById('tasks');
    const box = area.querySelector('article input');
    box.focus();
    setLong(tasks.map((t) => (t.id === first.id ? { ...t, done: true } : { ...t, done: false })));
    render();
    const during = { filling: drawPending, focused: document.activeElement === box };
    await window.filled();
    return { during, focused: document.activeElement === box, row: box.closest('article').className,
      rows: area.querySelectorAll('article').length };
  });
  assert.deepEqual(seen, { during: { filling: true, focused: true }, focused: true, row: 'task done', rows: 900 });
  await compareWithFresh(page, 'a focused row whose group left');
  assert.deepEqual(app.errors, []);
  await app.close();
});

test('at 10,000 tasks a tick, an add at the end and a search redraw as a fresh draw, and a ticked row keeps the focus', async () => {
  const dataDir = tempDir();
  writeStore(dataDir, 10000);
  const app = await open({ width: 1200, height: 760, dataDir });
  const { page } = app;
  await page.evaluate(install, 0);
  await selectView(page, 'All tasks');
  await compareWithFresh(page, 'all tasks');
  const count = () => page.evaluate(() => document.querySelectorAll('#tasks article').length);
  assert.equal(await count(), 10000);

  // A tick from the keyboard: the row leaves the open rows for "Completed" and keeps the focus.
  const ticked = await page.$eval('#tasks article:not(.done):nth-of-type(3)', (row) => row.dataset.id);
  await page.focus(`#tasks article[data-id="${ticked}"] input`);
  await page.keyboard.press('Space');
  await settled(app);
  await page.evaluate(() => window.filled());
  const after = await page.evaluate((id) => {
    const row = document.querySelector(`#tasks article[data-id="${id}"]`);
    const caption = document.querySelector('#tasks .section');
    return {
      done: row.className, checked: row.querySelector('input').checked,
      belowCaption: Boolean(caption.compareDocumentPosition(row) & Node.DOCUMENT_POSITION_FOLLOWING),
      focused: document.activeElement === row.querySelector('input'),
    };
  }, ticked);
  assert.deepEqual(after, { done: 'task done', checked: true, belowCaption: true, focused: true });
  await compareWithFresh(page, 'tick');

  // An add in "All tasks" whose row sorts last among the open ones.
  await page.fill('#newTask', 'Zz added at the end');
  await page.press('#newTask', 'Enter');
  await settled(app);
  await page.evaluate(() => window.filled());
  assert.equal(await page.evaluate(() => {
    const shown = [...document.querySelectorAll('#tasks article, #tasks .section')];
    return shown[shown.findIndex((node) => node.matches('.section')) - 1].querySelector('.tasktitle').textContent;
  }), 'Zz added at the end');
  await compareWithFresh(page, 'add at the end');
  assert.equal(await count(), 10001);

  // A search narrowing every row down to a few, and back.
  const expected = await page.evaluate(() => {
    const names = new Map(state.lists.map((l) => [l.id, l.title || 'Tasks']));
    const found = state.tasks.filter((t) => t.title
      && `${t.title} ${t.notes || ''} ${names.get(t.list) || 'Tasks'}`.toLowerCase().includes('task 12'));
    return `${found.filter((t) => t.done !== true).length} open · ${found.filter((t) => t.done === true).length} completed`;
  });
  await page.fill('#search', 'Task 12');
  await page.evaluate(() => window.filled());
  const narrowed = await compareWithFresh(page, 'search');
  assert.equal(narrowed.summary, expected);
  assert.ok(await count() < 200, 'a few rows are left');
  await page.fill('#search', '');
  await page.evaluate(() => window.filled());
  await compareWithFresh(page, 'search cleared');
  assert.equal(await count(), 10001);
  assert.deepEqual(app.errors, []);
  await app.close();
});
