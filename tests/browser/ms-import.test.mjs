// The Microsoft import dialog in Chromium against the test host and the fake
// Microsoft services; the test plays the browser half of the sign-in.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Backend, settled, text, useBrowser } from './harness.mjs';
import { opensSoFar, playBrowser, removeTestRoot, startImportHost } from '../support/microsoft-import.mjs';

const { open } = useBrowser();
after(removeTestRoot);
const shotDir = process.env.KELVORY_ARTIFACTS_DIR || path.join(process.env.KELVORY_BUILD_DIR || 'build', 'test-artifacts');

const LISTS = [
  { displayName: 'Groceries <b>fresh</b>', tasks: [
    { title: 'Milk', status: 'completed' }, { title: 'Eggs' }, { title: 'Bread', importance: 'high' }] },
  { displayName: 'Work', tasks: [{ title: 'Report' }] },
];

// A page over a back end that reaches its own fake Microsoft services. The
// shell rejects a failed call with the bare message, as the window's does.
async function openImport(lists = LISTS) {
  const ctx = await startImportHost({ HostClass: Backend });
  ctx.ms.setLists(lists);
  const app = await open({ backend: ctx.host, dataDir: ctx.dataDir, rejectWith: 'string' });
  const close = app.close.bind(app);
  app.close = async () => {
    assert.deepEqual(app.errors, [], 'no script errors');
    assert.deepEqual(app.cspViolations, [], 'nothing refused by the policy');
    await close();
    await ctx.host.close();
    ctx.ms.close();
    fs.rmSync(ctx.dataDir, { recursive: true, force: true });
  };
  return { ...ctx, app, page: app.page, backend: ctx.host };
}

async function openDialog(page) {
  await page.click('#settings');
  await page.click('#msOpen');
}

// Signs in through the dialog and waits for the rows.
async function signIn({ page, backend, ms }) {
  const nth = opensSoFar(backend) + 1;
  await page.click('#msSignIn');
  await playBrowser(backend, ms, nth);
  await page.waitForSelector('#msPreview:not([hidden])');
}

const dialogOpen = (page) => page.evaluate(() => document.getElementById('msDialog').open);
const rowTexts = (page) => page.$$eval('#msLists .ms-list > label', (n) => n.map((x) => x.textContent));
const controls = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    signIn: $('msSignIn').hidden ? 'hidden' : $('msSignIn').disabled ? 'disabled' : 'enabled',
    commit: $('msCommit').hidden ? 'hidden' : $('msCommit').disabled ? 'disabled' : 'enabled',
    cancel: $('msCancel').disabled || $('msClose').disabled ? 'disabled' : 'enabled',
    boxes: [...document.querySelectorAll('#msLists input'), $('msRestoreTasks')].every((b) => b.disabled) ? 'disabled' : 'enabled',
  };
});

