// The shared workspace engine against the fake sharing server in the same
// process: loading, activation, lists, tasks, joins, sync pages and every
// answer check, invitations and members. After every failure the adopted
// document and the saved file must be as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { openEvent, sealEvent } from '../../ui/cloud-crypto.js';
import { decodeInvitation } from '../../ui/cloud-invite.js';
import { SharedWorkspace, listRecord, empty } from '../../ui/shared-store.js';
import { SharingService, directRequest } from '../fakes/sharing-server.mjs';
import { memoryDisk } from '../fakes/workspace-file.mjs';

const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const OTHER_KEY = 'ZZECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const uuid = (n) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
const DEVICE = { id: uuid(0xd1), token: 'ab'.repeat(32), registered: true };
const UNAVAILABLE = 'Online sharing unavailable. Local edits are preserved.';

// One installation: its workspace file, its road to the server and its engine.
// `inst.tamper(path, answer, body)` may change the server's answers after the
// server has served the request; `inst.replace(path, token, body)` answers in
// place of the server, which then never sees the request (an answer of
// undefined passes the request on to the server).
function installation(service, stored = null) {
  const disk = memoryDisk(stored);
  const inst = { disk, tamper: null, replace: null };
  const net = directRequest(service, { tamper: (path, answer, body) => (inst.tamper ? inst.tamper(path, answer, body) : answer) });
  inst.calls = net.calls;
  const request = async (path, token, body) => {
    const replaced = inst.replace ? await inst.replace(path, token, body) : undefined;
    if (replaced === undefined) return net.request(path, token, body);
    net.calls.push({ path, token, body });
    return replaced;
  };
  inst.ws = new SharedWorkspace({ load: disk.load, save: disk.save, request });
  return inst;
}

// Makes an owner's new list ready on the server and sends nothing else.
async function makeReady(inst, listId) {
  inst.replace = async (path) => { if (path === '/v1/sync') throw UNAVAILABLE; };
  await assert.rejects(inst.ws.sync(listId), { message: UNAVAILABLE });
  inst.replace = null;
}

async function owner(service) {
  const inst = installation(service);
  await inst.ws.init();
  inst.device = service.issueDevice();
  await inst.ws.activate(inst.device.code);
  return inst;
}

// Runs `op`, which must fail with `message`, and checks that neither the
// adopted document nor the saved file changed.
async function failsUnchanged(inst, op, message, name = message) {
  const adopted = JSON.stringify(inst.ws.doc);
  const file = inst.disk.text;
  const saves = inst.disk.saves.length;
  await assert.rejects(op(), (error) => {
    assert.equal(error.message, message, name);
    return true;
  }, name);
  assert.equal(JSON.stringify(inst.ws.doc), adopted, `${name}: adopted document unchanged`);
  assert.equal(inst.disk.text, file, `${name}: saved file unchanged`);
  assert.equal(inst.disk.saves.length, saves, `${name}: nothing saved`);
}

const paths = (inst) => inst.calls.map((c) => c.path);
const listOf = (inst, id) => inst.ws.doc.lists.find((l) => l.id === id);
const view = (inst, id) => inst.ws.view().lists.find((l) => l.id === id);
const titles = (inst, id) => view(inst, id).tasks.map((t) => t.title);

// A valid stored document with a registered device and the given lists.
function storedDoc(lists, device = DEVICE) {
  return { ...empty(), device: { ...device }, lists };
}

// A list record holding `count` task events with titles (ids from `base`).
function filledList(id, role, count, { base = 0x10000, clockExtra = 0 } = {}) {
  const events = Array.from({ length: count }, (_, i) => ({
    v: 1, listId: id, id: uuid(base + i), actor: DEVICE.id, n: i + 1, kind: 'task', target: uuid(base + i),
    patch: { title: `Task ${i}` },
  }));
  return { ...listRecord(id, KEY, role, true), clock: count + clockExtra, events };
}

// An owner with one synchronised list and an invitation code for it.
async function ownerWithInvite(service, title = 'Groceries') {
  const a = await owner(service);
  const listId = await a.ws.createList(title);
  await a.ws.sync(listId);
  const { code } = await a.ws.invite(listId);
  return { a, listId, code };
}

// --- loading ------------------------------------------------------------------------

test('init without a workspace file: an empty view, nothing written until the first change', async () => {
  const inst = installation(new SharingService());
  assert.throws(() => inst.ws.view(), { message: 'Open shared lists first' });
  assert.deepEqual(await inst.ws.init(), { registered: false, deviceId: null, pendingJoin: false, lists: [] });
  assert.equal(inst.disk.saves.length, 0);
  await inst.ws.init();
  assert.equal(inst.disk.loads, 1, 'the file is read once');
});

test('a stored document that breaks a rule is not adopted, not overwritten, and loaded again next time', async () => {
  const broken = { ...empty(), lists: [listRecord(uuid(1), KEY, 'owner', true)] };
  const inst = installation(new SharingService(), broken);
  const file = inst.disk.text;
  await assert.rejects(inst.ws.init(), { message: 'Shared lists require an activated device' });
  assert.throws(() => inst.ws.view(), { message: 'Open shared lists first' });
  await assert.rejects(inst.ws.init(), { message: 'Shared lists require an activated device' });
  assert.equal(inst.disk.loads, 2);
  assert.equal(inst.disk.text, file);
  assert.equal(inst.disk.saves.length, 0);

  inst.disk.failLoad = 'Could not unlock or protect the shared workspace. Existing data was preserved.';
  await assert.rejects(inst.ws.init(), { message: inst.disk.failLoad });
  inst.disk.failLoad = null;
  inst.disk.text = JSON.stringify(storedDoc([filledList(uuid(1), 'owner', 2)]));
  const shown = await inst.ws.init();
  assert.deepEqual(shown.lists.map((l) => l.tasks.length), [2]);
  assert.equal(shown.deviceId, DEVICE.id);
});

// --- the queue ------------------------------------------------------------------------

