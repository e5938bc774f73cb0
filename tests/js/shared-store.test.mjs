// The sharing workspace document: validation (each rule and their order), the
// event test, the patch rules, the projection of a list's events and `same`.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { sealEvent } from '../../ui/cloud-crypto.js';
import {
  compare, empty, listRecord, project, same, validateEvent, validateState, validPatch,
} from '../../ui/shared-store.js';

const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const DEVICE = { id: '16fd2706-8baf-433b-82eb-8c7fada847da', token: 'ab'.repeat(32), registered: true };
const OTHER_DEVICE = '9a6b3d4e-1f2a-4b5c-8d7e-0f1a2b3c4d5e';
const ENVELOPE = 'A'.repeat(40); // the outbox rule tests only the form of the text

// Deterministic ids: uuid(7) is "00000000-0000-4000-8000-000000000007".
const uuid = (n) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
const LIST = uuid(0xabc);

function ev(id, n, kind, target, patch, actor = DEVICE.id, listId = LIST) {
  return { v: 1, listId, id: uuid(id), actor, n, kind, target, patch };
}
const taskEv = (id, n, task, patch, actor) => ev(id, n, 'task', uuid(task), patch, actor);

function list(events = [], overrides = {}) {
  const clock = events.reduce((max, e) => Math.max(max, e.n), 0);
  return {
    ...listRecord(LIST, KEY, 'owner', true),
    clock,
    events,
    outbox: events.map((e) => ({ id: e.id, envelope: ENVELOPE })),
    ...overrides,
  };
}

function doc(overrides = {}) {
  return { ...empty(), device: { ...DEVICE }, lists: [list([ev(1, 1, 'list', LIST, { title: 'Home' })])], ...overrides };
}

function refuses(value, message, name) {
  assert.throws(() => validateState(value), { message }, name);
}

// --- documents ------------------------------------------------------------------

test('a new document, and each fresh one apart, passes validation', () => {
  const a = empty();
  assert.deepEqual(a, { version: 1, device: null, pendingJoin: null, lists: [] });
  assert.equal(validateState(a), a);
  a.lists.push('changed');
  assert.deepEqual(empty().lists, []);
});

test('documents that pass: unregistered device without lists, pending join, full lists', () => {
  const twenty = Array.from({ length: 20 }, (_, i) => ({ ...listRecord(uuid(100 + i), KEY, 'editor', true) }));
  const events = Array.from({ length: 4000 }, (_, i) => taskEv(1000 + i, i + 1, 7, { done: i % 2 === 0 }));
  const passing = [
    ['unregistered device, no lists', { ...empty(), device: { ...DEVICE, registered: false } }],
    ['pending join on an unregistered device', {
      ...empty(),
      device: { ...DEVICE, registered: false },
      pendingJoin: { listId: LIST, inviteToken: 'cd'.repeat(32), key: KEY },
    }],
    ['one list with a title event', doc()],
    ['20 lists', doc({ lists: twenty })],
    ['4000 events and 4000 outbox entries', doc({ lists: [list(events)] })],
    ['clock above every n, cursor and clock at 2^53-1', doc({
      lists: [list([ev(1, 5, 'list', LIST, { title: 'A' })], { clock: 2 ** 53 - 1, cursor: 2 ** 53 - 1 })],
    })],
    ['an event with members of its own', doc({
      lists: [list([{ ...ev(1, 1, 'list', LIST, { title: 'A' }), extra: { any: 1 } }])],
    })],
  ];
  for (const [name, value] of passing) {
    assert.equal(validateState(value), value, name);
  }
});

test('a real envelope fits the outbox rule', async () => {
  const event = ev(1, 1, 'list', LIST, { title: 'Groceries' });
  const envelope = await sealEvent(KEY, LIST, event.id, event);
  validateState(doc({ lists: [list([event], { outbox: [{ id: event.id, envelope }] })] }));
});

