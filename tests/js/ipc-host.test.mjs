// kelvory-ipc-host through the real binary: start-up and its failure, the
// line protocol, the scripted dialogs and opener, restarts over the same
// data folder, and the end of input with calls still in flight.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host, runHost as runToEnd } from '../support/host.mjs';

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-host-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function withHost(t, dataDir, args) {
  const host = Host.spawn(dataDir, { args });
  t.after(() => host.kill());
  return host;
}

test('ready comes first, then get_state answers the state of a fresh data folder', async (t) => {
  const dir = scratch(t);
  const host = withHost(t, path.join(dir, 'new', 'folder'));
  await host.ready();
  assert.deepEqual(host.lines[0], { ready: true });
  const answer = await host.call('get_state', {});
  assert.deepEqual(answer, {
    id: 1, ok: true,
    value: { lists: [], path: path.join(dir, 'new', 'folder', 'data.json'), status: 'Local only · saved', tasks: [] },
  });
  const stored = JSON.parse(fs.readFileSync(path.join(dir, 'new', 'folder', 'data.json'), 'utf8'));
  assert.equal(stored.version, 1);
  assert.deepEqual(stored.ops, {});
  assert.deepEqual(await host.close(), { code: 0, signal: null });
});

test('an edit survives a restart over the same data folder', async (t) => {
  const dir = scratch(t);
  const first = withHost(t, dir);
  await first.ready();
  const created = await first.call('edit_item', { kind: 'task', id: null, patch: { title: 'Buy milk', important: true } });
  assert.equal(created.ok, true, created.error);
  const [task] = created.value.tasks;
  assert.equal(task.title, 'Buy milk');
  assert.equal((await first.close()).code, 0);

  const second = withHost(t, dir);
  await second.ready();
  const state = await second.call('get_state');
  assert.deepEqual(state.value.tasks, [task]);
  assert.equal((await second.close()).code, 0);
});

test('a data.json that cannot be loaded gives the start-up error line, exit 0 and an untouched file', async (t) => {
  const cases = [
    { name: 'not JSON', bytes: '{"version":1,', error: /^Kelvory startup error: .+ at line 1 column 14\n$/ },
    {
      name: 'fails validation',
      bytes: '{"version":2,"device":"d","clock":0,"ops":{}}',
      error: /^Kelvory startup error: Invalid local database\. Existing file was preserved\.\n$/,
    },
  ];
  for (const c of cases) {
    const dir = scratch(t);
    const file = path.join(dir, 'data.json');
    fs.writeFileSync(file, c.bytes);
    const before = fs.statSync(file).mtimeMs;
    const result = await runToEnd(['--data-dir', dir]);
    assert.equal(result.code, 0, c.name);
    assert.equal(result.stdout, '', c.name);
    assert.match(result.stderr, c.error, c.name);
    assert.equal(fs.readFileSync(file, 'utf8'), c.bytes, c.name);
    assert.equal(fs.statSync(file).mtimeMs, before, c.name);
    assert.deepEqual(fs.readdirSync(dir), ['data.json'], c.name);
  }

  // A data.json that is a folder cannot be read: the system's text.
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'data.json'));
  const result = await runToEnd(['--data-dir', dir]);
  assert.equal(result.code, 0);
  assert.match(result.stderr, /^Kelvory startup error: .*\(os error \d+\)\n$/);
});