test('operations run one at a time; view shows the last adopted document; a failure does not stop the queue', async () => {
  const service = new SharingService();
  const a = await owner(service);
  const listId = await a.ws.createList('Home');
  let release;
  a.disk.holdSave = new Promise((r) => { release = r; });
  const first = a.ws.editTask(listId, null, { title: 'Milk', done: false, important: false });
  const failing = a.ws.editTask(listId, uuid(5), { done: true });
  const third = a.ws.editTask(listId, null, { title: 'Bread', done: false, important: false });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(view(a, listId).tasks, [], 'the held save is not adopted yet');
  assert.equal(a.disk.saves.length, 2, 'nothing behind the held save has started');
  release();
  await first;
  await assert.rejects(failing, { message: 'Task not found' });
  await third;
  assert.deepEqual(titles(a, listId), ['Bread', 'Milk']);
  assert.equal(view(a, listId).pending, 3);
});

test('a save that fails leaves the adopted document as it was, with the back end\'s message', async () => {
  const service = new SharingService();
  const a = await owner(service);
  const listId = await a.ws.createList('Home');
  a.disk.failSave = 'Could not replace shared storage; existing data was preserved.';
  await failsUnchanged(a, () => a.ws.editTask(listId, null, { title: 'Milk' }), a.disk.failSave);
  await failsUnchanged(a, () => a.ws.rename(listId, 'Away'), a.disk.failSave);
  a.disk.failSave = null;
  await a.ws.editTask(listId, null, { title: 'Milk' });
  assert.deepEqual(titles(a, listId), ['Milk']);
});

// --- activation -------------------------------------------------------------------------

test('activation asks the server with the code\'s token and saves the device only after it confirms', async () => {
  const service = new SharingService();
  const inst = installation(service);
  await inst.ws.init();
  const device = service.issueDevice();
  const shown = await inst.ws.activate(`  ${device.code}\n`);
  assert.deepEqual(shown, { registered: true, deviceId: device.id, pendingJoin: false, lists: [] });
  assert.deepEqual(inst.calls, [{ path: '/v1/lists', token: device.token, body: null }]);
  assert.equal(service.log.at(-1).method, 'GET');
  assert.deepEqual(inst.disk.stored().device, { id: device.id, token: device.token, registered: true });
  await failsUnchanged(inst, () => inst.ws.activate(service.issueDevice().code),
    'This installation already has a device credential');
});

test('activation failures save nothing', async () => {
  const service = new SharingService();
  const used = await owner(service);
  await used.ws.createList('Home');
  await used.ws.sync(used.ws.view().lists[0].id);
  const fresh = service.issueDevice();
  const cases = [
    ['not a code', 'KVD1.nope', {}, 'Invalid device activation code'],
    ['upper-case token', `KVD1.${fresh.id}.${fresh.token.toUpperCase()}`, {}, 'Invalid device activation code'],
    ['a credential the server does not know', `KVD1.${uuid(77)}.${'cd'.repeat(32)}`, {}, 'Device access denied.'],
    ['a credential whose device has lists', used.device.code, {},
      'This credential already has shared lists. A new device credential is required.'],
    ['an answer naming another device', fresh.code, { tamper: (p, a) => ({ ...a, deviceId: uuid(9) }) },
      'This credential already has shared lists. A new device credential is required.'],
    ['an answer without lists', fresh.code, { tamper: (p, a) => ({ deviceId: a.deviceId }) },
      'This credential already has shared lists. A new device credential is required.'],
    ['an answer that is null', fresh.code, { tamper: () => null },
      'This credential already has shared lists. A new device credential is required.'],
    ['the server unreachable', fresh.code, { tamper: () => { throw UNAVAILABLE; } }, UNAVAILABLE],
  ];
  for (const [name, code, { tamper }, message] of cases) {
    const inst = installation(service);
    inst.tamper = tamper || null;
    await inst.ws.init();
    await failsUnchanged(inst, () => inst.ws.activate(code), message, name);
    assert.equal(inst.disk.text, null, `${name}: no file`);
  }
});

// --- lists and tasks -----------------------------------------------------------------------

test('createList copies local tasks into events sealed with a new key; the list is not ready yet', async () => {
  const service = new SharingService();
  const a = await owner(service);
  const local = [
    { id: 'l1', title: 'Milk', done: true, important: true, notes: 'two', due: '2026-12-24', steps: ['a', 'b'], list: 'x' },
    { id: 'l2', title: 'Bread' },
    { id: 'l3', title: 'Eggs', done: 'yes', important: 1, notes: null, due: null, steps: 'no' },
  ];
  const listId = await a.ws.createList('  Home  ', local);
  const shared = listOf(a, listId);
  assert.equal(shared.role, 'owner');
  assert.equal(shared.ready, false);
  assert.equal(shared.clock, 4);
  assert.deepEqual(shared.events.map((e) => [e.n, e.kind]), [[1, 'list'], [2, 'task'], [3, 'task'], [4, 'task']]);
  assert.deepEqual(shared.events[0].patch, { title: 'Home' });
  assert.equal(shared.events[0].target, listId);
  assert.deepEqual(shared.events.slice(1).map((e) => e.patch), [
    { title: 'Milk', done: true, important: true, notes: 'two', due: '2026-12-24', steps: ['a', 'b'] },
    { title: 'Bread', done: false, important: false, notes: '', due: '', steps: [] },
    { title: 'Eggs', done: false, important: false, notes: '', due: '', steps: [] },
  ]);
  assert.deepEqual(shared.outbox.map((e) => e.id), shared.events.map((e) => e.id));
  for (const [i, entry] of shared.outbox.entries()) {
    assert.deepEqual(await openEvent(shared.key, listId, entry.id, entry.envelope), shared.events[i]);
  }
  const shown = view(a, listId);
  assert.deepEqual([shown.title, shown.role, shown.ready, shown.pending], ['Home', 'owner', false, 4]);
  assert.deepEqual(titles(a, listId), ['Bread', 'Eggs', 'Milk']);
  assert.deepEqual(a.disk.stored(), a.ws.doc);
  assert.equal(paths(a).length, 1, 'creating sends nothing');

  await a.ws.sync(listId);
  assert.deepEqual(paths(a).slice(1), ['/v1/lists', '/v1/sync']);
  assert.deepEqual(a.calls[1], { path: '/v1/lists', token: a.device.token, body: { listId } });
  assert.equal(listOf(a, listId).ready, true);
});

