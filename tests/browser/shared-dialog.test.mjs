// The "Shared lists" dialog in Chromium: the local store is the real back end
// (kelvory-ipc-host), while the three sharing commands are answered in the
// test process by an in-memory workspace file and the fake sharing server,
// so that each answer can be held, refused or changed. The two-installation
// scenario over the real relay and protected file is shared-lists.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Backend, seed, settled, tempDir, text, useBrowser } from './harness.mjs';
import { SharingService, directRequest } from '../fakes/sharing-server.mjs';
import { memoryDisk } from '../fakes/workspace-file.mjs';

const { open, origin } = useBrowser();
const shotDir = process.env.KELVORY_ARTIFACTS_DIR || path.join(process.env.KELVORY_BUILD_DIR || 'build', 'test-artifacts');

const messageOf = (reason) => (reason instanceof Error ? reason.message : String(reason));

// Answers the page's shared_load / shared_save / shared_request from `disk`
// and `service`. `sharing.holds` maps a request path to a promise the next
// such request waits for; `sharing.tamper(path, answer, body)` changes answers.
function withSharing(backend, service, disk = memoryDisk()) {
  const sharing = { disk, service, tamper: null, holds: new Map() };
  const net = directRequest(service, { tamper: (p, a, b) => (sharing.tamper ? sharing.tamper(p, a, b) : a) });
  sharing.requests = net.calls;
  const base = backend.call.bind(backend);
  backend.call = async (cmd, args = {}) => {
    try {
      if (cmd === 'shared_load') return { ok: true, value: await disk.load() };
      if (cmd === 'shared_save') {
        await disk.save(args.state);
        return { ok: true, value: null };
      }
      if (cmd === 'shared_request') {
        const hold = sharing.holds.get(args.path);
        if (hold) {
          sharing.holds.delete(args.path);
          await hold;
        }
        return { ok: true, value: await net.request(args.path, args.token, args.body) };
      }
    } catch (reason) {
      return { ok: false, error: messageOf(reason) };
    }
    return base(cmd, args);
  };
  sharing.hold = (requestPath) => {
    let release;
    sharing.holds.set(requestPath, new Promise((r) => { release = r; }));
    return release;
  };
  return sharing;
}

// A page on a fresh back end with `local` lists ([title, [task titles]]) and the sharing stand-ins.
async function openShared(t, { local = [], stored = null, service = new SharingService(), clock = false, dark = false } = {}) {
  const dataDir = tempDir();
  const backend = await Backend.start(dataDir);
  const ids = {};
  for (const [title, tasks] of local) {
    const state = await seed(backend, 'list', { title });
    const list = state.lists.find((l) => l.title === title);
    ids[title] = list.id;
    for (const task of tasks) await seed(backend, 'task', { title: task, list: list.id, done: false, important: false });
  }
  const sharing = withSharing(backend, service, memoryDisk(stored));
  const app = await open({ backend, dataDir, load: false });
  t.after(async () => {
    await app.close();
    await backend.close();
  });
  if (clock) await app.page.clock.install();
  if (dark) await app.page.addInitScript(() => localStorage.setItem('dark', 'true'));
  await app.page.goto(`${origin()}/index.html`);
  await app.page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
  return { app, page: app.page, backend, sharing, service, ids };
}

const state = async (page) => page.evaluate(() => window.quorbit.state());
const shown = (page, id) => page.$eval(`#${id}`, (n) => !n.hidden && n.getClientRects().length > 0);
const statusText = (page) => text(page, '#sharedStatus');

async function openDialog(page) {
  await page.click('#sharedButton');
  await page.waitForFunction(() => !document.getElementById('sharedInteractive').disabled
    || document.getElementById('sharedStatus').textContent !== 'Opening protected shared storage…');
}

// Waits until no action runs (the fieldset is enabled again) and no call is in flight.
async function idle(app) {
  await app.page.waitForFunction(() => !document.getElementById('sharedInteractive').disabled);
  await settled(app);
}