test('each rule of a document gives its own message', () => {
  const e1 = ev(1, 1, 'list', LIST, { title: 'Home' });
  const e2 = taskEv(2, 2, 9, { title: 'Milk' });
  const withList = (overrides) => doc({ lists: [list([e1, e2], overrides)] });
  const cases = [
    ['null', null, 'Invalid shared workspace'],
    ['an array', [], 'Invalid shared workspace'],
    ['a text', '{}', 'Invalid shared workspace'],
    ['version 2', { ...empty(), version: 2 }, 'Invalid shared workspace'],
    ['version "1"', { ...empty(), version: '1' }, 'Invalid shared workspace'],
    ['no version', { device: null, pendingJoin: null, lists: [] }, 'Invalid shared workspace'],
    ['lists not an array', { ...empty(), lists: {} }, 'Invalid shared workspace'],
    ['21 lists', doc({ lists: Array.from({ length: 21 }, (_, i) => listRecord(uuid(i + 1), KEY, 'owner', false)) }),
      'Invalid shared workspace'],

    ['no device member', { version: 1, pendingJoin: null, lists: [] }, 'Invalid device state'],
    ['device a text', { ...empty(), device: DEVICE.id }, 'Invalid device state'],
    ['upper-case device id', { ...empty(), device: { ...DEVICE, id: DEVICE.id.toUpperCase() } }, 'Invalid device state'],
    ['63-digit token', { ...empty(), device: { ...DEVICE, token: 'a'.repeat(63) } }, 'Invalid device state'],
    ['registered "true"', { ...empty(), device: { ...DEVICE, registered: 'true' } }, 'Invalid device state'],
    ['registered missing', { ...empty(), device: { id: DEVICE.id, token: DEVICE.token } }, 'Invalid device state'],

    ['no pendingJoin member', { version: 1, device: null, lists: [] }, 'Invalid pending invitation'],
    ['pending join without a device', {
      ...empty(), pendingJoin: { listId: LIST, inviteToken: 'cd'.repeat(32), key: KEY },
    }, 'Invalid pending invitation'],
    ['pending key with spare bits set', {
      ...empty(), device: DEVICE, pendingJoin: { listId: LIST, inviteToken: 'cd'.repeat(32), key: KEY.slice(0, 42) + '9' },
    }, 'Invalid pending invitation'],
    ['pending token upper-case', {
      ...empty(), device: DEVICE, pendingJoin: { listId: LIST, inviteToken: 'CD'.repeat(32), key: KEY },
    }, 'Invalid pending invitation'],

    ['a list and no device', doc({ device: null }), 'Shared lists require an activated device'],
    ['a list and an unregistered device', doc({ device: { ...DEVICE, registered: false } }),
      'Shared lists require an activated device'],

    ['list not an object', doc({ lists: [null] }), 'Invalid shared list'],
    ['upper-case list id', doc({ lists: [{ ...listRecord(LIST.toUpperCase(), KEY, 'owner', true) }] }), 'Invalid shared list'],
    ['two lists with one id', doc({ lists: [listRecord(LIST, KEY, 'owner', true), listRecord(LIST, KEY, 'editor', true)] }),
      'Invalid shared list'],
    ['key with spare bits set', withList({ key: KEY.slice(0, 42) + '9' }), 'Invalid shared list'],
    ['role "viewer"', withList({ role: 'viewer' }), 'Invalid shared list'],
    ['ready "yes"', withList({ ready: 'yes' }), 'Invalid shared list'],
    ['cursor -1', withList({ cursor: -1 }), 'Invalid shared list'],
    ['cursor 1.5', withList({ cursor: 1.5 }), 'Invalid shared list'],
    ['clock 2^53', withList({ clock: 2 ** 53 }), 'Invalid shared list'],
    ['clock "3"', withList({ clock: '3' }), 'Invalid shared list'],
    ['events an object', withList({ events: {}, outbox: [] }), 'Invalid shared list'],
    ['outbox missing', withList({ outbox: undefined }), 'Invalid shared list'],
    ['4001 events', withList({ events: new Array(4001).fill(e1), outbox: [] }), 'Invalid shared list'],
    ['4001 outbox entries', withList({ outbox: new Array(4001).fill({ id: e1.id, envelope: ENVELOPE }) }),
      'Invalid shared list'],

    ['event v 2', withList({ events: [e1, { ...e2, v: 2 }] }), 'Invalid shared event'],
    ['event of another list', withList({ events: [e1, { ...e2, listId: uuid(5) }] }), 'Invalid shared event'],
    ['event null', withList({ events: [e1, null], outbox: [] }), 'Invalid shared event'],

    ['repeated event id', withList({ events: [e1, { ...e2, id: e1.id }], outbox: [] }), 'Invalid shared history'],
    ['n above the clock', withList({ clock: 1 }), 'Invalid shared history'],

    ['entry for an event the list lacks', withList({ outbox: [{ id: uuid(3), envelope: ENVELOPE }] }),
      'Invalid pending change'],
    ['repeated entry', withList({ outbox: [{ id: e1.id, envelope: ENVELOPE }, { id: e1.id, envelope: ENVELOPE }] }),
      'Invalid pending change'],
    ['envelope of 23 characters', withList({ outbox: [{ id: e1.id, envelope: 'A'.repeat(23) }] }), 'Invalid pending change'],
    ['envelope of 4097 characters', withList({ outbox: [{ id: e1.id, envelope: 'A'.repeat(4097) }] }),
      'Invalid pending change'],
    ['envelope with "="', withList({ outbox: [{ id: e1.id, envelope: 'A'.repeat(39) + '=' }] }), 'Invalid pending change'],
    ['envelope not a text', withList({ outbox: [{ id: e1.id, envelope: null }] }), 'Invalid pending change'],
    ['entry not an object', withList({ outbox: [e1.id] }), 'Invalid pending change'],
  ];
  for (const [name, value, message] of cases) refuses(value, message, name);
});