test('createList refusals save nothing', async () => {
  const service = new SharingService();
  const owned = (n) => Array.from({ length: n }, (_, i) => filledList(uuid(100 + i), 'owner', 1, { base: 0x1000 * (i + 1) }));
  const joined = (n) => Array.from({ length: n }, (_, i) => filledList(uuid(200 + i), 'editor', 1, { base: 0x100000 + 0x1000 * i }));
  const task = (over = {}) => ({ title: 'T', ...over });
  const cases = [
    ['no device', empty(), ['A'], 'Activate this installation or join an invitation first'],
    ['an unregistered device', { ...empty(), device: { ...DEVICE, registered: false } }, ['A'],
      'Activate this installation or join an invitation first'],
    ['20 lists', storedDoc([...owned(4), ...joined(16)]), ['A'], 'Pilot list limit reached'],
    ['5 owned lists', storedDoc(owned(5)), ['A'], 'Pilot list limit reached'],
    ['101 tasks', storedDoc([]), ['A', Array.from({ length: 101 }, () => task())],
      'Copy at most 100 tasks at a time in this pilot'],
    ['tasks not a list', storedDoc([]), ['A', 'tasks'], 'Copy at most 100 tasks at a time in this pilot'],
    ['a task with 31 subtasks', storedDoc([]), ['A', [task(), task({ steps: Array(31).fill('s') })]],
      'Task data is invalid or too large for sharing'],
    ['a task without a title', storedDoc([]), ['A', [task(), { done: true }]], 'Task data is invalid or too large for sharing'],
    ['a title of 501 characters', storedDoc([]), ['A', [task({ title: 'x'.repeat(501) })]],
      'Task data is invalid or too large for sharing'],
    ['notes of 1501 characters', storedDoc([]), ['A', [task({ notes: 'x'.repeat(1501) })]],
      'Task data is invalid or too large for sharing'],
    ['a blank list name', storedDoc([]), ['   '], 'Task data is invalid or too large for sharing'],
    ['a list name of 81 characters', storedDoc([]), ['x'.repeat(81)], 'Task data is invalid or too large for sharing'],
    ['an event over the envelope limit', storedDoc([]),
      ['A', [task({ notes: '\u{1F600}'.repeat(750), steps: Array(10).fill('\u{1F600}'.repeat(75)) })]],
      'Encrypted event exceeds pilot limit'],
  ];
  for (const [name, stored, args, message] of cases) {
    const inst = installation(service, stored);
    await inst.ws.init();
    await failsUnchanged(inst, () => inst.ws.createList(...args), message, name);
  }
  // One below each limit still works: 19 lists with 4 owned, and 100 tasks.
  const inst = installation(service, storedDoc([...owned(4), ...joined(15)]));
  await inst.ws.init();
  const id = await inst.ws.createList('Twentieth', Array.from({ length: 100 }, (_, i) => task({ title: `T${i}` })));
  assert.equal(view(inst, id).tasks.length, 100);
});

test('editTask adds, changes and deletes; a deleted task is gone for good', async () => {
  const service = new SharingService();
  const a = await owner(service);
  const listId = await a.ws.createList('Home');
  const milk = await a.ws.editTask(listId, null, { title: 'Milk', done: false, important: false });
  await a.ws.editTask(listId, milk, { done: true, steps: ['one', 'two'], due: '2027-01-02' });
  assert.deepEqual(view(a, listId).tasks, [
    { id: milk, title: 'Milk', done: true, important: false, steps: ['one', 'two'], due: '2027-01-02' },
  ]);
  const events = listOf(a, listId).events;
  assert.deepEqual(events.map((e) => e.n), [1, 2, 3]);
  assert.equal(events[2].actor, a.device.id);
  await a.ws.editTask(listId, milk, { deleted: true });
  assert.deepEqual(view(a, listId).tasks, []);
  await failsUnchanged(a, () => a.ws.editTask(listId, milk, { title: 'Back' }), 'Task not found');
  const cases = [
    ['an unknown list', [uuid(3), null, { title: 'x' }], 'Shared list not found'],
    ['an unknown task', [listId, uuid(4), { done: true }], 'Task not found'],
    ['a new task without a title', [listId, null, { done: true }], 'Task title required'],
    ['a new task with a title that is no text', [listId, null, { title: 5 }], 'Task title required'],
    ['a new task with no patch', [listId, null, null], 'Task title required'],
    ['a new task with a blank title', [listId, null, { title: '  ' }], 'Task data is invalid or too large for sharing'],
    ['a field that has no rule', [listId, null, { title: 'x', colour: 'red' }], 'Task data is invalid or too large for sharing'],
    ['deleted false', [listId, null, { title: 'x', deleted: false }], 'Task data is invalid or too large for sharing'],
    ['a due date with a one-digit month', [listId, null, { title: 'x', due: '2027-1-02' }],
      'Task data is invalid or too large for sharing'],
  ];
  for (const [name, args, message] of cases) await failsUnchanged(a, () => a.ws.editTask(...args), message, name);
});