async function activate(s) {
  const device = s.service.issueDevice();
  await s.page.$eval('#sharedActivatePanel', (d) => { d.open = true; });
  await s.page.fill('#sharedActivationCode', device.code);
  await s.page.click('#sharedActivateForm button[type=submit]');
  await idle(s.app);
  return device;
}

async function createShared(s, name, from = '') {
  await s.page.fill('#sharedListName', name);
  await s.page.selectOption('#sharedCopyFrom', from);
  await s.page.click('#sharedCreateForm button[type=submit]');
  await idle(s.app);
}

const rowTitles = (page) => page.$$eval('#sharedTasks article.task .tasktitle', (n) => n.map((x) => x.textContent));
const requestPaths = (s) => s.sharing.requests.map((r) => r.path);

async function shot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, `shared-${name}.png`) });
}

// --- opening ---------------------------------------------------------------------------

test('opening: the fresh state, the file read once, local lists read at every opening', async (t) => {
  const s = await openShared(t, { local: [['Home', ['Milk']], ['Work', []]] });
  // A local list without a title is not offered.
  await seed(s.backend, 'list', { title: '' });
  await openDialog(s.page);
  // Open already (the modal dialog covers the sidebar, so the click is the script's): nothing happens.
  await s.page.$eval('#sharedButton', (b) => b.click());
  await idle(s.app);
  assert.equal(await statusText(s.page), '');
  assert.equal(await text(s.page, '#sharedIdentity'), 'Join an invitation or activate an initial pilot device.');
  const visible = {};
  for (const id of ['sharedJoinForm', 'sharedPendingJoin', 'sharedActivatePanel', 'sharedWork']) visible[id] = await shown(s.page, id);
  assert.deepEqual(visible, { sharedJoinForm: true, sharedPendingJoin: false, sharedActivatePanel: true, sharedWork: false });
  assert.deepEqual(await s.page.$$eval('#sharedCopyFrom option', (o) => o.map((x) => [x.textContent, x.value])),
    // In the state's order, which is the lists' id order, not the order they were made in.
    [['Empty list', ''], ...[['Copy: Home', s.ids.Home], ['Copy: Work', s.ids.Work]]
      .sort((a, b) => (a[1] < b[1] ? -1 : 1))]);
  await shot(s.page, 'fresh-light');
  // Closing empties both code fields.
  await s.page.fill('#sharedJoinCode', 'QB1.half-typed');
  await s.page.$eval('#sharedActivatePanel', (d) => { d.open = true; });
  await s.page.fill('#sharedActivationCode', 'KVD1.half-typed');
  await s.page.click('#sharedClose');
  // The close event comes as a task of its own after the dialog is closed.
  await s.page.waitForFunction(() => document.getElementById('sharedJoinCode').value === ''
    && document.getElementById('sharedActivationCode').value === '');
  await seed(s.backend, 'list', { title: 'Later' });
  const reads = s.backend.sent('get_state').length;
  await openDialog(s.page);
  await idle(s.app);
  assert.equal(s.backend.sent('shared_load').length, 1, 'the workspace file is read once');
  assert.equal(s.backend.sent('get_state').length, reads + 1, 'the local state is read at every opening');
  assert.ok((await s.page.$$eval('#sharedCopyFrom option', (o) => o.map((x) => x.textContent))).includes('Copy: Later'));
  assert.equal(s.sharing.disk.saves.length, 0, 'opening writes nothing');
  assert.deepEqual(s.app.errors, []);
});

