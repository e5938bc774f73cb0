// export_backup and import_backup through the real test host: the dispatcher
// starts them as tasks, the scripted dialogs answer, and the answers come
// back over the line protocol exactly as the page receives them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host } from '../support/host.mjs';

// A host on a fresh folder; `body` gets it and the scratch folder.
async function withHost(body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-backup-host-'));
  const host = await Host.start(path.join(dir, 'app'));
  try {
    await body(host, dir, path.join(dir, 'app', 'data.json'));
  } finally {
    await host.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const op = (id, n, target, field, value, device = '5a1e3c8e-0000-4000-8000-00000000d0d0') =>
  ({ id, device, n, kind: 'task', target, field, value });
const backupOf = (ops, version = 1) => JSON.stringify({ version, ops });

test('cancelled dialogs: export answers false, import the current state', async () => {
  await withHost(async (host, dir) => {
    await host.ok('edit_item', { kind: 'task', patch: { title: 'Kept' } });
    const state = await host.ok('get_state');
    assert.equal(await host.ok('export_backup'), false); // no queued answer: cancelled
    host.dialog(null);
    assert.deepEqual(await host.ok('import_backup'), state);
    assert.deepEqual(fs.readdirSync(dir), ['app']);
  });
});

test('an empty log exports as an empty sequence', async () => {
  await withHost(async (host, dir) => {
    const file = path.join(dir, 'empty.json');
    host.dialog(file);
    assert.equal(await host.ok('export_backup'), true);
    assert.equal(fs.readFileSync(file, 'utf8'), '{"version":1,"ops":[]}');
  });
});

test('export then import changes nothing, and the backup restores into another store', async () => {
  await withHost(async (host, dir, store) => {
    const created = await host.ok('edit_item', { kind: 'task', patch: { title: 'First', done: false } });
    const id = created.tasks[0].id;
    await host.ok('edit_item', { kind: 'task', id, patch: { title: 'First, renamed', steps: ['a', 'b'] } });
    await host.ok('edit_item', { kind: 'list', patch: { title: 'Groceries' } });
    const before = await host.ok('get_state');
    const storeBytes = fs.readFileSync(store);

    const file = path.join(dir, 'backup.json');
    host.dialog(file);
    assert.equal(await host.ok('export_backup'), true);
    const backup = JSON.parse(fs.readFileSync(file, 'utf8'));
    const log = JSON.parse(storeBytes).ops;
    assert.deepEqual(backup, { version: 1, ops: Object.keys(log).sort().map((k) => log[k]) });

    host.dialog(file);
    assert.deepEqual(await host.ok('import_backup'), before);
    assert.deepEqual(fs.readFileSync(store), storeBytes);

    await withHost(async (other) => {
      other.dialog(file);
      const restored = await other.ok('import_backup');
      assert.deepEqual({ ...restored, path: null }, { ...before, path: null });
    });
  });
});

test('the store file is refused as the export target, also through a link', async () => {
  await withHost(async (host, dir, store) => {
    await host.ok('edit_item', { kind: 'task', patch: { title: 'Precious' } });
    const storeBytes = fs.readFileSync(store);
    fs.symlinkSync(store, path.join(dir, 'link.json'));
    fs.symlinkSync(path.dirname(store), path.join(dir, 'folder-link'));
    for (const chosen of [store, `${path.dirname(store)}/./data.json`, `${path.dirname(store)}//data.json`,
      path.join(dir, 'link.json'), path.join(dir, 'folder-link', 'data.json')]) {
      host.dialog(chosen);
      assert.equal(await host.refused('export_backup'), 'Choose a different file for your backup.', chosen);
    }
    assert.deepEqual(fs.readFileSync(store), storeBytes);
    assert.ok(fs.lstatSync(path.join(dir, 'link.json')).isSymbolicLink());
  });
});

test('a failed export leaves the existing target intact', async () => {
  await withHost(async (host, dir) => {
    const target = path.join(dir, 'taken.json');
    fs.mkdirSync(target);
    fs.writeFileSync(path.join(target, 'inside'), 'kept');
    host.dialog(target);
    assert.equal(await host.refused('export_backup'), 'Is a directory (os error 21)');
    assert.equal(fs.readFileSync(path.join(target, 'inside'), 'utf8'), 'kept');
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith('.tmp')), []);
  });
});

