// The shared workspace engine against the fake sharing server in the same
// process: sync pages and every check of their answers, invitations,
// members, and what the server holds and refuses. After every failure the
// adopted document and the saved file must be as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { sealEvent } from '../../ui/cloud-crypto.js';
import { decodeInvitation } from '../../ui/cloud-invite.js';
import { SharingService } from '../fakes/sharing-server.mjs';
import {
  uuid, DEVICE, installation, makeReady, owner, failsUnchanged, paths, listOf, view, titles, storedDoc, filledList,
  ownerWithInvite,
} from '../support/shared-workspace.mjs';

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