test('a workspace that fails to load leaves every control disabled and writes nothing; the next opening tries again', async (t) => {
  const s = await openShared(t);
  s.sharing.disk.failLoad = 'Could not unlock or protect the shared workspace. Existing data was preserved.';
  await openDialog(s.page);
  await settled(s.app);
  assert.equal(await statusText(s.page), s.sharing.disk.failLoad);
  assert.equal(await s.page.$eval('#sharedInteractive', (f) => f.disabled), true);
  assert.equal(await s.page.$eval('#sharedJoinForm button', (b) => b.matches(':disabled')), true);
  await shot(s.page, 'failed-light');
  await s.page.keyboard.press('Escape');
  assert.equal(await s.page.$eval('#sharedDialog', (d) => d.open), false);
  s.sharing.disk.failLoad = null;
  await openDialog(s.page);
  await idle(s.app);
  assert.equal(s.backend.sent('shared_load').length, 2);
  assert.equal(await statusText(s.page), '');
  assert.equal(s.sharing.disk.saves.length, 0);
});

// --- activation, lists, tasks -------------------------------------------------------------

test('activate, copy a local list, work on its tasks; the main views and the local store stay as they were', async (t) => {
  const s = await openShared(t, { local: [['Home', ['Milk', 'Bread']]] });
  const before = await state(s.page);
  const mainTitles = () => s.page.$$eval('#tasks .tasktitle', (n) => n.map((x) => x.textContent));
  const mainBefore = await mainTitles();
  await openDialog(s.page);
  await idle(s.app);

  // The code field empties at once, also when the code is refused.
  await s.page.click('#sharedActivatePanel summary');
  await s.page.fill('#sharedActivationCode', 'KVD1.nope');
  await s.page.click('#sharedActivateForm button[type=submit]');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Invalid device activation code');
  assert.equal(await s.page.inputValue('#sharedActivationCode'), '');
  const device = await activate(s);
  assert.equal(await statusText(s.page), 'Pilot device activated.');
  // The adapter's calls as they reach the back end.
  assert.deepEqual(s.backend.sent('shared_load'), [{}]);
  assert.deepEqual(s.backend.sent('shared_request'), [{ path: '/v1/lists', token: device.token, body: null }]);
  assert.deepEqual(s.backend.sent('shared_save').map((args) => Object.keys(args)), [['state']]);
  assert.deepEqual(s.backend.sent('shared_save')[0].state.device, { id: device.id, token: device.token, registered: true });
  assert.equal(await text(s.page, '#sharedIdentity'), 'This installation is activated.');
  assert.equal(await shown(s.page, 'sharedActivatePanel'), false);
  assert.equal(await shown(s.page, 'sharedWork'), true);
  assert.equal(await shown(s.page, 'sharedListContent'), false);
  assert.equal(await s.page.$eval('#sharedSync', (b) => b.disabled), true);

  // Declining the copy question creates nothing and leaves the status line as it was.
  await createShared(s, 'Family', s.ids.Home);
  assert.deepEqual(s.app.confirms, ['Copy tasks from this personal list into a separate shared list? The original stays private and independent.']);
  assert.equal(await statusText(s.page), 'Pilot device activated.');
  assert.equal(s.sharing.disk.stored().lists.length, 0);

  s.app.answerConfirms(true);
  await createShared(s, '  Family  ', s.ids.Home);
  assert.equal(await statusText(s.page), 'Shared list is up to date.');
  assert.deepEqual(requestPaths(s), ['/v1/lists', '/v1/lists', '/v1/sync']);
  assert.equal(await s.page.inputValue('#sharedListName'), '');
  assert.equal(await s.page.inputValue('#sharedCopyFrom'), '');
  assert.deepEqual(await rowTitles(s.page), ['Bread', 'Milk']);
  assert.equal(await text(s.page, '#sharedListStatus'), 'Owner · Shared list · 0 pending changes');
  assert.equal(await s.page.$eval('#sharedSelect', (c) => c.selectedOptions[0].textContent), 'Family');

  // Add, complete, edit and delete shared tasks.
  await s.page.fill('#sharedTaskNew', '  Eggs ');
  await s.page.click('#sharedAddForm button[type=submit]');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Task saved.');
  assert.equal(await s.page.inputValue('#sharedTaskNew'), '');
  assert.deepEqual(await rowTitles(s.page), ['Bread', 'Eggs', 'Milk']);
  assert.equal(await text(s.page, '#sharedListStatus'), 'Owner · Shared list · 1 pending change');
  await s.page.check('#sharedTasks article:has-text("Milk") input[type=checkbox]');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Change saved on this computer.');
  assert.equal(await s.page.$eval('#sharedTasks article:has-text("Milk")', (r) => r.className), 'task shared-task-row done');
  assert.equal(await s.page.getAttribute('#sharedTasks article:has-text("Milk") input', 'aria-label'), 'Complete Milk');

  // The editor: no change, spaces around the title, then real changes.
  const events = () => s.sharing.disk.stored().lists[0].events.length;
  const count = events();
  await s.page.click('#sharedTasks article:has-text("Bread") .taskbody');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'sharedTaskTitle');
  await s.page.click('#sharedEditForm button[type=submit]');
  assert.equal(await shown(s.page, 'sharedEditForm'), false);
  await s.page.click('#sharedTasks article:has-text("Bread") .taskbody');
  await s.page.fill('#sharedTaskTitle', '  Bread  ');
  await s.page.click('#sharedEditForm button[type=submit]');
  await settled(s.app);
  assert.equal(events(), count, 'no event without a change');
  await s.page.click('#sharedTasks article:has-text("Bread") .taskbody');
  await s.page.fill('#sharedTaskSteps', ' slice\n\nbutter ');
  await s.page.fill('#sharedTaskDue', '2027-03-04');
  await s.page.check('#sharedTaskImportant');
  await s.page.click('#sharedEditForm button[type=submit]');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Changes saved.');
  assert.deepEqual(s.sharing.disk.stored().lists[0].events.at(-1).patch, { due: '2027-03-04', steps: ['slice', 'butter'], important: true });
  assert.equal(await text(s.page, '#sharedTasks article:has-text("Bread") .meta'), 'Due 2027-03-04 · Important');
  assert.equal(await shown(s.page, 'sharedEditForm'), false);
  await shot(s.page, 'list-light');

  await s.page.click('#sharedTasks article:has-text("Eggs") .taskbody');
  assert.equal(await s.page.inputValue('#sharedTaskTitle'), 'Eggs');
  s.app.answerConfirms(true);
  await s.page.click('#sharedTaskDelete');
  await idle(s.app);
  assert.equal(s.app.confirms.at(-1), 'Delete this task from the shared list?');
  assert.equal(await statusText(s.page), 'Task deleted locally. Sync to update the shared list.');
  assert.deepEqual(await rowTitles(s.page), ['Bread', 'Milk']);
  assert.equal(await text(s.page, '#sharedListStatus'), 'Owner · Shared list · 4 pending changes');
  await s.page.click('#sharedSync');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Shared list is up to date.');
  assert.equal(await text(s.page, '#sharedListStatus'), 'Owner · Shared list · 0 pending changes');

  // Nothing of this reached the local store or the main views.
  assert.deepEqual(await state(s.page), before);
  assert.equal(s.backend.sent('edit_item').length, 0);
  await s.page.click('#sharedClose');
  assert.deepEqual(await mainTitles(), mainBefore);
  for (const view of ['All tasks', 'Home']) {
    await s.page.locator('#views button, #lists button').filter({ hasText: view }).first().click();
    assert.ok(!(await s.page.textContent('main')).includes('Eggs'), view);
    assert.ok(!(await s.page.textContent('#lists')).includes('Family'), view);
  }
  assert.deepEqual(s.app.errors, []);
});

