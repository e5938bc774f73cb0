// The native file dialogs of the backup commands: they run while the event
// loop goes on, and their answer (a path, or cancelled) reaches the command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  chooseInDialog, dataHome, keysTo, screenshot, sleep, waitForWindow, webdriverSession, within,
} from './harness.mjs';

const run = promisify(execFile);

// Starts invoke(cmd) in the page and keeps its outcome in window.outcomes[tag].
const startCall = (page, cmd, tag) => page.execute(`
  const [cmd, tag] = arguments;
  window.outcomes = window.outcomes || {};
  window.__KELVORY__.core.invoke(cmd).then(
    (value) => { window.outcomes[tag] = { ok: value }; },
    (reason) => { window.outcomes[tag] = { rejected: reason }; });
`, [cmd, tag]);

async function outcome(page, tag, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const found = await page.execute('return (window.outcomes || {})[arguments[0]] || null;', [tag]);
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`no answer for ${tag}`);
}

test('export_backup: the save dialog answers a path while the page goes on being served', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  await startCall(page, 'export_backup', 'export');
  const dialog = await waitForWindow('Export Kelvory backup');

  // The dialog waits on a worker; the UI thread still serves the page.
  const state = await within(5000, page.executeAsync(`
    const done = arguments[0];
    window.__KELVORY__.core.invoke('get_state').then((s) => done(s.status), (e) => done(e));
  `), 'get_state while the dialog is open');
  assert.equal(state, 'Local only · saved');
  await screenshot('export-dialog');

  const target = join(home, 'chosen-backup.json');
  await chooseInDialog(dialog, target);
  assert.deepEqual(await outcome(page, 'export'), { ok: true });
  assert.deepEqual(JSON.parse(readFileSync(target, 'utf8')), { version: 1, ops: [] });
});

test('import_backup: a cancelled open dialog answers the unchanged state', async (t) => {
  const { home, folder } = dataHome(t);
  const page = await webdriverSession(t, home);
  await startCall(page, 'import_backup', 'import');
  const dialog = await waitForWindow('Import Kelvory backup');
  await keysTo(dialog, 'Escape');
  const answer = await outcome(page, 'import');
  assert.deepEqual(answer, { ok: { lists: [], path: join(folder, 'data.json'), status: 'Local only · saved', tasks: [] } });
  assert.ok(!existsSync(join(home, 'chosen-backup.json')));
});