test('a whole import: sign-in, preview rows, selection, commit, summary and redrawn views', async () => {
  const ctx = await openImport();
  const { page, backend } = ctx;
  await openDialog(page);
  assert.equal(await page.evaluate(() => document.getElementById('prefs').open), false);
  assert.equal(await dialogOpen(page), true);
  assert.equal(await text(page, '#msTitle'), 'Import from Microsoft To Do');
  assert.equal(await page.getAttribute('#msClose', 'aria-label'), 'Close import');
  assert.deepEqual(await controls(page), { signIn: 'enabled', commit: 'hidden', cancel: 'enabled', boxes: 'disabled' });
  assert.equal(await page.isVisible('#msStatus'), false);  // no room while empty

  const nth = opensSoFar(backend) + 1;
  await page.click('#msSignIn');
  assert.equal(await text(page, '#msStatus'),
    'Complete sign-in in your browser. Then wait while Kelvory reads your lists and subtasks. This can take a few minutes.');
  assert.deepEqual(await controls(page), { signIn: 'disabled', commit: 'hidden', cancel: 'enabled', boxes: 'disabled' });
  await playBrowser(backend, ctx.ms, nth);
  await page.waitForSelector('#msPreview:not([hidden])');
  assert.equal(await text(page, '#msStatus'), 'Review your lists before importing.');
  assert.deepEqual(await controls(page), { signIn: 'hidden', commit: 'enabled', cancel: 'enabled', boxes: 'enabled' });
  // Titles go in as text, never as markup.
  assert.deepEqual(await rowTexts(page), [
    'Groceries <b>fresh</b> · 3 tasks (1 completed, 3 new)',
    'Work · 1 tasks (0 completed, 1 new)',
  ]);
  assert.equal(await page.$$eval('#msLists b', (n) => n.length), 0);
  assert.equal(await text(page, '#msCount'), '2 lists selected · 4 new or restored tasks');
  assert.deepEqual(await page.$$eval('#msLists details', (n) => n.map((d) => d.open)), [false, false]);
  assert.equal(await text(page, '#msLists details summary'), 'Preview task titles');
  assert.deepEqual(await page.$$eval('#msLists .ms-list:first-child li', (n) => n.map((x) => x.textContent)), ['Milk', 'Eggs', 'Bread']);

  // One chosen list still reads "lists selected"; none disables the import.
  await page.click('#msLists .ms-list:nth-child(2) input');
  assert.equal(await text(page, '#msCount'), '1 lists selected · 3 new or restored tasks');
  await page.click('#msLists .ms-list:nth-child(1) input');
  assert.equal(await text(page, '#msCount'), '0 lists selected · 0 new or restored tasks');
  assert.equal((await controls(page)).commit, 'disabled');
  await page.click('#msLists .ms-list:nth-child(1) input');
  await page.click('#msLists .ms-list:nth-child(2) input');

  await page.click('#msCommit');
  await settled(ctx.app);
  assert.equal(await dialogOpen(page), false);
  assert.equal(await text(page, '#toast'),
    'Imported 2 lists and 4 tasks; 0 existing or deleted tasks skipped; 0 moved back to restored lists.');
  const [commit] = backend.sent('microsoft_commit');
  const previews = backend.calls.find((c) => c.cmd === 'microsoft_preview').answer.value;
  assert.deepEqual(commit, { selected: previews.map((p) => p.id), restoreDeletedTasks: false });
  // The views come from the commit's state.
  const sidebar = await page.$$eval('#lists button span:nth-child(2)', (n) => n.map((x) => x.textContent));
  assert.deepEqual(sidebar.sort(), ['Groceries <b>fresh</b>', 'Work']);
  assert.deepEqual(backend.sent('get_state'), [{}]);
  await ctx.app.close();
});

test('cancel while loading: the dialog closes only after the preview call ended', async () => {
  const ctx = await openImport();
  const { page, backend } = ctx;
  await openDialog(page);
  const nth = opensSoFar(backend) + 1;
  await page.click('#msSignIn');
  await backend.event('open', nth);  // the back end waits for the browser
  await page.click('#msCancel');
  // The preview ends with "Import cancelled." within the listener's polling; until then the dialog stays.
  await page.waitForFunction(() => !document.getElementById('msDialog').open);
  const preview = backend.calls.find((c) => c.cmd === 'microsoft_preview');
  const cancel = backend.calls.find((c) => c.cmd === 'microsoft_cancel');
  assert.ok(cancel.arrived < preview.settled, 'the cancel reached the back end while the preview ran');
  assert.equal(preview.answer.error, 'Import cancelled.');
  assert.equal(backend.sent('microsoft_cancel').length, 1);

  // A preview that still answers after the cancel: the page cancels again and closes; nothing is imported.
  const real = backend.fromPage.bind(backend);
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  let answered;
  const previewAnswered = new Promise((resolve) => { answered = resolve; });
  backend.fromPage = async (cmd, args) => {
    const answer = await real(cmd, args);
    if (cmd === 'microsoft_preview') {
      answered();
      await gate;
    }
    return answer;
  };
  await openDialog(page);
  assert.equal(await text(page, '#msStatus'), '');
  const next = opensSoFar(backend) + 1;
  await page.click('#msSignIn');
  await playBrowser(backend, ctx.ms, next);
  await previewAnswered;
  await page.click('#msClose');
  assert.equal(await text(page, '#msStatus'), 'Cancelling…');
  assert.deepEqual(await controls(page), { signIn: 'disabled', commit: 'hidden', cancel: 'disabled', boxes: 'disabled' });
  await page.keyboard.press('Escape');  // nothing while cancelling
  assert.equal(await dialogOpen(page), true);
  release();
  await page.waitForFunction(() => !document.getElementById('msDialog').open);
  await settled(ctx.app);
  assert.equal(backend.sent('microsoft_cancel').length, 3);
  assert.equal((await backend.call('microsoft_commit', { selected: ['x'], restoreDeletedTasks: false })).error, 'Import cancelled.');
  assert.deepEqual((await backend.call('get_state')).value.lists, []);
  await ctx.app.close();
});