test('the first broken rule decides the message', () => {
  const e1 = ev(1, 1, 'list', LIST, { title: 'Home' });
  const badEvent = { ...taskEv(2, 1, 9, { title: 'x' }), v: 2 };
  const second = uuid(0xdef);
  const badEntry = list([e1], { outbox: [{ id: uuid(99), envelope: ENVELOPE }] });
  const cases = [
    ['version before device', { version: 2, device: 'bad', pendingJoin: 'bad', lists: [] }, 'Invalid shared workspace'],
    ['device before pending join', { ...empty(), device: { ...DEVICE, token: '' }, pendingJoin: 'bad' },
      'Invalid device state'],
    ['pending join before lists', doc({ device: null, pendingJoin: 'bad' }), 'Invalid pending invitation'],
    ['activated device before list shape', doc({ device: null, lists: [null] }), 'Shared lists require an activated device'],
    ['list shape before its events', doc({ lists: [list([badEvent], { role: 'x' })] }), 'Invalid shared list'],
    ['events before the outbox', doc({ lists: [list([badEvent], { outbox: [{ id: uuid(99), envelope: '' }] })] }),
      'Invalid shared event'],
    ['an earlier event\'s history before a later event\'s test',
      doc({ lists: [list([e1, e1, badEvent], { outbox: [] })] }), 'Invalid shared history'],
    ['the first list before the second', doc({ lists: [badEntry, listRecord(second, KEY, 'viewer', true)] }),
      'Invalid pending change'],
    ['the second list\'s id repeated after the first list passes', doc({ lists: [list([e1]), { ...badEntry }] }),
      'Invalid shared list'],
  ];
  for (const [name, value, message] of cases) refuses(value, message, name);
});

// --- the event test ----------------------------------------------------------------