test('typed names, titles and subtask lines lose every Unicode white space at both ends, the next line included', async (t) => {
  const s = await openShared(t);
  await openDialog(s.page);
  await idle(s.app);
  await activate(s);
  const saves = () => s.backend.sent('shared_save').length;

  // A name or title of white space alone does nothing: no event, no message.
  const before = saves();
  await createShared(s, '\u0085');
  assert.equal(saves(), before);
  assert.equal(await statusText(s.page), 'Pilot device activated.');
  await createShared(s, 'Errands');
  const events = () => s.sharing.disk.stored().lists[0].events;
  const count = events().length;
  await s.page.fill('#sharedTaskNew', '\u0085');
  await s.page.click('#sharedAddForm button[type=submit]');
  s.app.answerConfirms('\u2028\u0085');
  await s.page.click('#sharedRename');
  await settled(s.app);
  assert.equal(events().length, count);
  assert.equal(await statusText(s.page), 'Shared list is up to date.');

  await s.page.fill('#sharedTaskNew', '\u0085Eggs\u0085');
  await s.page.click('#sharedAddForm button[type=submit]');
  await idle(s.app);
  assert.deepEqual(events().at(-1).patch, { title: 'Eggs', done: false, important: false });
  await s.page.click('#sharedTasks article:has-text("Eggs") .taskbody');
  await s.page.fill('#sharedTaskTitle', 'Eggs\u0085');
  await s.page.fill('#sharedTaskSteps', '\u0085boil\u0085\n\u0085\npeel');
  await s.page.click('#sharedEditForm button[type=submit]');
  await idle(s.app);
  assert.deepEqual(events().at(-1).patch, { steps: ['boil', 'peel'] });
  assert.deepEqual(s.app.errors, []);
});