test('Escape while committing does nothing; a failed commit keeps the rows for a retry', async () => {
  const ctx = await openImport();
  const { page, backend, dataDir } = ctx;
  await openDialog(page);
  await signIn(ctx);
  await page.click('#msLists .ms-list:nth-child(2) input');  // Work unticked

  const file = path.join(dataDir, 'data.json');
  const bytes = fs.readFileSync(file);
  fs.rmSync(file);
  fs.mkdirSync(file);
  const release = backend.hold('microsoft_commit');
  await page.click('#msCommit');
  assert.equal(await text(page, '#msStatus'), 'Saving selected lists locally…');
  assert.deepEqual(await controls(page), { signIn: 'hidden', commit: 'disabled', cancel: 'disabled', boxes: 'disabled' });
  await page.keyboard.press('Escape');
  await page.click('#msCancel', { force: true }).catch(() => {});
  assert.equal(await dialogOpen(page), true);
  assert.equal(backend.sent('microsoft_cancel').length, 0);
  release();
  await settled(ctx.app);
  assert.equal(await text(page, '#msStatus'), 'Is a directory (os error 21)');
  assert.deepEqual(await controls(page), { signIn: 'hidden', commit: 'enabled', cancel: 'enabled', boxes: 'enabled' });
  assert.deepEqual(await page.$$eval('#msLists input', (n) => n.map((b) => b.checked)), [true, false]);
  assert.equal(await page.isVisible('#toast'), false);

  fs.rmdirSync(file);
  fs.writeFileSync(file, bytes);
  await page.click('#msCommit');
  await settled(ctx.app);
  assert.equal(await dialogOpen(page), false);
  assert.equal(await text(page, '#toast'),
    'Imported 1 lists and 3 tasks; 0 existing or deleted tasks skipped; 0 moved back to restored lists.');
  await ctx.app.close();
});

