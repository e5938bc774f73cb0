// The shared workspace engine against the fake sharing server in the same
// process: loading, the queue of operations, activation, lists, tasks and
// joins. After every failure the adopted document and the saved file must be
// as they were (sync, invitations and members: shared-workspace-sync.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { openEvent } from '../../ui/cloud-crypto.js';
import { decodeInvitation } from '../../ui/cloud-invite.js';
import { listRecord, empty } from '../../ui/shared-store.js';
import { SharingService } from '../fakes/sharing-server.mjs';
import {
  KEY, OTHER_KEY, uuid, DEVICE, UNAVAILABLE, installation, owner, failsUnchanged, paths, listOf, view,
  titles, storedDoc, filledList, ownerWithInvite,
} from '../support/shared-workspace.mjs';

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
