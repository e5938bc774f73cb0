// The shared workspace engine over the real relay: each engine's requests go
// through its own test host's shared_request, over HTTPS (a test root made
// for this run), to the fake sharing server. What matters here is what only
// the network shows: the requests as they arrive, the relay's messages for
// the server's refusals, and full pages of the largest envelopes fitting the
// relay's size limits.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { SharedWorkspace } from '../../ui/shared-store.js';
import { SharingService, startSharingServer } from '../fakes/sharing-server.mjs';
import { memoryDisk } from '../fakes/workspace-file.mjs';
import { Host } from '../support/host.mjs';
import { makeTestRoot } from '../support/tls.mjs';

const OCTET = 13;
const UNAVAILABLE = 'Online sharing unavailable. Local edits are preserved.';

let root;
let dir;
const hosts = [];

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-share-relay-'));
  root = makeTestRoot();
});

after(async () => {
  await Promise.all(hosts.map((h) => h.close()));
  root?.remove();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function sharingServer(t, service = new SharingService(), options) {
  const server = await startSharingServer(root, OCTET, service, options);
  t.after(() => server.close());
  return server;
}

// One installation: a test host pointed at `server`, an in-memory workspace
// file, and an engine whose requests go through the host's relay.
async function installation(server) {
  const host = await Host.start(fs.mkdtempSync(path.join(dir, 'app-')), {
    config: { sharing_base: server.origin, tls_roots: root.rootPem },
    timeoutMs: 40000,
  });
  hosts.push(host);
  const disk = memoryDisk();
  const ws = new SharedWorkspace({
    load: disk.load,
    save: disk.save,
    request: async (requestPath, token, body) => {
      const answer = await host.call('shared_request', { path: requestPath, token, body });
      if (!answer.ok) throw answer.error;
      return answer.value;
    },
  });
  await ws.init();
  return { host, disk, ws };
}

const tasksOf = (inst, id) => inst.ws.view().lists.find((l) => l.id === id).tasks;

test('two engines share a list through the relay; the server sees bearer tokens, methods and sorted compact bodies', async (t) => {
  const service = new SharingService();
  const server = await sharingServer(t, service);
  const a = await installation(server);
  const device = service.issueDevice();
  await a.ws.activate(device.code);
  const activation = server.requests.at(-1);
  assert.deepEqual([activation.method, activation.path, activation.body], ['GET', '/v1/lists', '']);
  assert.equal(activation.headers.authorization, `Bearer ${device.token}`);
  assert.equal(activation.headers['content-type'], undefined);

  const listId = await a.ws.createList('Flat', [{ title: 'Rent', due: '2027-01-01' }, { title: 'Plants', done: true }]);
  const { code } = await a.ws.invite(listId);
  const [creation, firstSync] = server.requests.slice(1, 3);
  assert.deepEqual([creation.method, creation.path, creation.body], ['POST', '/v1/lists', JSON.stringify({ listId })]);
  assert.equal(creation.headers['content-type'], 'application/json');
  const sent = JSON.parse(firstSync.body);
  assert.deepEqual(Object.keys(sent), ['after', 'events', 'listId'], 'keys in byte order');
  assert.deepEqual(Object.keys(sent.events[0]), ['envelope', 'id']);
  assert.equal(firstSync.body, JSON.stringify(sent), 'compact');

  const b = await installation(server);
  await b.ws.join(code);
  const registration = server.requests.at(-1);
  assert.equal(registration.path, '/v1/register-invite');
  assert.equal(registration.headers.authorization, undefined, 'registration carries no token');
  await b.ws.sync(listId);
  const plants = tasksOf(b, listId).find((task) => task.title === 'Plants');
  await b.ws.editTask(listId, plants.id, { done: false, notes: 'water on Fridays' });
  await b.ws.editTask(listId, null, { title: 'Bins', done: false, important: false });
  await b.ws.sync(listId);
  await a.ws.sync(listId);
  assert.deepEqual(tasksOf(a, listId), tasksOf(b, listId));
  assert.deepEqual(tasksOf(a, listId).map((task) => [task.title, task.done]), [['Bins', false], ['Plants', false], ['Rent', false]]);
  const joined = server.requests.filter((r) => r.path === '/v1/sync' && r.headers.authorization === `Bearer ${b.ws.doc.device.token}`);
  assert.ok(joined.length >= 2, 'the joined device syncs with its own page-made token');

  const stored = JSON.stringify(service.rows());
  for (const secret of ['Flat', 'Rent', 'Plants', 'water on Fridays', a.ws.doc.lists[0].key]) {
    assert.ok(!stored.includes(secret), `the server does not hold ${secret}`);
  }
});

test('the server\'s refusals reach the engine as the relay\'s messages, and nothing is changed', async (t) => {
  const service = new SharingService({ dailyEvents: 3 });
  let status = null; // when set, the server answers every request with it
  const server = await sharingServer(t, service, {
    intercept: () => (status === null ? undefined : { status, body: { error: 'scripted' } }),
  });
  const a = await installation(server);
  await assert.rejects(a.ws.activate(`KVD1.${'0'.repeat(8)}-0000-4000-8000-${'0'.repeat(12)}.${'ab'.repeat(32)}`),
    { message: 'Device access denied.' });
  assert.equal(a.disk.text, null);
  await a.ws.activate(service.issueDevice().code);
  const listId = await a.ws.createList('Limits', [{ title: 'one' }, { title: 'two' }, { title: 'three' }, { title: 'four' }]);

  await assert.rejects(a.ws.sync(listId), { message: 'Daily pilot limit reached. Changes remain saved locally.' });
  const file = a.disk.text;
  const cases = [
    [403, 'List access denied or sharing paused.'],
    [409, 'Invitation expired, already used, or pilot capacity reached.'],
    [500, UNAVAILABLE],
    [302, UNAVAILABLE],
  ];
  for (const [code, message] of cases) {
    status = code;
    await assert.rejects(a.ws.sync(listId), { message }, String(code));
    assert.equal(a.disk.text, file, `${code}: nothing saved`);
  }
  status = null;
  assert.equal(a.ws.view().lists[0].pending, 5);

  // The server gone: the same message, the outbox kept for the next sync.
  await server.close();
  await assert.rejects(a.ws.sync(listId), { message: UNAVAILABLE });
  assert.equal(a.ws.view().lists[0].pending, 5);
});

test('twenty of the largest envelopes fit one request, and fifty of them one answer', async (t) => {
  const service = new SharingService();
  const server = await sharingServer(t, service);
  const a = await installation(server);
  await a.ws.activate(service.issueDevice().code);
  const listId = await a.ws.createList('Big');
  await a.ws.sync(listId);
  // Each of these seals to nearly the 4096-character limit.
  const notes = 'n'.repeat(1500);
  const steps = Array.from({ length: 8 }, () => 's'.repeat(150));
  for (let i = 0; i < 60; i++) await a.ws.editTask(listId, null, { title: `${i}`.padStart(3, '0'), notes, steps });
  const envelope = a.ws.doc.lists[0].outbox[0].envelope;
  assert.ok(envelope.length > 4000, `an envelope of ${envelope.length} characters`);
  assert.deepEqual(await a.ws.sync(listId), { complete: true });
  const sizes = server.requests.filter((r) => r.path === '/v1/sync').map((r) => Buffer.byteLength(r.body));
  assert.ok(Math.max(...sizes) > 80000 && Math.max(...sizes) <= 96000, `requests of ${sizes} bytes`);

  const { code } = await a.ws.invite(listId);
  const b = await installation(server);
  await b.ws.join(code);
  assert.deepEqual(await b.ws.sync(listId), { complete: true });
  assert.equal(tasksOf(b, listId).length, 60);
  assert.deepEqual(tasksOf(b, listId), tasksOf(a, listId));
});