test('invite, copy with and without the clipboard, members, rename; secrets hidden on close and on another list', async (t) => {
  const s = await openShared(t);
  await openDialog(s.page);
  await idle(s.app);
  const device = await activate(s);
  await createShared(s, 'Trip');
  await createShared(s, 'Work');
  await s.page.selectOption('#sharedSelect', { label: 'Trip' });

  await s.page.click('#sharedInvite');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Invitation ready.');
  const code = await s.page.inputValue('#sharedInviteCode');
  assert.match(code, /^QB1\.[0-9a-f-]{36}\.[0-9a-f]{64}\.[A-Za-z0-9_-]{43}$/);
  assert.match(await text(s.page, '#sharedInviteExpiry'), /^Expires .+\. Send only to the intended person\.$/);
  await shot(s.page, 'invite-light');

  // The clipboard refuses: the code is selected instead.
  await s.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
  });
  await s.page.click('#sharedCopyCode');
  await s.page.waitForFunction(() => document.getElementById('sharedStatus').textContent !== 'Invitation ready.');
  assert.equal(await statusText(s.page), 'Press Ctrl+C to copy the selected invitation.');
  assert.deepEqual(await s.page.evaluate(() => {
    const f = document.activeElement;
    return [f.id, f.value.slice(f.selectionStart, f.selectionEnd)];
  }), ['sharedInviteCode', code]);
  await s.page.evaluate(() => { delete navigator.clipboard.writeText; });
  await s.app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: origin() });
  await s.page.click('#sharedCopyCode');
  await s.page.waitForFunction(() => document.getElementById('sharedStatus').textContent === 'Invitation copied.');
  assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), code);

  await s.page.click('#sharedMembers');
  await idle(s.app);
  assert.deepEqual(await s.page.$$eval('#sharedMemberList > *', (n) => n.map((x) => [x.className, x.textContent])),
    [['', 'Members'], ['shared-member', 'This device · owner']]);
  // Closing hides both, and reopening shows neither.
  await s.page.keyboard.press('Escape');
  await s.page.waitForFunction(() => document.getElementById('sharedInvitation').hidden);
  await openDialog(s.page);
  await idle(s.app);
  assert.deepEqual([await shown(s.page, 'sharedInvitation'), await shown(s.page, 'sharedMemberList')], [false, false]);
  assert.deepEqual([await s.page.inputValue('#sharedInviteCode'), await text(s.page, '#sharedInviteExpiry')], ['', '']);
  // Another list hides both too.
  await s.page.click('#sharedInvite');
  await idle(s.app);
  await s.page.click('#sharedMembers');
  await idle(s.app);
  assert.deepEqual([await shown(s.page, 'sharedInvitation'), await shown(s.page, 'sharedMemberList')], [true, true]);
  await s.page.selectOption('#sharedSelect', { label: 'Work' });
  assert.equal(await shown(s.page, 'sharedInvitation'), false);
  assert.equal(await s.page.inputValue('#sharedInviteCode'), '');
  assert.equal(await shown(s.page, 'sharedMemberList'), false);
  assert.equal(await s.page.$eval('#sharedMemberList', (b) => b.childElementCount), 0);

  // Rename: cancelled and blank answers make no event.
  const events = () => s.sharing.disk.stored().lists[1].events.length;
  const count = events();
  s.app.answerConfirms(false, '   ', ' Office ');
  await s.page.click('#sharedRename');
  await s.page.click('#sharedRename');
  await settled(s.app);
  assert.equal(events(), count);
  await s.page.click('#sharedRename');
  await idle(s.app);
  assert.deepEqual(s.app.confirms.slice(-3), ['Shared list name', 'Shared list name', 'Shared list name']);
  assert.equal(await statusText(s.page), 'Name saved.');
  assert.equal(await s.page.$eval('#sharedSelect', (c) => c.selectedOptions[0].textContent), 'Office');

  // An invitation that arrives after the dialog was closed is not shown, not even after reopening.
  await s.page.selectOption('#sharedSelect', { label: 'Trip' });
  const release = s.sharing.hold('/v1/invite');
  await s.page.click('#sharedInvite');
  await s.page.waitForFunction(() => document.getElementById('sharedInteractive').disabled);
  await s.page.keyboard.press('Escape');
  release();
  await settled(s.app);
  await openDialog(s.page);
  await idle(s.app);
  assert.equal(await shown(s.page, 'sharedInvitation'), false);
  assert.equal(await s.page.inputValue('#sharedInviteCode'), '');
  assert.equal(s.sharing.requests.filter((r) => r.path === '/v1/invite').length, 3);
  void device;
});