test('the command line is checked before anything starts', async (t) => {
  const dir = scratch(t);
  const cases = [
    [],
    ['--data-dir'],
    ['--data-dir', dir, '--config', 'no_such_value=1'],
    ['--data-dir', dir, '--config', 'support_url'],
    ['--data-dir', dir, '--verbose'],
  ];
  for (const args of cases) {
    const result = await runToEnd(args);
    assert.equal(result.code, 2, args.join(' '));
    assert.equal(result.stdout, '', args.join(' '));
    assert.match(result.stderr, /^kelvory-ipc-host: .+\nusage: /, args.join(' '));
  }
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('dialog controls answer the next file dialogs in order; none queued cancels', async (t) => {
  const dir = scratch(t);
  const backup = path.join(dir, 'backup.json');
  const host = withHost(t, path.join(dir, 'app'));
  await host.ready();
  await host.call('edit_item', { kind: 'list', patch: { title: 'Home' } });

  host.send({ control: 'dialog', answer: backup });
  host.send({ control: 'dialog', answer: null });
  assert.deepEqual(await host.call('export_backup'), { id: 2, ok: true, value: true });
  assert.deepEqual(await host.call('export_backup'), { id: 3, ok: true, value: false });
  assert.deepEqual(await host.call('export_backup'), { id: 4, ok: true, value: false });
  const written = JSON.parse(fs.readFileSync(backup, 'utf8'));
  assert.equal(written.version, 1);
  assert.equal(written.ops.length, 1);

  host.send({ control: 'dialog', answer: backup });
  const imported = await host.call('import_backup');
  assert.equal(imported.ok, true, imported.error);
  assert.deepEqual(imported.value.lists.map((l) => l.title), ['Home']);

  host.send({ control: 'dialog', answer: path.join(dir, 'missing.json') });
  const failed = await host.call('import_backup');
  assert.equal(failed.ok, false);
  assert.match(failed.error, /\(os error 2\)$/);
  assert.equal((await host.close()).code, 0);
});

test('the opener reports the address instead of opening it, and can be made to fail once', async (t) => {
  const dir = scratch(t);
  const url = 'https://pay.example.test/kelvory?a=1&b=2';
  const host = withHost(t, dir, ['--config', `support_url=${url}`]);
  await host.ready();
  const first = await host.call('open_support');
  assert.deepEqual(first, { id: 1, ok: true, value: null });
  const events = host.lines.filter((l) => l.event);
  assert.deepEqual(events, [{ event: 'open', url }]);
  assert.ok(host.lines.indexOf(events[0]) < host.lines.indexOf(first), 'the open happens before the answer');

  host.send({ control: 'opener-fails' });
  assert.deepEqual(await host.call('open_support'), {
    id: 2, ok: false, error: `Could not open Revolut. Visit ${url} in your browser.`,
  });
  assert.deepEqual(await host.call('open_support'), { id: 3, ok: true, value: null });
  assert.equal(host.lines.filter((l) => l.event).length, 2);
  assert.equal((await host.close()).code, 0);
});

test('lines that are no request get an error answer and the host goes on', async (t) => {
  const host = withHost(t, scratch(t));
  await host.ready();
  host.child.stdin.write('this is not json\n');
  host.child.stdin.write('\n');
  host.child.stdin.write('[1,2]\n');
  host.send({ id: 'x', args: {} });
  host.send({ id: 'y', cmd: 5 });
  host.send({ id: 'z', control: 'launch' });
  host.send({ id: 'w', control: 'dialog' });
  host.send({ id: 'u', cmd: 'get_state ', args: {} });
  host.send({ id: 'v', cmd: 'edit_item', args: { kind: 'task', id: 5, patch: {} } });
  const state = await host.call('get_state');  // no "args": served like {}
  assert.equal(state.ok, true);

  const errors = host.lines.filter((l) => l.ok === false);
  assert.deepEqual(errors.map((l) => l.id), [null, null, 'x', 'y', 'z', 'w', 'u', 'v']);
  assert.match(errors[0].error, /^Bad request line: /);
  assert.equal(errors[6].error, 'command `get_state ` not found');
  assert.equal(errors[7].error, 'invalid args `id` for command `edit_item`: invalid type: integer `5`, expected a string or null');
  assert.equal((await host.close()).code, 0);
});

test('at the end of input every call in flight is answered before the host exits', async (t) => {
  const dir = scratch(t);
  const host = withHost(t, path.join(dir, 'app'));
  await host.ready();
  const ids = [];
  for (let i = 0; i < 40; i++) {
    host.send({ control: 'dialog', answer: path.join(dir, `backup-${i}.json`) });
    ids.push(host.start('export_backup'));
    ids.push(host.start('shared_request', { path: '/v1/lists', token: null }));
    ids.push(host.start('edit_item', { kind: 'task', patch: { title: `task ${i}` } }));
  }
  const exit = await host.close();  // stdin ends right after the last call
  assert.deepEqual(exit, { code: 0, signal: null });

  const answers = host.lines.filter((l) => 'ok' in l);
  assert.deepEqual(answers.map((l) => l.id).sort((a, b) => a - b), ids);
  for (const answer of answers) {
    const cmd = ['export_backup', 'shared_request', 'edit_item'][(answer.id - 1) % 3];
    if (cmd === 'export_backup') assert.deepEqual(answer, { id: answer.id, ok: true, value: true });
    if (cmd === 'shared_request') assert.equal(answer.ok, false);
    if (cmd === 'edit_item') assert.equal(answer.ok, true, answer.error);
  }
  for (let i = 0; i < 40; i++) assert.ok(fs.existsSync(path.join(dir, `backup-${i}.json`)), `backup ${i}`);
});
