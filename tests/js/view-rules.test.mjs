// The page's view rules (membership, search, sort, counts, list names, the
// texts around the rows), run straight from ui/renderer.js under node: the
// script defines them as plain functions and starts nothing without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../ui/renderer.js', import.meta.url), 'utf8');
const page = vm.createContext({});
vm.runInContext(source, page, { filename: 'renderer.js' });
const rule = (name) => vm.runInContext(name, page);
const [listsById, listName, inView, matchesSearch, sortRows, orderTasks, viewCounts, viewRows, viewHeading,
  emptyText, metaText, isLate] = ['listsById', 'listName', 'inView', 'matchesSearch', 'sortRows', 'orderTasks',
  'viewCounts', 'viewRows', 'viewHeading', 'emptyText', 'metaText', 'isLate'].map(rule);

const DAY = '2026-05-10';
const LISTS = listsById([{ id: 'l-work', title: 'Work' }, { id: 'l-blank', title: '' }]);
// Arrays made inside the script's context compare by shape only after a copy.
const plain = (value) => JSON.parse(JSON.stringify(value));

test('a task belongs to a view by its fields and today\'s date', () => {
  const cases = [
    // [task, views it belongs to]
    [{ myDay: DAY }, ['day', 'all', 'inbox']],
    [{ myDay: '2026-05-09' }, ['all', 'inbox']],
    [{ due: DAY }, ['day', 'planned', 'all', 'inbox']],
    [{ due: '2026-05-09' }, ['planned', 'overdue', 'all', 'inbox']],
    [{ due: '2026-05-09', done: true }, ['planned', 'all', 'inbox']],
    [{ due: '2026-05-11' }, ['planned', 'all', 'inbox']],
    [{ important: true }, ['important', 'all', 'inbox']],
    [{ important: 'yes', done: 'true' }, ['all', 'inbox']],
    [{ list: 'l-work' }, ['all', 'l-work']],
    [{ list: 'l-blank' }, ['all', 'l-blank']], // a list without a title is still a list
    [{ list: 'l-gone' }, ['all', 'inbox']],
    [{ list: 7, due: 20260509 }, ['all', 'inbox']], // members of another type read as missing
    [{}, ['all', 'inbox']],
  ];
  const keys = ['day', 'important', 'planned', 'overdue', 'all', 'inbox', 'l-work', 'l-blank'];
  for (const [task, expected] of cases) {
    const found = keys.filter((key) => inView({ id: 't', title: 'x', ...task }, key, DAY, LISTS));
    assert.deepEqual(found, expected, JSON.stringify(task));
  }
});

test('search matches title, notes and list name, lower-cased, in every view', () => {
  const cases = [
    [{ title: 'Pay RENT' }, 'pay rent', true],
    [{ title: 'Pay rent' }, 'rent  tasks', true], // title, space, notes (none), space, list name
    [{ title: 'Pay rent' }, 'rent tasks', false],
    [{ title: 'Call', notes: 'Ask about İstanbul' }, 'i̇stanbul', true],
    [{ title: 'Call', list: 'l-work' }, 'work', true],
    [{ title: 'Call', list: 'l-work' }, 'tasks', false],
    [{ title: 'Call', list: 'l-blank' }, 'tasks', true],
    [{ title: 'Call', list: 'l-gone' }, 'tasks', true],
    [{ title: 'Call', steps: ['milk'], due: '2026-01-01' }, 'milk', false],
    [{ title: 'Call', due: '2026-01-01' }, '2026', false],
  ];
  for (const [task, query, expected] of cases) {
    assert.equal(matchesSearch({ id: 't', ...task }, query, LISTS), expected, `${JSON.stringify(task)} ~ ${query}`);
  }
});

test('rows sort important first, then by due date (none last), then by title, ties in id order', () => {
  const rows = [
    { id: 'a', title: 'b' },
    { id: 'b', title: 'a', due: '2026-01-02' },
    { id: 'c', title: 'a' },
    { id: 'd', title: 'z', important: true },
    { id: 'e', title: 'a', due: '2026-01-01' },
    { id: 'f', title: 'a' },
    { id: 'g', title: 'B' },
    { id: 'h', title: 'y', important: true, due: '2027-01-01' },
  ];
  assert.deepEqual(sortRows([...rows]).map((t) => t.id), ['h', 'd', 'e', 'b', 'c', 'f', 'a', 'g']);
});

// A small random generator, so that a failure can be replayed from its seed.
function random(seed) {
  let x = seed >>> 0 || 1;
  return (n) => {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    return x % n;
  };
}

