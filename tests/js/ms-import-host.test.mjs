// The Microsoft import through the test host against the fake identity
// platform and Graph: preview, commit, repeated imports, restored lists and
// tasks, failures and the one-import-at-a-time rule.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { stopAll } from '../support/host.mjs';
import {
  closeImportHost, opensSoFar, playBrowser, previewWithSignIn, removeTestRoot, startImportHost,
} from '../support/microsoft-import.mjs';

after(async () => {
  await stopAll();
  removeTestRoot();
});

const PREVIEW_KEYS = ['completed', 'deleted', 'deletedTasks', 'id', 'newTasks', 'title', 'titles', 'total'];
const RESULT_KEYS = ['newLists', 'newTasks', 'reattached', 'skipped', 'state'];

const LISTS = [
  { displayName: 'Groceries', tasks: [
    { title: 'Milk', importance: 'high', dueDateTime: { dateTime: '2024-05-17T00:00:00.0000000', timeZone: 'UTC' },
      checklistItems: [{ displayName: '2 l', isChecked: true }, { displayName: 'organic' }] },
    { title: 'Eggs', status: 'completed' },
    { title: 'Bread' },
  ] },
  { displayName: 'Work', tasks: [{ title: 'Report', body: { content: 'Quarterly', contentType: 'text' } }] },
];