test('the limits of a list: 500 visible tasks, 4000 events, the last n', async () => {
  const service = new SharingService();
  const full = filledList(uuid(1), 'owner', 500);
  const withDeleted = filledList(uuid(2), 'owner', 500, { base: 0x20000 });
  withDeleted.events.push({ ...withDeleted.events[0], id: uuid(0x30000), n: 501, patch: { deleted: true } });
  withDeleted.clock = 501;
  const history = filledList(uuid(3), 'owner', 4000, { base: 0x40000 });
  const lastN = { ...filledList(uuid(4), 'owner', 1, { base: 0x50000 }), clock: 2 ** 53 - 2 };
  const inst = installation(service, storedDoc([full, withDeleted, history, lastN]));
  await inst.ws.init();
  await failsUnchanged(inst, () => inst.ws.editTask(uuid(1), null, { title: 'one more' }), 'Shared list task limit reached');
  await inst.ws.editTask(uuid(1), uuid(0x10000), { done: true });
  await inst.ws.editTask(uuid(2), null, { title: 'fits: a deleted task does not count' });
  assert.equal(view(inst, uuid(2)).tasks.length, 500);
  await failsUnchanged(inst, () => inst.ws.editTask(uuid(3), uuid(0x40000), { done: true }),
    'Local shared history limit reached; keep this list and contact support');
  await failsUnchanged(inst, () => inst.ws.rename(uuid(3), 'x'),
    'Local shared history limit reached; keep this list and contact support');
  await failsUnchanged(inst, () => inst.ws.editTask(uuid(4), uuid(0x50000), { done: true }), 'Invalid shared event');
});

test('rename: the owner\'s title event, trimmed; editors and blank names are refused', async () => {
  const service = new SharingService();
  const { a, listId, code } = await ownerWithInvite(service);
  await a.ws.rename(listId, '  Food  ');
  assert.equal(view(a, listId).title, 'Food');
  assert.deepEqual(listOf(a, listId).events.at(-1).patch, { title: 'Food' });
  await failsUnchanged(a, () => a.ws.rename(listId, ' '), 'Task data is invalid or too large for sharing');
  await failsUnchanged(a, () => a.ws.rename(uuid(1), 'x'), 'Shared list not found');
  const b = installation(service);
  await b.ws.init();
  await b.ws.join(code);
  await failsUnchanged(b, () => b.ws.rename(listId, 'Mine'), 'Only an owner may rename a shared list in this pilot');
  await failsUnchanged(b, () => b.ws.invite(listId), 'Only the list owner may invite');
  await failsUnchanged(b, () => b.ws.members(listId), 'Only the list owner can see memberships');
});

// --- joining ------------------------------------------------------------------------------