test('a locally deleted list is offered unticked; the restore box adds its deleted tasks to the count', async () => {
  const ctx = await openImport();
  const { page, backend } = ctx;
  await openDialog(page);
  await signIn(ctx);
  await page.click('#msCommit');
  await settled(ctx.app);
  const state = (await backend.call('get_state')).value;
  const groceries = state.lists.find((l) => l.title.startsWith('Groceries'));
  const eggs = state.tasks.find((t) => t.title === 'Eggs');
  await backend.call('edit_item', { kind: 'list', id: groceries.id, patch: { deleted: true } });
  await backend.call('edit_item', { kind: 'task', id: eggs.id, patch: { deleted: true } });

  await openDialog(page);
  assert.equal(await page.isVisible('#msPreview'), false);  // the last rows are gone
  await signIn(ctx);
  assert.deepEqual(await rowTexts(page), [
    'Groceries <b>fresh</b> · 3 tasks (1 completed, 0 new, 1 deleted locally) · select to restore deleted list',
    'Work · 1 tasks (0 completed, 0 new)',
  ]);
  assert.deepEqual(await page.$$eval('#msLists input', (n) => n.map((b) => b.checked)), [false, true]);
  assert.equal(await text(page, '#msCount'), '1 lists selected · 0 new or restored tasks');
  await page.click('#msLists .ms-list:nth-child(1) input');
  await page.click('#msRestoreTasks');
  assert.equal(await text(page, '#msCount'), '2 lists selected · 1 new or restored tasks');
  await page.click('#msRestoreTasks');
  assert.equal(await text(page, '#msCount'), '2 lists selected · 0 new or restored tasks');
  await page.click('#msRestoreTasks');
  await page.click('#msCommit');
  await settled(ctx.app);
  assert.equal(await text(page, '#toast'),
    'Imported 1 lists and 1 tasks; 1 existing or deleted tasks skipped; 2 moved back to restored lists.');
  assert.deepEqual(backend.sent('microsoft_commit').at(-1).restoreDeletedTasks, true);
  await ctx.app.close();
});

test('an empty answer, a long list\'s sample titles and a failed sign-in', async () => {
  const ctx = await openImport([]);
  const { page, backend, ms } = ctx;
  await openDialog(page);
  await signIn(ctx);
  assert.equal(await text(page, '#msStatus'), 'No lists were found.');
  assert.equal(await text(page, '#msCount'), '0 lists selected · 0 new or restored tasks');
  assert.deepEqual(await controls(page), { signIn: 'hidden', commit: 'disabled', cancel: 'enabled', boxes: 'enabled' });
  await page.click('#msCancel');
  assert.equal(await dialogOpen(page), false);
  assert.equal(backend.sent('microsoft_cancel').length, 1);

  ms.setLists([{ displayName: 'Long', tasks: Array.from({ length: 25 }, (_, i) => ({ title: `T${i + 1}` })) },
    { displayName: 'Empty', tasks: [] }]);
  await openDialog(page);
  await signIn(ctx);
  await page.click('#msLists details summary');
  assert.equal(await page.$$eval('#msLists details li', (n) => n.length), 20);
  assert.equal(await text(page, '#msLists details .muted'), 'Showing first 20 of 25 tasks.');
  assert.equal(await page.$$eval('#msLists .ms-list:nth-child(2) details', (n) => n.length), 0);

  // Light and dark, for a person to look at.
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, 'ms-import-light.png') });
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await page.screenshot({ path: path.join(shotDir, 'ms-import-dark.png') });
  await page.evaluate(() => document.documentElement.classList.remove('dark'));

  // Escape closes in "preview" as Cancel does, dropping the back end's preview.
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(page), false);
  await settled(ctx.app);
  assert.equal((await backend.call('microsoft_commit', { selected: ['x'], restoreDeletedTasks: false })).error, 'Import cancelled.');

  // A declined sign-in shows in the status line and lets the user try again.
  await openDialog(page);
  const nth = opensSoFar(backend) + 1;
  await page.click('#msSignIn');
  await playBrowser(backend, ms, nth, { error: 'access_denied' });
  await page.waitForFunction(() => !document.getElementById('msSignIn').disabled);
  assert.equal(await text(page, '#msStatus'), 'Microsoft sign-in was declined or blocked by account policy.');
  assert.deepEqual(await controls(page), { signIn: 'enabled', commit: 'hidden', cancel: 'enabled', boxes: 'disabled' });
  await ctx.app.close();
});