async function ok(host, cmd, args) {
  const answer = await host.call(cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${answer.error}`);
  return answer.value;
}

async function refused(host, cmd, args) {
  const answer = await host.call(cmd, args);
  assert.equal(answer.ok, false, `${cmd} was expected to fail`);
  return answer.error;
}

async function preview(host, ms) {
  const answer = await previewWithSignIn(host, ms);
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

const byTitle = (items, title) => items.find((i) => i.title === title);
const opsOf = (dataDir) => Object.values(JSON.parse(fs.readFileSync(path.join(dataDir, 'data.json'), 'utf8')).ops);

test('an import writes the chosen lists in the preview\'s order; a second one converges', async () => {
  const ctx = await startImportHost();
  const { host, ms, dataDir } = ctx;
  ms.setLists(LISTS);
  const previews = await preview(host, ms);
  assert.equal(previews.length, 2);
  for (const p of previews) assert.deepEqual(Object.keys(p), PREVIEW_KEYS);
  const [groceries, work] = previews;
  assert.deepEqual({ ...groceries, id: undefined }, {
    completed: 1, deleted: false, deletedTasks: 0, id: undefined, newTasks: 3, title: 'Groceries',
    titles: ['Milk', 'Eggs', 'Bread'], total: 3,
  });
  assert.match(groceries.id, /^ms-list-[0-9a-f]{64}$/);
  // The window is focused once the preview is ready, before it answers.
  assert.equal(host.events.at(-1).event, 'focus');

  // Selected in the other order: written in the preview's.
  const result = await ok(host, 'microsoft_commit', { selected: [work.id, groceries.id, work.id], restoreDeletedTasks: false });
  assert.deepEqual(Object.keys(result), RESULT_KEYS);
  assert.deepEqual({ ...result, state: undefined }, { newLists: 2, newTasks: 4, reattached: 0, skipped: 0, state: undefined });
  assert.deepEqual(result.state, await ok(host, 'get_state'));
  const ops = opsOf(dataDir);
  const listOp = (id) => ops.find((o) => o.kind === 'list' && o.target === id).n;
  assert.ok(listOp(groceries.id) < listOp(work.id));
  assert.equal(ops.length, 2 + 4 * 7);
  const milk = byTitle(result.state.tasks, 'Milk');
  assert.deepEqual(Object.keys(milk), ['done', 'due', 'id', 'important', 'list', 'notes', 'steps', 'title']);
  assert.equal(milk.list, groceries.id);

  assert.equal(await refused(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: false }),
    'Preview expired. Start a new import.');

  // The second import finds everything: nothing new, every task skipped, the file written anew.
  const again = await preview(host, ms);
  assert.deepEqual(again.map((p) => [p.newTasks, p.deletedTasks, p.deleted]), [[0, 0, false], [0, 0, false]]);
  const inode = fs.statSync(path.join(dataDir, 'data.json')).ino;
  const second = await ok(host, 'microsoft_commit', { selected: [groceries.id, work.id], restoreDeletedTasks: true });
  assert.deepEqual({ ...second, state: undefined }, { newLists: 0, newTasks: 0, reattached: 0, skipped: 4, state: undefined });
  assert.equal(opsOf(dataDir).length, ops.length);
  assert.notEqual(fs.statSync(path.join(dataDir, 'data.json')).ino, inode);
  assert.deepEqual(second.state, result.state);
  await closeImportHost(ctx);
});

test('a list deleted locally comes back under -r1 and -r2 with its tasks; deleted tasks only when asked', async () => {
  const ctx = await startImportHost();
  const { host, ms } = ctx;
  ms.setLists(LISTS.slice(0, 1));
  const [groceries] = await preview(host, ms);
  const first = await ok(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: false });
  const eggs = byTitle(first.state.tasks, 'Eggs');
  await ok(host, 'edit_item', { kind: 'list', id: groceries.id, patch: { deleted: true } });
  await ok(host, 'edit_item', { kind: 'task', id: eggs.id, patch: { deleted: true } });

  let [p] = await preview(host, ms);
  assert.deepEqual([p.deleted, p.newTasks, p.deletedTasks], [true, 0, 1]);
  let result = await ok(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: false });
  assert.deepEqual([result.newLists, result.newTasks, result.reattached, result.skipped], [1, 0, 2, 1]);
  const r1 = `${groceries.id}-r1`;
  assert.deepEqual(result.state.lists.map((l) => [l.id, l.title]), [[r1, 'Groceries']]);
  assert.deepEqual(result.state.tasks.map((t) => [t.title, t.list]).sort(), [['Bread', r1], ['Milk', r1]]);

  // Deleted again, and renamed in Microsoft meanwhile; the deleted task comes back when asked.
  await ok(host, 'edit_item', { kind: 'list', id: r1, patch: { deleted: true } });
  ms.lists[0].displayName = 'Food';
  [p] = await preview(host, ms);
  assert.deepEqual([p.deleted, p.deletedTasks], [true, 1]);
  result = await ok(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: true });
  assert.deepEqual([result.newLists, result.newTasks, result.reattached, result.skipped], [1, 1, 2, 0]);
  const r2 = `${groceries.id}-r2`;
  assert.deepEqual(result.state.lists.map((l) => [l.id, l.title]), [[r2, 'Food']]);
  const restored = byTitle(result.state.tasks, 'Eggs');
  assert.equal(restored.id, `${eggs.id}-r1`);
  assert.equal(restored.list, r2);
  assert.equal(byTitle(result.state.tasks, 'Milk').list, r2);
  await closeImportHost(ctx);
});

test('tasks moved elsewhere stay; only the list\'s own tombstoned revisions move back', async () => {
  const ctx = await startImportHost();
  const { host, ms } = ctx;
  ms.setLists([{ displayName: 'Groceries', tasks: ['Moved', 'Dash r', 'Digit letter', 'Tasks view', 'Stays'].map((title) => ({ title })) }]);
  const [groceries] = await preview(host, ms);
  const { state } = await ok(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: false });
  const id = (title) => byTitle(state.tasks, title).id;
  await ok(host, 'edit_item', { kind: 'list', id: 'mine', patch: { title: 'Mine' } });
  const moves = { Moved: 'mine', 'Dash r': `${groceries.id}-r`, 'Digit letter': `${groceries.id}-r1a`, 'Tasks view': '' };
  for (const [title, list] of Object.entries(moves)) {
    await ok(host, 'edit_item', { kind: 'task', id: id(title), patch: { list } });
    if (list && list !== 'mine') await ok(host, 'edit_item', { kind: 'list', id: list, patch: { deleted: true } });
  }
  await ok(host, 'edit_item', { kind: 'list', id: groceries.id, patch: { deleted: true } });

  await preview(host, ms);
  const result = await ok(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: false });
  assert.deepEqual([result.newLists, result.newTasks, result.reattached, result.skipped], [1, 0, 1, 4]);
  const lists = Object.fromEntries(result.state.tasks.map((t) => [t.title, t.list]));
  assert.deepEqual(lists, { ...moves, Stays: `${groceries.id}-r1` });
  await closeImportHost(ctx);
});

test('a failed save keeps the preview, memory and state; the retry succeeds', async () => {
  const ctx = await startImportHost();
  const { host, ms, dataDir } = ctx;
  ms.setLists(LISTS);
  const [groceries] = await preview(host, ms);
  const before = await ok(host, 'get_state');
  const file = path.join(dataDir, 'data.json');
  const bytes = fs.readFileSync(file);
  fs.rmSync(file);
  fs.mkdirSync(file);  // the save cannot replace a folder
  assert.match(await refused(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: false }),
    /^Is a directory \(os error 21\)$/);
  assert.deepEqual(await ok(host, 'get_state'), before);
  fs.rmdirSync(file);
  fs.writeFileSync(file, bytes);
  const result = await ok(host, 'microsoft_commit', { selected: [groceries.id], restoreDeletedTasks: false });
  assert.equal(result.newTasks, 3);
  assert.equal(opsOf(dataDir).length, 1 + 3 * 7);
  await closeImportHost(ctx);
});

test('one import at a time; a cancel while signing in ends the preview; the flag then refuses a commit', async () => {
  const ctx = await startImportHost();
  const { host, ms } = ctx;
  ms.setLists([]);
  const nth = opensSoFar(host) + 1;
  const running = host.start('microsoft_preview');
  await host.event('open', nth);  // waiting for the browser
  assert.equal(await refused(host, 'microsoft_preview'), 'An import is already running.');
  assert.equal(await refused(host, 'microsoft_commit', { selected: ['x'], restoreDeletedTasks: false }),
    'An import is already running.');
  assert.equal(await ok(host, 'microsoft_cancel'), null);
  assert.deepEqual(await host.answer(running), { id: running, ok: false, error: 'Import cancelled.' });
  assert.equal(await refused(host, 'microsoft_commit', { selected: ['x'], restoreDeletedTasks: false }), 'Import cancelled.');

  // A new preview clears the flag; no lists: an empty answer and an empty selection refused.
  assert.deepEqual(await preview(host, ms), []);
  assert.equal(await refused(host, 'microsoft_commit', { selected: [], restoreDeletedTasks: false }),
    'Select at least one valid list.');
  // A cancel after the preview drops it.
  await ok(host, 'microsoft_cancel');
  await preview(host, ms);
  await ok(host, 'microsoft_cancel');
  assert.equal(await refused(host, 'microsoft_commit', { selected: [], restoreDeletedTasks: false }), 'Import cancelled.');
  await closeImportHost(ctx);
});

test('a declined sign-in answers its message and keeps nothing', async () => {
  const ctx = await startImportHost();
  const { host, ms } = ctx;
  ms.setLists(LISTS);
  const nth = opensSoFar(host) + 1;
  const id = host.start('microsoft_preview');
  await playBrowser(host, ms, nth, { error: 'access_denied' });
  const answer = await host.answer(id);
  assert.equal(answer.ok, false);
  assert.equal(answer.error, 'Microsoft sign-in was declined or blocked by account policy.');
  assert.equal(await refused(host, 'microsoft_commit', { selected: ['x'], restoreDeletedTasks: false }),
    'Preview expired. Start a new import.');
  await closeImportHost(ctx);
});