test('a fresh installation joins: a page-made device, the pending join saved first, register-invite without a token', async () => {
  const service = new SharingService();
  const { a, listId, code } = await ownerWithInvite(service);
  await a.ws.editTask(listId, null, { title: 'Milk' });
  await a.ws.sync(listId);
  const b = installation(service);
  await b.ws.init();
  assert.equal(await b.ws.join(`\n${code} `), listId);

  const [first, second] = b.disk.saves.map((s) => JSON.parse(s));
  assert.equal(b.disk.saves.length, 2);
  assert.equal(first.device.registered, false);
  assert.match(first.device.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(first.device.token, /^[0-9a-f]{64}$/);
  assert.deepEqual(first.pendingJoin, decodeInvitation(code));
  assert.deepEqual(first.lists, []);
  const { inviteToken } = decodeInvitation(code);
  assert.deepEqual(b.calls, [{
    path: '/v1/register-invite', token: null,
    body: { listId, inviteToken, deviceId: first.device.id, deviceToken: first.device.token },
  }]);
  assert.equal(second.device.registered, true);
  assert.equal(second.pendingJoin, null);
  assert.deepEqual(second.lists, [listRecord(listId, listOf(a, listId).key, 'editor', true)]);

  await b.ws.sync(listId);
  assert.deepEqual(titles(b, listId), ['Milk']);
  assert.equal(view(b, listId).title, 'Groceries');
  assert.equal(view(b, listId).role, 'editor');

  // The code of a list already held answers it at once; the same id with another key is refused.
  const sent = b.calls.length;
  assert.equal(await b.ws.join(code), listId);
  const { inviteToken: t } = decodeInvitation(code);
  await failsUnchanged(b, () => b.ws.join(`QB1.${listId}.${t}.${OTHER_KEY}`), 'Invitation conflicts with saved list');
  assert.equal(b.calls.length, sent, 'no request for a held list');

  // A registered device joins a second list through /v1/join with its token.
  const second2 = await a.ws.createList('Work');
  await a.ws.sync(second2);
  const { code: code2 } = await a.ws.invite(second2);
  await b.ws.join(code2);
  assert.deepEqual(b.calls.at(-1), {
    path: '/v1/join', token: second.device.token, body: { listId: second2, inviteToken: decodeInvitation(code2).inviteToken },
  });
  assert.deepEqual(b.ws.view().lists.map((l) => l.id), [listId, second2]);
  assert.deepEqual((await a.ws.members(listId)).map((m) => m.role).sort(), ['editor', 'owner']);
});

test('a failed join stays pending; join with the same code or retryJoin finishes it; another code waits', async () => {
  let now = Date.now();
  const service = new SharingService({ now: () => now, inviteSeconds: 60 });
  const { a, listId, code } = await ownerWithInvite(service);
  const b = installation(service);
  await b.ws.init();
  b.replace = async (path, token, body) => { b.calls.push({ path, token, body }); throw UNAVAILABLE; };
  await assert.rejects(b.ws.join(code), { message: UNAVAILABLE });
  assert.equal(b.ws.view().pendingJoin, true);
  assert.equal(b.disk.stored().pendingJoin.listId, listId);
  b.replace = null;

  const other = await a.ws.createList('Other');
  await a.ws.sync(other);
  const { code: otherCode } = await a.ws.invite(other);
  await failsUnchanged(b, () => b.ws.join(otherCode), 'Retry the existing pending invitation first');
  await failsUnchanged(b, () => b.ws.activate(service.issueDevice().code), 'This installation already has a device credential');

  // The server took the first attempt but its answer was lost: the retry succeeds all the same.
  b.tamper = () => { b.tamper = null; throw UNAVAILABLE; };
  await assert.rejects(b.ws.retryJoin(), { message: UNAVAILABLE });
  assert.equal(await b.ws.join(code), listId);
  assert.equal(b.ws.view().pendingJoin, false);

  // An invitation works once: a third device cannot use the one that b used.
  const c = installation(service);
  await c.ws.init();
  await assert.rejects(c.ws.join(code), { message: 'Invitation expired, already used, or pilot capacity reached.' });

  // An expired invitation: the relay's 409 message, the join stays pending.
  now += 61000;
  await assert.rejects(b.ws.join(otherCode), { message: 'Invitation expired, already used, or pilot capacity reached.' });
  assert.equal(b.ws.view().pendingJoin, true);
  await assert.rejects(b.ws.retryJoin(), { message: 'Invitation expired, already used, or pilot capacity reached.' });
  await b.ws.discardPending();
  assert.equal(b.ws.view().pendingJoin, false);
  assert.equal(b.ws.view().registered, true, 'the device stays registered');
  await failsUnchanged(b, () => b.ws.retryJoin(), 'No pending invitation');
});

test('after a discarded first join the device stays unregistered: activation is refused, a new join works', async () => {
  const service = new SharingService();
  const { a, listId, code } = await ownerWithInvite(service);
  const b = installation(service);
  await b.ws.init();
  b.replace = async () => { throw 'Invitation expired, already used, or pilot capacity reached.'; };
  await assert.rejects(b.ws.join(code));
  b.replace = null;
  const device = b.ws.doc.device;
  await b.ws.discardPending();
  assert.deepEqual(b.disk.stored(), { ...empty(), device });
  assert.deepEqual(b.ws.view(), { registered: false, deviceId: null, pendingJoin: false, lists: [] });
  await failsUnchanged(b, () => b.ws.activate(service.issueDevice().code), 'This installation already has a device credential');
  await failsUnchanged(b, () => b.ws.createList('x'), 'Activate this installation or join an invitation first');
  await failsUnchanged(b, () => b.ws.sync(listId), 'Activate sharing first');
  assert.equal(await b.ws.join(code), listId);
  assert.equal(b.calls.at(-1).path, '/v1/register-invite');
  assert.equal(b.ws.doc.device.id, device.id, 'the same device registers');
  void a;
});

test('join answers are checked; a join that would make a 21st list fails at its commit and stays pending', async () => {
  const service = new SharingService();
  const { code, listId } = await ownerWithInvite(service);
  const cases = [
    ['another list id', (body) => ({ listId: uuid(8), deviceId: body.deviceId }), 'Invalid invitation response'],
    ['another device id', () => ({ listId, deviceId: uuid(8) }), 'Invalid invitation response'],
    ['null', () => null, 'Invalid invitation response'],
    ['an array', () => [listId], 'Invalid invitation response'],
  ];
  for (const [name, answer, message] of cases) {
    const b = installation(service);
    await b.ws.init();
    b.replace = async (path, token, body) => answer(body);
    await assert.rejects(b.ws.join(code), { message }, name);
    assert.equal(b.disk.stored().pendingJoin.listId, listId, `${name}: pending join saved`);
    assert.deepEqual(b.ws.doc.lists, [], name);
    assert.equal(b.ws.doc.device.registered, false, name);
  }
  for (const deviceId of [null, '', undefined]) {
    const b = installation(service);
    await b.ws.init();
    b.replace = async () => ({ listId, ...(deviceId === undefined ? {} : { deviceId }) });
    assert.equal(await b.ws.join(code), listId, `deviceId ${JSON.stringify(deviceId)} is accepted`);
  }

  const twenty = Array.from({ length: 20 }, (_, i) => filledList(uuid(300 + i), 'editor', 1, { base: 0x1000 * (i + 1) }));
  const full = installation(service, storedDoc(twenty));
  await full.ws.init();
  full.replace = async () => ({ listId });
  await assert.rejects(full.ws.join(code), { message: 'Invalid shared workspace' });
  assert.equal(full.ws.view().pendingJoin, true);
  assert.equal(full.disk.stored().lists.length, 20);
  assert.equal(full.calls.at(-1).path, '/v1/join');
});

// --- sync --------------------------------------------------------------------------------

async function ownerWithOutbox(service, count) {
  const a = await owner(service);
  const listId = await a.ws.createList('Big', Array.from({ length: count - 1 }, (_, i) => ({ title: `T${i}` })));
  return { a, listId };
}
const sentSizes = (inst) => inst.calls.filter((c) => c.path === '/v1/sync').map((c) => c.body.events.length);

test('an outbox of 45 leaves in pages of 20, 20 and 5; one of 120 needs two syncs', async () => {
  const service = new SharingService();
  const { a, listId } = await ownerWithOutbox(service, 45);
  assert.deepEqual(await a.ws.sync(listId), { complete: true });
  assert.deepEqual(sentSizes(a), [20, 20, 5]);
  assert.equal(view(a, listId).pending, 0);
  assert.equal(listOf(a, listId).cursor, 45);
  assert.equal(listOf(a, listId).events.length, 45, 'own events that come back are not stored twice');

  const { a: b, listId: big } = await ownerWithOutbox(service, 101);
  await b.ws.editTask(big, null, { title: 'more' });
  for (let i = 0; i < 18; i++) await b.ws.editTask(big, null, { title: `more ${i}` });
  assert.equal(view(b, big).pending, 120);
  assert.deepEqual(await b.ws.sync(big), { complete: false });
  assert.deepEqual(sentSizes(b), [20, 20, 20, 20, 20]);
  assert.equal(view(b, big).pending, 20);
  assert.deepEqual(await b.ws.sync(big), { complete: true });
  assert.deepEqual(sentSizes(b).slice(5), [20]);
  assert.equal(service.events(big).length, 120);
});

test('a receiving device takes pages of 50 with more, and its clock follows the greatest n', async () => {
  const service = new SharingService();
  const { a, listId, code } = await ownerWithInvite(service);
  for (let i = 0; i < 119; i++) await a.ws.editTask(listId, null, { title: `T${i}` });
  while (!(await a.ws.sync(listId)).complete);
  const b = installation(service);
  await b.ws.init();
  await b.ws.join(code);
  assert.deepEqual(await b.ws.sync(listId), { complete: true });
  const pages = b.calls.filter((c) => c.path === '/v1/sync').map((c) => c.body.after);
  assert.deepEqual(pages, [0, 50, 100]);
  assert.equal(listOf(b, listId).cursor, 120);
  assert.equal(listOf(b, listId).clock, 120);
  assert.equal(view(b, listId).tasks.length, 119);
  const own = await b.ws.editTask(listId, null, { title: 'from b' });
  assert.equal(listOf(b, listId).events.at(-1).n, 121);
  await b.ws.sync(listId);
  await a.ws.sync(listId);
  assert.ok(titles(a, listId).includes('from b'));
  assert.deepEqual(view(a, listId).tasks, view(b, listId).tasks);
  void own;
});

// A sync answer that the test shapes from the server's real one: `change(answer, body)`.
async function syncFails(inst, listId, change, message, name) {
  inst.tamper = (path, answer, body) => (path === '/v1/sync' ? change(answer, body) : answer);
  await failsUnchanged(inst, () => inst.ws.sync(listId), message, name);
  inst.tamper = null;
}

test('every check of the sync answer, with its message; a failing page changes nothing', async () => {
  const service = new SharingService();
  const { a, listId, code } = await ownerWithInvite(service);
  // b has 21 events to receive (the title and 20 tasks); a has 20 more to send.
  for (let i = 0; i < 20; i++) await a.ws.editTask(listId, null, { title: `T${i}` });
  await a.ws.sync(listId);
  for (let i = 0; i < 20; i++) await a.ws.editTask(listId, null, { title: `U${i}` });
  const b = installation(service);
  await b.ws.init();
  await b.ws.join(code);
  const rows = (ans) => ans.events;
  const U = 'Unconfirmed shared changes; retained locally';
  const C = 'Invalid sync cursor';
  const N = 'Invalid next sync cursor';
  const cases = [
    // [name, who, change, message]
    ['19 of 20 acknowledged', a, (ans) => ({ ...ans, ack: ans.ack.slice(1) }), U],
    ['one id acknowledged twice', a, (ans) => ({ ...ans, ack: [...ans.ack.slice(1), ans.ack[1]] }), U],
    ['an id that was not sent', a, (ans) => ({ ...ans, ack: [...ans.ack.slice(1), uuid(1)] }), U],
    ['the answer null', b, () => null, U],
    ['the answer an array', b, () => [], U],
    ['ack missing', b, (ans) => ({ ...ans, ack: undefined }), U],
    ['events not an array', b, (ans) => ({ ...ans, events: {} }), U],
    ['51 rows', b, (ans) => ({ ...ans, events: [...rows(ans), ...rows(ans).slice(0, 30)] }), U],
    ['next a text', b, (ans) => ({ ...ans, next: String(ans.next) }), U],
    ['next negative', b, (ans) => ({ ...ans, next: -1 }), U],
    ['more missing', b, (ans) => ({ ...ans, more: undefined }), U],
    ['ownerId upper-case', b, (ans) => ({ ...ans, ownerId: ans.ownerId.toUpperCase() }), U],
    ['seq not rising', b, (ans) => ({ ...ans, events: rows(ans).map((r, i) => (i === 5 ? { ...r, seq: rows(ans)[4].seq } : r)) }), C],
    ['first seq equal to the cursor', b, (ans) => ({ ...ans, events: [{ ...rows(ans)[0], seq: 0 }, ...rows(ans).slice(1)] }), C],
    ['a row that is no object', b, (ans) => ({ ...ans, events: [null] }), C],
    ['a row id upper-case', b, (ans) => ({ ...ans, events: [{ ...rows(ans)[0], id: rows(ans)[0].id.toUpperCase() }] }), C],
    ['a row without senderId', b, (ans) => ({ ...ans, events: [{ ...rows(ans)[0], senderId: undefined }] }), C],
    ['a seq of 1.5', b, (ans) => ({ ...ans, events: [{ ...rows(ans)[0], seq: 1.5 }] }), C],
    ['next not the last seq', b, (ans) => ({ ...ans, next: ans.next - 1 }), N],
    ['more true without rows', a, (ans) => ({ ...ans, events: [], next: 21, more: true }), N],
    ['no rows and next past the cursor', b, (ans) => ({ ...ans, events: [], more: false }), N],
    ['a sender that is not the actor', b, (ans) => ({ ...ans, events: [{ ...rows(ans)[0], senderId: uuid(5) }] }),
      'Invalid shared event'],
    ['a row id that is not the sealed one', b, (ans) => ({ ...ans, events: [{ ...rows(ans)[1], id: rows(ans)[0].id }] }),
      'The operation failed for an operation-specific reason'],
    ['a list title from another device than the owner', b, (ans) => ({ ...ans, ownerId: uuid(6) }),
      'Shared list title must come from its owner'],
    ['an envelope that is no text', b, (ans) => ({ ...ans, events: [{ ...rows(ans)[0], envelope: 5 }] }), 'Invalid envelope'],
    ['a bad envelope before a bad seq: the first row decides', b,
      (ans) => ({ ...ans, events: [{ ...rows(ans)[0], envelope: 5 }, { ...rows(ans)[1], seq: 0 }] }), 'Invalid envelope'],
    ['a bad seq before a bad envelope: the first row decides', b,
      (ans) => ({ ...ans, events: [{ ...rows(ans)[0], seq: 0 }, { ...rows(ans)[1], envelope: 5 }] }), C],
  ];
  for (const [name, who, change, message] of cases) await syncFails(who, listId, change, message, name);
  // After all of that, both sync cleanly and agree.
  assert.deepEqual(await a.ws.sync(listId), { complete: true });
  assert.deepEqual(await b.ws.sync(listId), { complete: true });
  assert.equal(view(b, listId).tasks.length, 40);
  assert.deepEqual(view(a, listId).tasks, view(b, listId).tasks);
});

test('unacknowledged entries go again with the same ids and envelopes', async () => {
  const service = new SharingService();
  const { a, listId } = await ownerWithOutbox(service, 20);
  await makeReady(a, listId);
  await syncFails(a, listId, (ans) => ({ ...ans, ack: ans.ack.slice(0, 19) }), 'Unconfirmed shared changes; retained locally');
  const first = a.calls.filter((c) => c.path === '/v1/sync').at(-1).body.events;
  assert.equal(first.length, 20);
  assert.deepEqual(await a.ws.sync(listId), { complete: true });
  const second = a.calls.filter((c) => c.path === '/v1/sync').at(0).body.events;
  assert.deepEqual(second, first);
  // The server got the first request too and acknowledged the ids again without storing them twice.
  assert.equal(service.events(listId).length, 20);
});

test('own events: back unchanged they are kept once, back changed they conflict', async () => {
  const service = new SharingService();
  const { a, listId } = await ownerWithOutbox(service, 3);
  await makeReady(a, listId);
  const shared = listOf(a, listId);
  const changed = { ...shared.events[1], patch: { title: 'Changed' } };
  const envelope = await sealEvent(shared.key, listId, changed.id, changed);
  await syncFails(a, listId, (ans) => ({
    ...ans, events: ans.events.map((r) => (r.id === changed.id ? { ...r, envelope } : r)),
  }), 'Conflicting shared event');
  // Reordered members are the same event.
  const reordered = Object.fromEntries(Object.entries(shared.events[1]).reverse());
  const same = await sealEvent(shared.key, listId, reordered.id, reordered);
  a.tamper = (path, ans) => (path === '/v1/sync'
    ? { ...ans, events: ans.events.map((r) => (r.id === reordered.id ? { ...r, envelope: same } : r)) } : ans);
  assert.deepEqual(await a.ws.sync(listId), { complete: true });
  assert.equal(listOf(a, listId).events.length, 3);
});

test('a failure after committed pages keeps those pages; a held history of 4000 refuses new events', async () => {
  const service = new SharingService();
  const { a, listId } = await ownerWithOutbox(service, 45);
  let page = 0;
  a.tamper = (path, ans) => (path === '/v1/sync' && ++page === 3 ? { ...ans, ack: [] } : ans);
  await assert.rejects(a.ws.sync(listId), { message: 'Unconfirmed shared changes; retained locally' });
  a.tamper = null;
  assert.equal(view(a, listId).pending, 5);
  assert.equal(listOf(a, listId).cursor, 40);
  assert.equal(a.disk.stored().lists[0].cursor, 40);

  // A joined list that already holds 4000 events.
  const full = filledList(listId, 'editor', 4000, { base: 0x60000 });
  full.key = listOf(a, listId).key;
  const b = installation(service, storedDoc([full], { ...DEVICE, id: uuid(0xb0) }));
  await b.ws.init();
  b.replace = async () => b.answer;
  const event = { v: 1, listId, id: uuid(0x70000), actor: a.device.id, n: 4001, kind: 'task', target: uuid(1), patch: { title: 'x' } };
  const row = { seq: 1, id: event.id, senderId: a.device.id, envelope: await sealEvent(full.key, listId, event.id, event) };
  b.answer = { ack: [], events: [row], next: 1, more: false, ownerId: a.device.id };
  await failsUnchanged(b, () => b.ws.sync(listId), 'Shared history limit reached');
  // The same event already held is no new event: it passes.
  const heldRow = { ...row, id: full.events[0].id, envelope: await sealEvent(full.key, listId, full.events[0].id, full.events[0]) };
  const heldEvent = full.events[0];
  heldRow.senderId = heldEvent.actor;
  b.answer = { ack: [], events: [heldRow], next: 1, more: false, ownerId: a.device.id };
  assert.deepEqual(await b.ws.sync(listId), { complete: true });
  assert.equal(listOf(b, listId).cursor, 1);
});

test('sync preconditions and the creation request', async () => {
  const service = new SharingService();
  const a = await owner(service);
  const listId = await a.ws.createList('Home');
  await failsUnchanged(a, () => a.ws.sync(uuid(1)), 'Shared list not found');
  a.tamper = (path, ans) => (path === '/v1/lists' ? { listId: uuid(2) } : ans);
  await failsUnchanged(a, () => a.ws.sync(listId), 'Invalid server response');
  a.tamper = (path, ans) => { if (path === '/v1/sync') throw 'List access denied or sharing paused.'; return ans; };
  await assert.rejects(a.ws.sync(listId), { message: 'List access denied or sharing paused.' });
  assert.equal(listOf(a, listId).ready, true, 'the list made ready stays so');
  assert.equal(a.disk.stored().lists[0].ready, true);
  assert.equal(view(a, listId).pending, 1);
  a.tamper = null;

  const notReady = { ...filledList(uuid(3), 'editor', 1), ready: false };
  const b = installation(service, storedDoc([notReady]));
  await b.ws.init();
  await failsUnchanged(b, () => b.ws.sync(uuid(3)), 'Invalid list creation state');

  // A device the server does not know: the relay's 401 message.
  const c = installation(service, storedDoc([filledList(uuid(4), 'owner', 1)]));
  await c.ws.init();
  await failsUnchanged(c, () => c.ws.sync(uuid(4)), 'Device access denied.');

  // A device the server knows, on a list it is no member of: the relay's 403 message.
  const stranger = service.issueDevice();
  const d = installation(service, storedDoc([{ ...filledList(listId, 'editor', 1), key: listOf(a, listId).key }],
    { id: stranger.id, token: stranger.token, registered: true }));
  await d.ws.init();
  await failsUnchanged(d, () => d.ws.sync(listId), 'List access denied or sharing paused.');
});

// --- invite and members -----------------------------------------------------------------

test('invite syncs first and answers a code with the list key; nothing of it is saved', async () => {
  const service = new SharingService({ now: () => 1_800_000_000_000, inviteSeconds: 3600 });
  const a = await owner(service);
  const listId = await a.ws.createList('Home', [{ title: 'Milk' }]);
  const { code, expiresAt } = await a.ws.invite(listId);
  assert.deepEqual(paths(a).slice(1), ['/v1/lists', '/v1/sync', '/v1/invite']);
  assert.equal(expiresAt, 1_800_003_600);
  const parts = decodeInvitation(code);
  assert.equal(parts.listId, listId);
  assert.equal(parts.key, listOf(a, listId).key);
  assert.ok(!a.disk.text.includes(parts.inviteToken), 'the invite token is not saved');
  assert.equal(view(a, listId).pending, 0);

  const cases = [
    ['another list id', (ans) => ({ ...ans, listId: uuid(1) })],
    ['an upper-case token', (ans) => ({ ...ans, inviteToken: ans.inviteToken.toUpperCase() })],
    ['an expiry that is a text', (ans) => ({ ...ans, expiresAt: String(ans.expiresAt) })],
    ['an expiry of 1.5', (ans) => ({ ...ans, expiresAt: 1.5 })],
    ['null', () => null],
  ];
  for (const [name, change] of cases) {
    a.tamper = (path, ans) => (path === '/v1/invite' ? change(ans) : ans);
    await assert.rejects(a.ws.invite(listId), { message: 'Invalid invitation response' }, name);
  }
  a.tamper = null;
  await failsUnchanged(a, () => a.ws.invite(uuid(1)), 'Shared list not found');
});

test('invite with more than 100 entries waiting: the first 100 go, then it refuses', async () => {
  const service = new SharingService();
  const { a, listId } = await ownerWithOutbox(service, 100);
  for (let i = 0; i < 20; i++) await a.ws.editTask(listId, null, { title: `more ${i}` });
  await assert.rejects(a.ws.invite(listId), { message: 'Synchronise all changes before inviting' });
  assert.equal(view(a, listId).pending, 20);
  assert.equal(service.events(listId).length, 100);
  assert.ok(!paths(a).includes('/v1/invite'));
});

test('members: the server\'s members reduced to id and role, and every check of the answer', async () => {
  const service = new SharingService();
  const { a, listId, code } = await ownerWithInvite(service);
  const b = installation(service);
  await b.ws.init();
  await b.ws.join(code);
  const members = await a.ws.members(listId);
  assert.deepEqual(members, [
    { deviceId: a.device.id, role: 'owner' }, { deviceId: b.ws.view().deviceId, role: 'editor' },
  ]);
  const m = (deviceId, role, extra = {}) => ({ deviceId, role, ...extra });
  a.tamper = (path, ans) => (path === '/v1/members' ? { members: [m(uuid(1), 'owner', { since: 5 })] } : ans);
  assert.deepEqual(await a.ws.members(listId), [m(uuid(1), 'owner')]);
  const cases = [
    ['six members', { members: Array.from({ length: 6 }, (_, i) => m(uuid(i + 1), 'editor')) }],
    ['a role "viewer"', { members: [m(uuid(1), 'viewer')] }],
    ['an upper-case id', { members: [m(uuid(0xabc).toUpperCase(), 'owner')] }],
    ['members not a list', { members: {} }],
    ['a member null', { members: [null] }],
    ['no members', {}],
  ];
  for (const [name, answer] of cases) {
    a.tamper = (path, ans) => (path === '/v1/members' ? answer : ans);
    await failsUnchanged(a, () => a.ws.members(listId), 'Invalid member list', name);
  }
  a.tamper = null;
  // Five members are the most a list takes: a sixth join is refused by the server.
  for (let i = 0; i < 3; i++) {
    const { code: next } = await a.ws.invite(listId);
    const joiner = installation(service);
    await joiner.ws.init();
    await joiner.ws.join(next);
  }
  assert.equal((await a.ws.members(listId)).length, 5);
  const { code: sixth } = await a.ws.invite(listId);
  const late = installation(service);
  await late.ws.init();
  await assert.rejects(late.ws.join(sixth), { message: 'Invitation expired, already used, or pilot capacity reached.' });
});

// --- the server's side ---------------------------------------------------------------------

test('two devices edit the same list and agree; the server never holds a title, a note or a key', async () => {
  const service = new SharingService();
  const { a, listId, code } = await ownerWithInvite(service, 'Secret plans');
  const b = installation(service);
  await b.ws.init();
  await b.ws.join(code);
  await b.ws.sync(listId);
  const cake = await a.ws.editTask(listId, null, { title: 'Bake the cake', notes: 'hidden note' });
  const card = await b.ws.editTask(listId, null, { title: 'Write the card' });
  await b.ws.editTask(listId, null, { title: 'Gone soon' });
  await a.ws.sync(listId);
  await b.ws.sync(listId);
  await a.ws.sync(listId);
  await b.ws.editTask(listId, cake, { done: true });
  await a.ws.editTask(listId, card, { important: true });
  await a.ws.sync(listId);
  await b.ws.sync(listId);
  await a.ws.sync(listId);
  assert.deepEqual(view(a, listId).tasks, view(b, listId).tasks);
  assert.deepEqual(titles(a, listId), ['Bake the cake', 'Gone soon', 'Write the card']);
  assert.equal(view(a, listId).tasks[0].done, true);

  const stored = JSON.stringify(service.rows());
  const key = listOf(a, listId).key;
  for (const secret of ['Secret plans', 'Bake the cake', 'hidden note', 'Write the card', key, a.device.token,
    b.ws.doc.device.token, decodeInvitation(code).inviteToken]) {
    assert.ok(!stored.includes(secret), `the server does not hold ${secret}`);
  }
  assert.ok(service.rows().some((r) => r.table === 'events'), 'the rows were looked at');
});

test('the server answers 429 past the daily limit; the changes stay in the outbox', async () => {
  const service = new SharingService({ dailyEvents: 10 });
  const { a, listId } = await ownerWithOutbox(service, 15);
  await makeReady(a, listId);
  await failsUnchanged(a, () => a.ws.sync(listId), 'Daily pilot limit reached. Changes remain saved locally.');
  assert.equal(view(a, listId).pending, 15);
});