test('opening asks about unsaved details first; declining keeps Settings open', async () => {
  const ctx = await openImport();
  const { page, backend } = ctx;
  await backend.call('edit_item', { kind: 'task', id: 'local', patch: { title: 'Local task', list: '' } });
  await page.reload();
  await page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
  await page.click('#views button[data-key="inbox"]');
  await page.click('#tasks .taskbody');
  await page.fill('#title', 'Changed but not saved');
  await page.click('#settings');
  await page.click('#msOpen');
  assert.deepEqual(ctx.app.confirms, ['Discard unsaved changes?']);
  assert.equal(await page.evaluate(() => document.getElementById('prefs').open), true);
  assert.equal(await dialogOpen(page), false);
  ctx.app.answerConfirms(true);
  await page.click('#msOpen');
  assert.equal(await dialogOpen(page), true);
  assert.equal(await page.isVisible('#detail'), false);
  await ctx.app.close();
});

test('the dialog is 720 px wide or 94 % of a narrower window, at most 88 % high, its head stays on top', async () => {
  const many = Array.from({ length: 30 }, (_, i) => ({ displayName: `List ${i + 1}`, tasks: [{ title: `Task ${i + 1}` }] }));
  const ctx = await openImport(many);
  const { page } = ctx;
  await page.setViewportSize({ width: 1200, height: 700 });
  await openDialog(page);
  await signIn(ctx);
  const measure = () => page.evaluate(() => {
    const dialog = document.getElementById('msDialog');
    const lists = document.getElementById('msLists');
    const box = dialog.getBoundingClientRect();
    dialog.scrollTop = dialog.scrollHeight;
    const head = dialog.querySelector('.dialoghead').getBoundingClientRect();
    return {
      width: box.width, height: box.height, scrolls: dialog.scrollTop > 0,
      headOffset: head.top - box.top - dialog.clientTop,
      listsHeight: lists.getBoundingClientRect().height, listsScroll: lists.scrollHeight > lists.clientHeight,
    };
  });
  const wide = await measure();
  assert.equal(wide.width, 720);
  assert.ok(wide.height <= 0.88 * 700 + 0.5, `height ${wide.height}`);
  assert.ok(wide.scrolls, 'the dialog scrolls inside');
  assert.ok(Math.abs(wide.headOffset) < 0.5, `the head moved by ${wide.headOffset}`);
  assert.ok(wide.listsHeight <= 0.3 * 700 + 0.5 && wide.listsScroll, `list area ${wide.listsHeight}`);

  await page.setViewportSize({ width: 600, height: 500 });
  const narrow = await measure();
  assert.ok(Math.abs(narrow.width - 0.94 * 600) < 0.5, `width ${narrow.width}`);
  assert.ok(narrow.height <= 0.88 * 500 + 0.5, `height ${narrow.height}`);
  assert.ok(Math.abs(narrow.headOffset) < 0.5, `the head moved by ${narrow.headOffset}`);
  await ctx.app.close();
});

test('a failed cancel shows in the toast in "idle" and "preview" and in the status line while loading; the dialog closes all the same', async () => {
  const ctx = await openImport();
  const { page, backend } = ctx;
  // The back end's cancel still runs (a running preview notices it); the page is told it failed.
  const real = backend.fromPage.bind(backend);
  backend.fromPage = async (cmd, args) => {
    const answer = await real(cmd, args);
    return cmd === 'microsoft_cancel' ? { id: answer.id, ok: false, error: 'Import session unavailable.' } : answer;
  };

  await openDialog(page);
  await page.click('#msCancel');
  assert.equal(await dialogOpen(page), false);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Import session unavailable.');

  await openDialog(page);
  const nth = opensSoFar(backend) + 1;
  await page.click('#msSignIn');
  await backend.event('open', nth);
  await page.click('#msClose');
  await page.waitForFunction(() => document.getElementById('msStatus').textContent === 'Import session unavailable.');
  await page.waitForFunction(() => !document.getElementById('msDialog').open);
  assert.equal(backend.calls.find((c) => c.cmd === 'microsoft_preview').answer.error, 'Import cancelled.');

  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await openDialog(page);
  await signIn(ctx);
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(page), false);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Import session unavailable.');
  await ctx.app.close();
});