test('joining: the pending box, retry, discard, and the editor\'s view of a joined list', async (t) => {
  const service = new SharingService();
  const owner = await openShared(t, { service });
  await openDialog(owner.page);
  await idle(owner.app);
  await activate(owner);
  await createShared(owner, 'Choir');
  await owner.page.fill('#sharedTaskNew', 'Sing');
  await owner.page.click('#sharedAddForm button[type=submit]');
  await idle(owner.app);
  await owner.page.click('#sharedInvite');
  await idle(owner.app);
  const code = await owner.page.inputValue('#sharedInviteCode');

  const s = await openShared(t, { service });
  await openDialog(s.page);
  await idle(s.app);
  s.sharing.tamper = () => { throw 'Online sharing unavailable. Local edits are preserved.'; };
  await s.page.fill('#sharedJoinCode', `  ${code}\n`);
  await s.page.click('#sharedJoinForm button[type=submit]');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Online sharing unavailable. Local edits are preserved.');
  assert.equal(await s.page.inputValue('#sharedJoinCode'), '');
  const visible = {};
  for (const id of ['sharedJoinForm', 'sharedPendingJoin', 'sharedActivatePanel', 'sharedWork']) visible[id] = await shown(s.page, id);
  assert.deepEqual(visible, { sharedJoinForm: false, sharedPendingJoin: true, sharedActivatePanel: false, sharedWork: false });
  await shot(s.page, 'pending-light');

  // Declined discard keeps it; retry finishes the join and gets the list.
  await s.page.click('#sharedDiscardJoin');
  assert.equal(s.app.confirms.at(-1), 'Discard the saved invitation? If the invitation has already been claimed, ask the owner for a new code.');
  assert.equal(await shown(s.page, 'sharedPendingJoin'), true);
  s.sharing.tamper = null;
  await s.page.click('#sharedRetryJoin');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Shared list is up to date.');
  assert.equal(await text(s.page, '#sharedIdentity'), 'This installation is activated.');
  assert.deepEqual(await rowTitles(s.page), ['Sing']);
  assert.equal(await text(s.page, '#sharedListStatus'), 'Member · Shared list · 0 pending changes');
  for (const id of ['sharedInvite', 'sharedMembers', 'sharedRename']) assert.equal(await shown(s.page, id), false, id);
  assert.equal(await s.page.$eval('#sharedSelect', (c) => c.selectedOptions[0].textContent), 'Choir');
  await shot(s.page, 'member-light');

  // A second installation whose join fails is discarded on request.
  const third = await openShared(t, { service });
  await openDialog(third.page);
  await idle(third.app);
  await third.page.fill('#sharedJoinCode', code);
  await third.page.click('#sharedJoinForm button[type=submit]');
  await idle(third.app);
  assert.equal(await statusText(third.page), 'Invitation expired, already used, or pilot capacity reached.');
  third.app.answerConfirms(true);
  await third.page.click('#sharedDiscardJoin');
  await idle(third.app);
  assert.equal(await statusText(third.page), 'Pending invitation discarded.');
  assert.equal(await shown(third.page, 'sharedJoinForm'), true);
  assert.equal(await shown(third.page, 'sharedActivatePanel'), true, 'shown, though the engine refuses it now');
});

