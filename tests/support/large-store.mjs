// A store of `tasks` tasks over 20 lists, shaped like years of real use: about
// 5.7 operations per task (titles edited again, ticks undone, notes, due
// dates, subtasks), 10,000 tasks giving about 57,000 operations and 14 MB.
// Written straight as data.json, in the store's own document form, so that a
// benchmark or test starts on it without making every edit through the app.
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// Deterministic content; only the ids are random.
export function storeOps(tasks = 10000) {
  const device = randomUUID();
  const other = randomUUID();
  const ops = [];
  let n = 0;
  const op = (kind, target, field, value, by = device) => {
    const id = randomUUID();
    ops.push({ id, device: by, n: ++n, kind, target, field, value });
  };
  const lists = [];
  for (let i = 0; i < 20; i += 1) {
    const id = randomUUID();
    lists.push(id);
    op('list', id, 'title', `List number ${i + 1}`);
  }
  const pad = (v) => String(v).padStart(2, '0');
  for (let i = 0; i < tasks; i += 1) {
    const id = randomUUID();
    const by = i % 3 === 0 ? other : device;
    op('task', id, 'title', `Task ${i} written a while ago`, by);
    op('task', id, 'list', i % 4 === 0 ? '' : lists[i % 20], by);
    op('task', id, 'done', i % 3 === 0, by);
    op('task', id, 'important', i % 9 === 0, by);
    if (i % 5 < 2) op('task', id, 'due', `20${25 + (i % 3)}-${pad(1 + (i % 12))}-${pad(1 + (i % 28))}`, by);
    if (i % 10 < 3) op('task', id, 'notes', `Notes on task ${i}: what to bring, whom to call, where it stands.`, by);
    if (i % 10 === 0) op('task', id, 'steps', ['first step', 'second step'], by);
    if (i % 10 === 5) op('task', id, 'myDay', '2025-03-14', by);
    if (i % 5 === 0) op('task', id, 'title', `Task ${i} with a title edited later on`, by);
    if (i % 10 === 1) op('task', id, 'done', i % 3 !== 0, by);
    if (i % 4 === 3) op('task', id, 'list', lists[(i + 7) % 20], by);
    if (i % 4 === 1) op('task', id, 'important', i % 8 === 1, by);
  }
  ops.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return { device, clock: n, ops };
}

// Writes <folder>/data.json; answers its size in bytes.
export function writeStore(folder, tasks = 10000) {
  const { device, clock, ops } = storeOps(tasks);
  const members = ops.map((o) => `${JSON.stringify(o.id)}:${JSON.stringify(o)}`);
  const text = `{"version":1,"device":${JSON.stringify(device)},"clock":${clock},"ops":{${members.join(',')}}}`;
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'data.json'), text);
  return { bytes: Buffer.byteLength(text), ops: ops.length };
}