test('the event test', () => {
  const good = ev(1, 1, 'task', uuid(9), { title: 'Milk' });
  const listEvent = ev(2, 3, 'list', LIST, { title: 'Home' });
  const cases = [
    ['a task event', good, [LIST, good.id], true],
    ['a list event for its own list', listEvent, [LIST, listEvent.id], true],
    ['the expected actor', good, [LIST, good.id, DEVICE.id], true],
    ['n at 2^53-2', { ...good, n: 2 ** 53 - 2 }, [LIST, good.id], true],
    ['another actor than expected', good, [LIST, good.id, OTHER_DEVICE], false],
    ['v 2', { ...good, v: 2 }, [LIST, good.id], false],
    ['v "1"', { ...good, v: '1' }, [LIST, good.id], false],
    ['another list', good, [uuid(5), good.id], false],
    ['another id than expected', good, [LIST, uuid(2)], false],
    ['upper-case id, expected as such', { ...good, id: LIST.toUpperCase() }, [LIST, LIST.toUpperCase()], false],
    ['upper-case actor', { ...good, actor: DEVICE.id.toUpperCase() }, [LIST, good.id], false],
    ['n 0', { ...good, n: 0 }, [LIST, good.id], false],
    ['n 2^53-1', { ...good, n: 2 ** 53 - 1 }, [LIST, good.id], false],
    ['n 1.5', { ...good, n: 1.5 }, [LIST, good.id], false],
    ['n "1"', { ...good, n: '1' }, [LIST, good.id], false],
    ['list event for another target', { ...listEvent, target: uuid(9) }, [LIST, listEvent.id], false],
    ['kind "item"', { ...good, kind: 'item' }, [LIST, good.id], false],
    ['target not a UUID', { ...good, target: 'milk' }, [LIST, good.id], false],
    ['a task patch on a list event', { ...listEvent, patch: { done: true } }, [LIST, listEvent.id], false],
    ['no patch', { ...good, patch: undefined }, [LIST, good.id], false],
    ['an array', [good], [LIST, good.id], false],
    ['null', null, [LIST, uuid(1)], false],
  ];
  for (const [name, event, args, passes] of cases) {
    if (passes) assert.equal(validateEvent(event, ...args), event, name);
    else assert.throws(() => validateEvent(event, ...args), { message: 'Invalid shared event' }, name);
  }
});

// --- patch rules ----------------------------------------------------------------

test('the patch rules', () => {
  const emoji = '😀'; // two UTF-16 code units
  const cases = [
    ['list', { title: 'Home' }, true],
    ['list', { title: 'x'.repeat(80) }, true],
    ['list', { title: emoji.repeat(40) }, true],
    ['list', { title: emoji.repeat(41) }, false], // 41 characters, but 82 code units
    ['list', { title: 'x'.repeat(81) }, false],
    ['list', { title: ' \u00a0\t\ufeff ' }, false],
    ['list', { title: 'Home', deleted: true }, false],
    ['list', { deleted: true }, false],
    ['list', { notes: 'x' }, false],
    ['list', {}, false],
    ['task', { title: 'x'.repeat(500) }, true],
    ['task', { title: 'x'.repeat(501) }, false],
    ['task', { title: '   ' }, false],
    ['task', { title: '' }, false],
    ['task', { title: 7 }, false],
    ['task', { notes: '' }, true],
    ['task', { notes: 'x'.repeat(1500) }, true],
    ['task', { notes: 'x'.repeat(1501) }, false],
    ['task', { due: '' }, true],
    ['task', { due: '2025-06-30' }, true],
    ['task', { due: '2025-13-45' }, true], // the form alone is tested
    ['task', { due: '2025-6-30' }, false],
    ['task', { due: '2025-06-30T00:00' }, false],
    ['task', { due: '2025-06-30\n' }, false],
    ['task', { due: '٢٠٢٥-٠٦-٣٠' }, false],
    ['task', { due: null }, false],
    ['task', { important: true, done: false }, true],
    ['task', { important: 'true' }, false],
    ['task', { done: 1 }, false],
    ['task', { steps: [] }, true],
    ['task', { steps: ['', 'x'.repeat(150)] }, true],
    ['task', { steps: new Array(30).fill('s') }, true],
    ['task', { steps: new Array(31).fill('s') }, false],
    ['task', { steps: ['x'.repeat(151)] }, false],
    ['task', { steps: [1] }, false],
    ['task', { steps: 'a,b' }, false],
    ['task', { deleted: true }, true],
    ['task', { deleted: false }, false],
    ['task', { title: 'Milk', colour: 'red' }, false],
    ['task', JSON.parse('{"__proto__":{"title":"x"}}'), false],
    ['task', { toString: 'x' }, false],
    ['task', {}, false],
    ['task', [], false],
    ['task', null, false],
    ['task', 'title', false],
    ['item', { title: 'Milk' }, false],
    ['tasks', { title: 'Milk' }, false],
  ];
  for (const [kind, patch, expected] of cases) {
    assert.equal(validPatch(kind, patch), expected, `${kind} ${JSON.stringify(patch)}`);
  }
});

