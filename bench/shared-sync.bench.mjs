// A device receiving a shared list of 4000 events, and the projection of it.
//
//   MS sync_4000_events   a joined device's syncs (pages of 50, 5 pages a sync)
//                         until the whole list is in, through the engine in
//                         Node with the fake server in the same process and an
//                         in-memory workspace file: opening every envelope,
//                         the event test, a deep copy, a full validation and a
//                         save of the whole document at every page
//   RATIO project_4000    projecting that list into its tasks, against one
//                         JSON.parse of the same events (median of 21 runs each)
import { performance } from 'node:perf_hooks';

import { newListKey, sealEvent } from '../ui/cloud-crypto.js';
import { SharedWorkspace, project } from '../ui/shared-store.js';
import { SharingService, directRequest } from '../tests/fakes/sharing-server.mjs';
import { memoryDisk } from '../tests/fakes/workspace-file.mjs';

const EVENTS = 4000;
const TASKS = 800;

// The owner's side, written straight to the server: a list of EVENTS events
// (its title, TASKS new tasks, then edits of them) sent in batches of 20.
async function ownerList(service) {
  const owner = service.issueDevice();
  const listId = crypto.randomUUID();
  const key = newListKey();
  service.handle('POST', '/v1/lists', owner.token, { listId });
  const taskIds = Array.from({ length: TASKS }, () => crypto.randomUUID());
  const patchOf = (n) => {
    if (n === 1) return ['list', listId, { title: 'Benchmark list' }];
    const i = n - 2;
    if (i < TASKS) {
      return ['task', taskIds[i], { title: `Task ${String(i).padStart(4, '0')} to do`, done: false, important: i % 7 === 0, notes: 'some notes', due: '', steps: ['one', 'two'] }];
    }
    const target = taskIds[i % TASKS];
    const edits = [{ done: true }, { title: `Renamed ${i}` }, { important: false }, { notes: `edit ${i}` }, { steps: ['a', 'b', 'c'] }];
    return ['task', target, edits[i % edits.length]];
  };
  let batch = [];
  let cursor = 0;
  const flush = () => {
    const { body } = service.handle('POST', '/v1/sync', owner.token, { listId, after: cursor, events: batch });
    cursor = body.next;
    batch = [];
  };
  for (let n = 1; n <= EVENTS; n++) {
    const [kind, target, patch] = patchOf(n);
    const event = { v: 1, listId, id: crypto.randomUUID(), actor: owner.id, n, kind, target, patch };
    batch.push({ id: event.id, envelope: await sealEvent(key, listId, event.id, event) });
    if (batch.length === 20) flush();
  }
  if (batch.length) flush();
  const { body } = service.handle('POST', '/v1/invite', owner.token, { listId });
  return { listId, code: `QB1.${listId}.${body.inviteToken}.${key}` };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const service = new SharingService();
const { listId, code } = await ownerList(service);
const disk = memoryDisk();
const ws = new SharedWorkspace({ load: disk.load, save: disk.save, request: directRequest(service).request });
await ws.init();
await ws.join(code);

const start = performance.now();
for (;;) {
  if ((await ws.sync(listId)).complete) break;
}
const elapsed = performance.now() - start;
const list = ws.doc.lists[0];
if (list.events.length !== EVENTS) throw new Error(`received ${list.events.length} events`);
if (project(list).tasks.length !== TASKS) throw new Error('the projection lost tasks');
console.log(`MS sync_4000_events ${elapsed.toFixed(1)}`);

const text = JSON.stringify(list.events);
const parse = [];
const fold = [];
for (let i = 0; i < 21; i++) {
  let t = performance.now();
  JSON.parse(text);
  parse.push(performance.now() - t);
  t = performance.now();
  project(list);
  fold.push(performance.now() - t);
}
console.log(`RATIO project_4000 ${(median(fold) / median(parse)).toFixed(2)}`);
