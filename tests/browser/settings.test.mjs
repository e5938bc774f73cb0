// Settings (backups, dark mode) and About (the support button).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pagePolicy } from '../support/host.mjs';
import { Backend, localDate, rowTitles, seed, selectView, settled, tempDir, text, useBrowser } from './harness.mjs';

const { open } = useBrowser();

const T = localDate();
const hideToast = (page) => page.evaluate(() => { document.getElementById('toast').hidden = true; });
const dialogOpen = (page, id) => page.evaluate((d) => document.getElementById(d).open, id);

test('export: saved, cancelled and failed', async () => {
  const dataDir = tempDir();
  const app = await open({ dataDir });
  const { page, backend } = app;
  await seed(backend, 'task', { title: 'Exported', myDay: T });
  await page.click('#settings');
  assert.equal(await dialogOpen(page, 'prefs'), true);
  assert.equal(await text(page, '#dataPath'), `Data file: ${path.join(dataDir, 'data.json')}`);

  const file = path.join(tempDir(), 'kelvory-backup.json');
  backend.dialog(file);
  await page.click('#export');
  await settled(app);
  assert.equal(await text(page, '#toast'), 'Backup saved.');
  // Shown in the top layer, above the modal Settings dialog's backdrop.
  assert.equal(await page.evaluate(() => document.getElementById('toast').matches(':popover-open')), true);
  assert.ok(JSON.parse(fs.readFileSync(file, 'utf8')).ops.some((op) => op.value === 'Exported'));

  await hideToast(page);
  backend.dialog(null);
  await page.click('#export');
  await settled(app);
  assert.equal(await page.isVisible('#toast'), false);

  // A folder where the file should go: the back end's message shows.
  const folder = tempDir();
  backend.dialog(folder);
  await page.click('#export');
  await settled(app);
  assert.equal(await page.isVisible('#toast'), true);
  assert.notEqual(await text(page, '#toast'), 'Backup saved.');
  // Export changes nothing on the page: the task seeded behind its back is still not shown.
  assert.deepEqual(await rowTitles(page), []);
  assert.equal(await dialogOpen(page, 'prefs'), true);
  assert.deepEqual(backend.sent('export_backup'), [{}, {}, {}]);
  await app.close();
});

test('import asks about unsaved details, then about the merge, and holds `changing` while it runs', async () => {
  // A backup made by another installation.
  const other = await Backend.start(tempDir());
  await seed(other, 'task', { title: 'From the backup', myDay: T }, 'from-backup');
  const backup = path.join(tempDir(), 'backup.json');
  other.dialog(backup);
  assert.equal((await other.call('export_backup')).value, true);
  await other.close();
  const garbage = path.join(tempDir(), 'garbage.json');
  fs.writeFileSync(garbage, '{"version":1,');

  const app = await open();
  const { page, backend } = app;
  await seed(backend, 'task', { title: 'Local', myDay: T }, 'local-1');
  await page.reload();
  await page.waitForFunction(() => state !== null);
  await page.click('#tasks .taskbody');
  await page.fill('#notes', 'unsaved');
  await page.click('#settings');

  const imports = () => backend.sent('import_backup').length;
  // Declining the discard ends it before the merge question.
  await page.click('#import');
  assert.deepEqual(app.confirms, ['Discard unsaved changes?']);
  assert.equal(imports(), 0);
  // Discarding but declining the merge: no call, the panel is gone.
  app.answerConfirms(true, false);
  await page.click('#import');
  assert.deepEqual(app.confirms.slice(1), ['Discard unsaved changes?', 'Merge this backup into your local workspace?']);
  assert.equal(imports(), 0);
  assert.equal(await page.isVisible('#detail'), false);

  // Cancelled file dialog: the unchanged state, no toast.
  app.answerConfirms(true);
  backend.dialog(null);
  await page.click('#import');
  await settled(app);
  assert.equal(imports(), 1);
  assert.equal(await page.isVisible('#toast'), false);
  assert.deepEqual(await rowTitles(page), ['Local']);

  // A broken file: the message, state kept.
  app.answerConfirms(true);
  backend.dialog(garbage);
  await page.click('#import');
  await settled(app);
  assert.match(await text(page, '#toast'), /^Invalid backup: /);
  assert.deepEqual(await rowTitles(page), ['Local']);

  // The real merge, with `changing` held while it runs.
  app.answerConfirms(true);
  backend.dialog(backup);
  const release = backend.hold('import_backup');
  await page.click('#import');
  await page.waitForFunction(() => changing === true);
  release();
  await settled(app);
  assert.equal(await page.evaluate(() => changing), false);
  assert.equal(await dialogOpen(page, 'prefs'), true);
  await page.click('#prefs [data-close="prefs"]');
  assert.deepEqual(await rowTitles(page), ['From the backup', 'Local']);
  assert.deepEqual(app.errors, []);
  await app.close();
});