// --- compare and the projection --------------------------------------------------

test('compare orders events by n, then actor, then id', () => {
  const a = { n: 2, actor: uuid(1), id: uuid(1) };
  const cases = [
    [{ ...a }, a, 0],
    [{ ...a, n: 3 }, { ...a, actor: uuid(9), id: uuid(9) }, 1],
    [{ ...a, actor: uuid(2) }, { ...a, id: uuid(9) }, 1],
    [{ ...a, id: uuid(2) }, a, 1],
    [{ ...a, n: 10 }, { ...a, n: 9 }, 1], // numbers, not texts
    [{ ...a, actor: 'b' }, { ...a, actor: 'a' }, 1],
    [{ ...a, actor: 'a' }, { ...a, actor: 'B' }, 1], // code units: "B" < "a"
  ];
  for (const [x, y, expected] of cases) {
    assert.equal(compare(x, y), expected);
    assert.equal(compare(y, x), expected === 0 ? 0 : -expected);
  }
});

function permutations(items) {
  if (items.length <= 1) return [items];
  return items.flatMap((item, i) =>
    permutations([...items.slice(0, i), ...items.slice(i + 1)]).map((rest) => [item, ...rest]));
}

test('the winner of a field is the greatest event, whatever the storage order', () => {
  const A = '10000000-0000-4000-8000-000000000000';
  const B = '20000000-0000-4000-8000-000000000000';
  const T = 7;
  const events = [
    taskEv(1, 1, T, { title: 'Milk', notes: 'first' }, A),
    taskEv(2, 3, T, { title: 'by A' }, A),
    taskEv(3, 3, T, { title: 'by B, lower id' }, B), // same n, greater actor: wins the title
    taskEv(4, 2, T, { notes: 'id 4' }, A),
    taskEv(5, 2, T, { notes: 'id 5' }, A), // same n and actor, greater id: wins the notes
    taskEv(6, 4, T, { done: true }, A),
    taskEv(7, 4, T, { done: false }, B),
  ];
  const expected = [{ id: uuid(T), title: 'by B, lower id', notes: 'id 5', done: false }];
  for (const order of permutations(events.slice(1))) {
    const view = project(list([events[0], ...order]));
    assert.deepEqual(view.tasks, expected, order.map((e) => e.id.slice(-1)).join(''));
  }
});

test('a greater n wins over a greater actor', () => {
  const events = [taskEv(1, 5, 7, { title: 'newer' }, uuid(1)), taskEv(2, 4, 7, { title: 'older' }, 'f'.repeat(8) + uuid(0).slice(8))];
  assert.equal(project(list(events)).tasks[0].title, 'newer');
});

test('a deleted task stays hidden, whatever later events set', () => {
  const events = [
    taskEv(1, 1, 7, { title: 'Milk' }),
    taskEv(2, 2, 7, { deleted: true }),
    taskEv(3, 3, 7, { title: 'Milk again', deleted: true }),
    taskEv(4, 4, 7, { title: 'Still gone', done: true }),
    taskEv(5, 5, 8, { title: 'Bread' }),
  ];
  assert.deepEqual(project(list(events)).tasks.map((t) => t.title), ['Bread']);
  // The deletion wins even when it is older than every title.
  const early = [taskEv(1, 2, 7, { title: 'Milk' }), taskEv(2, 1, 7, { deleted: true })];
  assert.deepEqual(project(list(early)).tasks, []);
});