test('the order kept from the last redraw equals sorting from nothing, edit after edit', () => {
  const titles = ['Pay rent', 'pay rent', 'Älpaca', 'apple', 'Zebra', 'B', '', 'Call mum', 'call Mum'];
  const dues = ['', '', '2026-01-01', '2026-01-02', '2025-12-31', undefined];
  for (const seed of [1, 7, 42, 1234]) {
    const pick = random(seed);
    const make = (id) => ({ id, title: titles[pick(titles.length)], due: dues[pick(dues.length)],
      important: pick(3) === 0, done: pick(2) === 0 });
    const byId = (a, b) => (a.id < b.id ? -1 : 1);
    let tasks = Array.from({ length: 300 }, (_, i) => make(`t-${String(i).padStart(4, '0')}`)).sort(byId);
    let memo = orderTasks(tasks, null).memo;
    for (let round = 0; round < 60; round += 1) {
      // Each answer is a fresh copy of every task with a few changes: keys,
      // completion, a new task, a deleted one, or (now and then) very many.
      const next = tasks.map((t) => ({ ...t }));
      const changes = round % 15 === 14 ? 200 : 1 + pick(4);
      for (let c = 0; c < changes; c += 1) {
        const i = pick(next.length);
        switch (pick(5)) {
          case 0: next[i].title = titles[pick(titles.length)]; break;
          case 1: next[i].due = dues[pick(dues.length)]; break;
          case 2: next[i].important = !next[i].important; break;
          case 3: next.splice(i, 1); break;
          default: next.push(make(`t-${String(300 + round * 10 + c).padStart(4, '0')}x`)); break;
        }
      }
      next.sort(byId);
      const kept = orderTasks(next, memo);
      const fresh = sortRows(next.filter((t) => t.title !== ''));
      assert.deepEqual(plain(kept.ordered.map((t) => t.id)), plain(fresh.map((t) => t.id)), `seed ${seed}, round ${round}`);
      assert.ok(kept.ordered.every((t, k) => t === fresh[k]), 'rows are the new state\'s task objects');
      tasks = next;
      memo = kept.memo;
    }
  }
  // Tasks out of id order are sorted from nothing, keeping their given order on ties.
  const unordered = [{ id: 'b', title: 'same' }, { id: 'a', title: 'same' }];
  assert.deepEqual(plain(orderTasks(unordered, orderTasks([...unordered].reverse(), null).memo).ordered
    .map((t) => t.id)), ['b', 'a']);
});

test('counts are open tasks per view and list, titleless ones included; rows leave those out', () => {
  const tasks = [
    { id: '1', title: 'a', list: 'l-work' },
    { id: '2', title: '', list: 'l-work', important: true },
    { id: '3', title: 'c', list: 'l-work', done: true },
    { id: '4', title: 'd', due: '2026-05-01' },
    { id: '5', title: 'e', list: 'l-blank', myDay: DAY, done: true },
  ];
  const counts = plain(Object.fromEntries(viewCounts(tasks, DAY, LISTS)));
  assert.deepEqual(counts, { all: 3, 'l-work': 2, important: 1, planned: 1, overdue: 1, inbox: 1 });

  const { ordered } = orderTasks(tasks, null);
  const work = viewRows(ordered, 'l-work', '', DAY, LISTS);
  assert.deepEqual(plain([work.open.map((t) => t.id), work.completed.map((t) => t.id)]), [['1'], ['3']]);
  const found = viewRows(ordered, 'overdue', 'work', DAY, LISTS); // a search ignores the view
  assert.deepEqual(plain([found.open.map((t) => t.id), found.completed.map((t) => t.id)]), [['1'], ['3']]);
  const day = viewRows(ordered, 'day', '', DAY, LISTS);
  assert.deepEqual(plain([day.open, day.completed.map((t) => t.id)]), [[], ['5']]);
});

test('list names, headings, empty texts and the meta line', () => {
  assert.equal(listName('l-work', LISTS), 'Work');
  assert.equal(listName('l-blank', LISTS), 'Tasks');
  assert.equal(listName('l-gone', LISTS), 'Tasks');
  assert.equal(listName('', LISTS), 'Tasks');

  for (const [key, query, heading, empty] of [
    ['day', '', 'My Day', 'No tasks here. Add a task to get started.'],
    ['overdue', '', 'Overdue', 'No overdue tasks.'],
    ['inbox', '', 'Tasks', 'No tasks here. Add a task to get started.'],
    ['l-work', '', 'Work', 'No tasks here. Add a task to get started.'],
    ['overdue', 'x', 'Search results', 'No matching tasks.'],
  ]) {
    assert.equal(viewHeading(key, query, LISTS), heading, key);
    assert.equal(emptyText(key, query), empty, key);
  }

  for (const [task, meta, late] of [
    [{ list: 'l-work' }, 'Work', false],
    [{ list: 'l-work', due: '2026-05-09' }, 'Work · Due 2026-05-09', true],
    [{ due: '2026-05-09', done: true }, 'Tasks · Due 2026-05-09', false],
    [{ due: DAY, myDay: DAY }, 'Tasks · Due 2026-05-10 · My Day', false],
    [{ myDay: '2026-05-09' }, 'Tasks', false],
  ]) {
    assert.equal(metaText(task, DAY, LISTS), meta, JSON.stringify(task));
    assert.equal(isLate(task, DAY), late, JSON.stringify(task));
  }
});