test('dark mode follows the box at once and survives a reload', async () => {
  const app = await open();
  const { page } = app;
  const look = () => page.evaluate(() => ({
    dark: document.documentElement.classList.contains('dark'),
    box: document.getElementById('dark').checked,
    stored: localStorage.getItem('dark'),
    background: getComputedStyle(document.documentElement).backgroundColor,
    panel: getComputedStyle(document.querySelector('.sidebar')).backgroundColor,
    scheme: getComputedStyle(document.getElementById('search')).colorScheme,
    logo: document.querySelector('.kv-logo').getAttribute('src'),
  }));
  const light = { dark: false, box: false, background: 'rgb(245, 247, 251)', panel: 'rgb(255, 255, 255)', scheme: 'light', logo: 'logo.svg' };
  const dark = { dark: true, box: true, background: 'rgb(21, 29, 40)', panel: 'rgb(32, 43, 57)', scheme: 'dark', logo: 'logo.svg' };
  assert.deepEqual(await look(), { ...light, stored: null });

  await page.click('#settings');
  await page.check('#dark');
  assert.deepEqual(await look(), { ...dark, stored: 'true' });
  await page.reload();
  await page.waitForFunction(() => state !== null);
  assert.deepEqual(await look(), { ...dark, stored: 'true' });

  await page.click('#settings');
  await page.uncheck('#dark');
  assert.deepEqual(await look(), { ...light, stored: 'false' });
  await page.reload();
  await page.waitForFunction(() => state !== null);
  assert.deepEqual(await look(), { ...light, stored: 'false' });

  // Only exactly "true" means dark.
  for (const stored of ['TRUE', '1', 'yes']) {
    await page.evaluate((v) => localStorage.setItem('dark', v), stored);
    await page.reload();
    await page.waitForFunction(() => state !== null);
    assert.equal((await look()).dark, false, stored);
  }
  assert.deepEqual(app.backend.calls.map((c) => c.cmd).filter((c) => c !== 'get_state'), []);
  await app.close();
});

test('About: the support button opens the page, and a failure shows under it until the next click', async () => {
  const app = await open();
  const { page, backend } = app;
  await page.click('#aboutButton');
  assert.equal(await dialogOpen(page, 'about'), true);
  assert.equal(await text(page, '#aboutVersion'), `Version ${pagePolicy().version}`);

  const release = backend.hold('open_support');
  await page.click('#supportRevolut');
  assert.equal(await page.isDisabled('#supportRevolut'), true);
  release();
  await settled(app);
  assert.equal(await page.isDisabled('#supportRevolut'), false);
  assert.equal(backend.events.filter((e) => e.event === 'open').length, 1);
  assert.equal(await page.isVisible('#supportStatus'), false);

  backend.openerFails();
  await page.click('#supportRevolut');
  await settled(app);
  assert.equal(await page.isVisible('#supportStatus'), true);
  const message = await text(page, '#supportStatus');
  assert.ok(message.length > 0);
  assert.equal(await page.isVisible('#toast'), false, 'not in the toast');

  const again = backend.hold('open_support');
  await page.click('#supportRevolut');
  assert.equal(await page.isVisible('#supportStatus'), false);
  again();
  await settled(app);
  assert.equal(await page.isVisible('#supportStatus'), false);

  // Both Close buttons and Escape close the dialog.
  await page.click('#about .actions [data-close="about"]');
  assert.equal(await dialogOpen(page, 'about'), false);
  await page.click('#aboutButton');
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(page, 'about'), false);
  await page.click('#settings');
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(page, 'prefs'), false);
  await app.close();
});

test('Settings and About open while a change is in flight; the change waits in the queue behind an export', async () => {
  const app = await open();
  const { page, backend } = app;
  await selectView(page, 'Tasks');
  const release = backend.hold('export_backup');
  backend.dialog(null);
  await page.click('#settings');
  await page.click('#export');
  await page.click('#prefs [data-close="prefs"]');
  // Export does not hold `changing`: adding is accepted and waits for the export.
  assert.equal(await page.evaluate(() => changing), false);
  await page.fill('#newTask', 'Queued');
  await page.press('#newTask', 'Enter');
  await page.waitForFunction(() => changing === true);
  await page.click('#aboutButton');
  assert.equal(await dialogOpen(page, 'about'), true);
  await page.keyboard.press('Escape');
  assert.equal(backend.sent('edit_item').length, 0);
  release();
  await settled(app);
  assert.deepEqual(await rowTitles(page), ['Queued']);
  await app.close();
});