test('a list shows its winning title, "Shared list" without one, and only titled tasks', () => {
  const untitled = list([taskEv(1, 1, 7, { done: true, notes: 'no title ever' })]);
  const view = project(untitled);
  assert.equal(view.title, 'Shared list');
  assert.deepEqual(view.tasks, []);

  const titled = list([
    ev(1, 1, 'list', LIST, { title: 'Home' }),
    ev(2, 2, 'list', LIST, { title: 'House' }),
    taskEv(3, 3, 7, { title: 'Milk', done: false, important: true, due: '2025-01-02', notes: 'n', steps: ['a', 'b'] }),
  ], { role: 'editor', ready: false });
  titled.outbox = titled.outbox.slice(1);
  assert.deepEqual(project(titled), {
    id: LIST,
    title: 'House',
    role: 'editor',
    ready: false,
    pending: 2,
    tasks: [{ id: uuid(7), title: 'Milk', notes: 'n', due: '2025-01-02', important: true, done: false, steps: ['a', 'b'] }],
  });
});

test('the view does not share its arrays with the stored events', () => {
  const l = list([taskEv(1, 1, 7, { title: 'Milk', steps: ['a'] })]);
  project(l).tasks[0].steps.push('b');
  assert.deepEqual(l.events[0].patch.steps, ['a']);
});

test('tasks are sorted by the user\'s collation of their titles, then by id', () => {
  const titles = ['banana', 'Apple', 'éclair', 'fig', 'Zucchini', 'apple pie'];
  const events = titles.map((title, i) => taskEv(i + 1, i + 1, 100 + i, { title }));
  const shown = project(list(events)).tasks.map((t) => t.title);
  // Code-unit order would put the capitals first and "éclair" last.
  assert.deepEqual(shown, ['Apple', 'apple pie', 'banana', 'éclair', 'fig', 'Zucchini']);

  const ties = [taskEv(1, 1, 0x30, { title: 'Same' }), taskEv(2, 2, 0x10, { title: 'Same' }), taskEv(3, 3, 0x20, { title: 'Same' })];
  for (const order of permutations(ties)) {
    assert.deepEqual(project(list(order)).tasks.map((t) => t.id), [uuid(0x10), uuid(0x20), uuid(0x30)]);
  }
});

// --- same, listRecord --------------------------------------------------------------

test('same compares JSON values: member order ignored, array order kept', () => {
  const event = taskEv(1, 1, 7, { title: 'Milk', steps: ['a', 'b'] });
  const reordered = {
    patch: { steps: ['a', 'b'], title: 'Milk' }, target: event.target, kind: 'task', n: 1,
    actor: event.actor, id: event.id, listId: event.listId, v: 1,
  };
  const cases = [
    [event, reordered, true],
    [event, { ...reordered, patch: { title: 'Milk', steps: ['b', 'a'] } }, false],
    [event, { ...reordered, n: 2 }, false],
    [event, { ...reordered, extra: null }, false],
    [{ a: 1, b: 2 }, { a: 1, c: 2 }, false],
    [{ a: null }, {}, false],
    [[1, [2, 3]], [1, [2, 3]], true],
    [[1, 2], [1, 2, 3], false],
    [{}, [], false],
    [{ 0: 'x' }, ['x'], false],
    [null, {}, false],
    [null, null, true],
    [1, '1', false],
    [0, -0, true],
    ['é', 'é', true],
    [true, true, true],
    [false, 0, false],
  ];
  for (const [a, b, expected] of cases) {
    assert.equal(same(a, b), expected, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
    assert.equal(same(b, a), expected, `${JSON.stringify(b)} vs ${JSON.stringify(a)}`);
  }
});

test('listRecord makes a list with an empty history', () => {
  assert.deepEqual(listRecord(LIST, KEY, 'owner', false), {
    id: LIST, key: KEY, role: 'owner', ready: false, cursor: 0, clock: 0, events: [], outbox: [],
  });
  const a = listRecord(LIST, KEY, 'editor', true);
  a.events.push(1);
  assert.deepEqual(listRecord(LIST, KEY, 'editor', true).events, []);
});
