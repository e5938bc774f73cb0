// The Microsoft import dialog in the real window: Escape goes the way of
// "Cancel" in WebKitGTK too (the engine's own closing never happens), and
// does nothing while a commit runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { dataHome, painted, screenshot, until, waitForWindow, webdriverSession } from './harness.mjs';

const run = promisify(execFile);

const dialogOpen = (page) => page.execute("return document.getElementById('msDialog').open;");
const pressEscape = (win) => run('xdotool', ['windowfocus', '--sync', win, 'key', 'Escape']);
const commitAnswer = (page) => page.executeAsync(`
  const done = arguments[0];
  window.__KELVORY__.core.invoke('microsoft_commit', { selected: ['x'], restoreDeletedTasks: false })
    .then((v) => done({ ok: v }), (e) => done({ rejected: String(e) }));
`);

test('Escape in the real window: nothing while committing, Cancel otherwise', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  const win = await waitForWindow('Kelvory');
  await until(() => page.execute("return document.getElementById('status').textContent;"),
    (s) => s === 'Local only · saved', 'the first state');
  await page.execute("document.getElementById('settings').click(); document.getElementById('msOpen').click();");
  assert.equal(await dialogOpen(page), true);
  await painted(page);
  await screenshot('ms-import-dialog-window');

  // A commit in flight (the mode the page is in while it waits for one).
  await page.execute("msButtons('committing');");
  await pressEscape(win);
  await painted(page);
  assert.equal(await dialogOpen(page), true);
  assert.deepEqual(await commitAnswer(page), { rejected: 'Preview expired. Start a new import.' });

  await page.execute("msButtons('idle');");
  await pressEscape(win);
  await until(() => dialogOpen(page), (open) => open === false, 'the dialog to close');
  // The way of "Cancel": the back end was told, and its flag now refuses a commit.
  assert.deepEqual(await commitAnswer(page), { rejected: 'Import cancelled.' });
});