test('polling: every 5 minutes while open, idle and unpaused; a failure pauses it until a user sync succeeds', async (t) => {
  const s = await openShared(t, { clock: true });
  await openDialog(s.page);
  await idle(s.app);
  await activate(s);
  await createShared(s, 'Polled');
  const syncs = () => s.sharing.requests.filter((r) => r.path === '/v1/sync').length;
  const tick = async () => {
    await s.page.clock.fastForward(300000);
    await idle(s.app);
  };
  let n = syncs();
  await tick();
  assert.equal(syncs(), n + 1, 'a tick syncs the selected list');

  // None while the editor is open.
  await s.page.fill('#sharedTaskNew', 'Edit me');
  await s.page.click('#sharedAddForm button[type=submit]');
  await idle(s.app);
  await s.page.click('#sharedTasks .taskbody');
  n = syncs();
  await tick();
  assert.equal(syncs(), n);
  await s.page.click('#sharedEditCancel');

  // A failed action pauses polling.
  s.sharing.tamper = (p, a) => { if (p === '/v1/sync') throw 'List access denied or sharing paused.'; return a; };
  await tick();
  assert.equal(await statusText(s.page), 'List access denied or sharing paused.');
  s.sharing.tamper = null;
  n = syncs();
  await tick();
  await tick();
  assert.equal(syncs(), n, 'paused');
  await s.page.click('#sharedSync');
  await idle(s.app);
  assert.equal(await statusText(s.page), 'Shared list is up to date.');
  n = syncs();
  await tick();
  assert.equal(syncs(), n + 1, 'resumed');

  // None while the dialog is closed.
  await s.page.click('#sharedClose');
  n = s.sharing.requests.length;
  await tick();
  assert.equal(s.sharing.requests.length, n);
});

test('the dialog in dark mode', async (t) => {
  const s = await openShared(t, { dark: true, local: [['Home', ['Milk']]] });
  await openDialog(s.page);
  await idle(s.app);
  await shot(s.page, 'fresh-dark');
  await activate(s);
  s.app.answerConfirms(true);
  await createShared(s, 'Family', s.ids.Home);
  await s.page.fill('#sharedTaskNew', 'Call grandma');
  await s.page.click('#sharedAddForm button[type=submit]');
  await idle(s.app);
  await s.page.click('#sharedInvite');
  await idle(s.app);
  await shot(s.page, 'invite-dark');
  await s.page.click('#sharedTasks article:has-text("Milk") .taskbody');
  await shot(s.page, 'editor-dark');
  assert.equal(await s.page.evaluate(() => document.documentElement.classList.contains('dark')), true);
});