test('imports that are refused leave the store as it was', async () => {
  await withHost(async (host, dir, store) => {
    const created = await host.ok('edit_item', { kind: 'task', patch: { title: 'Mine' } });
    const taskId = created.tasks[0].id;
    const log = JSON.parse(fs.readFileSync(store)).ops;
    const [existingId] = Object.keys(log);
    const other = 'aaaaaaaa-0000-4000-8000-000000000001';
    const files = {
      'version2.json': [backupOf([], 2), 'Invalid Kelvory backup.'],
      'n0.json': [backupOf([op(other, 5, taskId, 'title', 'x'), op('bad', 0, taskId, 'title', 'y')]),
        'Invalid Kelvory backup.'],
      'against-log.json': [backupOf([op(other, 5, taskId, 'title', 'x'),
        { ...log[existingId], value: 'Theirs' }]), 'Conflicting operation in backup.'],
      'inside.json': [backupOf([op(other, 5, taskId, 'title', 'x'), op(other, 5, taskId, 'title', 'y')]),
        'Conflicting operation in backup.'],
      'text-version.json': [JSON.stringify({ version: '1', ops: [] }), /^Invalid backup: .* at line 1 column \d+$/],
      'trailing.json': [`${backupOf([])}x`, /^Invalid backup: .* at line 1 column \d+$/],
      'missing.json': [null, 'No such file or directory (os error 2)'],
    };
    const before = await host.ok('get_state');
    const storeBytes = fs.readFileSync(store);
    for (const [name, [text, expected]] of Object.entries(files)) {
      if (text !== null) fs.writeFileSync(path.join(dir, name), text);
      host.dialog(path.join(dir, name));
      const error = await host.refused('import_backup');
      if (expected instanceof RegExp) assert.match(error, expected, name);
      else assert.equal(error, expected, name);
    }
    host.dialog(store);
    assert.match(await host.refused('import_backup'), /^Invalid backup: .*a sequence.* at line/);

    assert.deepEqual(await host.ok('get_state'), before);
    assert.deepEqual(fs.readFileSync(store), storeBytes);
  });
});

test('the 50 MiB limit: exactly 52,428,800 bytes is read, one more is refused', async () => {
  await withHost(async (host, dir) => {
    const target = 'bbbbbbbb-0000-4000-8000-000000000002';
    const text = backupOf([op('cccccccc-0000-4000-8000-000000000003', 3, target, 'title', 'At the limit')]);
    const limit = path.join(dir, 'limit.json');
    fs.writeFileSync(limit, text.padEnd(52428800, ' '));
    host.dialog(limit);
    const state = await host.ok('import_backup');
    assert.deepEqual(state.tasks.map((t) => t.title), ['At the limit']);

    const over = path.join(dir, 'over.json');
    fs.writeFileSync(over, '');
    fs.truncateSync(over, 52428801);
    host.dialog(over);
    assert.equal(await host.refused('import_backup'), 'Backup is larger than 50 MB.');
  });
});

test('a merged clock makes the next local edit win', async () => {
  await withHost(async (host, dir) => {
    const created = await host.ok('edit_item', { kind: 'task', patch: { title: 'Local' } });
    const id = created.tasks[0].id;
    const file = path.join(dir, 'later.json');
    fs.writeFileSync(file, backupOf([op('dddddddd-0000-4000-8000-000000000004', 1000, id, 'title', 'Imported')]));
    host.dialog(file);
    const imported = await host.ok('import_backup');
    assert.equal(imported.tasks.find((t) => t.id === id).title, 'Imported');

    const edited = await host.ok('edit_item', { kind: 'task', id, patch: { title: 'Edited after' } });
    assert.equal(edited.tasks.find((t) => t.id === id).title, 'Edited after');
  });
});
