// Two installations share a list end to end: two data folders, two test
// hosts (the real relay and the real protected workspace file), two pages in
// Chromium, one fake sharing server over HTTPS with a test root made for this
// run. The owner activates, copies a local list into a new shared list and
// invites; the second installation joins by the code on a fresh data folder;
// both edit, both sync, both show the same tasks, and neither main view
// changes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Backend, seed, settled, tempDir, text, useBrowser } from './harness.mjs';
import { SharingService, startSharingServer } from '../fakes/sharing-server.mjs';
import { makeTestRoot } from '../support/tls.mjs';

const OCTET = 13;
const { open, origin } = useBrowser();
const shotDir = process.env.KELVORY_ARTIFACTS_DIR || path.join(process.env.KELVORY_BUILD_DIR || 'build', 'test-artifacts');

let root;
let server;
const service = new SharingService();

before(async () => {
  root = makeTestRoot();
  server = await startSharingServer(root, OCTET, service);
});

after(async () => {
  await server?.close();
  root?.remove();
});

async function installation(t, local = [], { dark = false } = {}) {
  const dataDir = tempDir();
  const backend = await Backend.start(dataDir, { config: { sharing_base: server.origin, tls_roots: root.rootPem } });
  const ids = {};
  for (const [title, tasks] of local) {
    const state = await seed(backend, 'list', { title });
    ids[title] = state.lists.find((l) => l.title === title).id;
    for (const [task, more] of tasks) await seed(backend, 'task', { title: task, list: ids[title], done: false, important: false, ...more });
  }
  const app = await open({ backend, dataDir, load: false });
  t.after(async () => {
    await app.close();
    await backend.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  if (dark) await app.page.addInitScript(() => localStorage.setItem('dark', 'true'));
  await app.page.goto(`${origin()}/index.html`);
  await app.page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
  return { app, page: app.page, backend, dataDir, ids };
}

async function idle(s) {
  await s.page.waitForFunction(() => !document.getElementById('sharedInteractive').disabled);
  await settled(s.app);
}

const status = (s) => text(s.page, '#sharedStatus');
const rows = (s) => s.page.$$eval('#sharedTasks article.task', (n) => n.map((r) => [r.querySelector('.tasktitle').textContent, r.classList.contains('done')]));
const mainView = (s) => s.page.evaluate(() => window.quorbit.state());

async function shot(s, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  await s.page.screenshot({ path: path.join(shotDir, `shared-e2e-${name}.png`) });
}

test('two installations share a list end to end', async (t) => {
  const a = await installation(t, [['Groceries', [['Milk', {}], ['Bread', { due: '2027-02-03', important: true }]]], ['Empty', []]]);
  const aBefore = await mainView(a);

  await a.page.click('#sharedButton');
  await idle(a);
  const device = service.issueDevice();
  await a.page.$eval('#sharedActivatePanel', (d) => { d.open = true; });
  await a.page.fill('#sharedActivationCode', device.code);
  await a.page.click('#sharedActivateForm button[type=submit]');
  await idle(a);
  assert.equal(await status(a), 'Pilot device activated.');

  a.app.answerConfirms(true);
  await a.page.fill('#sharedListName', 'Family groceries');
  await a.page.selectOption('#sharedCopyFrom', a.ids.Groceries);
  await a.page.click('#sharedCreateForm button[type=submit]');
  await idle(a);
  assert.equal(await status(a), 'Shared list is up to date.');
  assert.deepEqual(await rows(a), [['Bread', false], ['Milk', false]]);
  assert.equal(await text(a.page, '#sharedTasks article:has-text("Bread") .meta'), 'Due 2027-02-03 · Important');

  await a.page.click('#sharedInvite');
  await idle(a);
  assert.equal(await status(a), 'Invitation ready.');
  const code = await a.page.inputValue('#sharedInviteCode');
  await shot(a, 'owner-invite');

  // The second installation: a fresh data folder, no device.
  const b = await installation(t, [['Private', [['Diary', {}]]]], { dark: true });
  const bBefore = await mainView(b);
  await b.page.click('#sharedButton');
  await idle(b);
  assert.equal(await text(b.page, '#sharedIdentity'), 'Join an invitation or activate an initial pilot device.');
  await b.page.fill('#sharedJoinCode', code);
  await b.page.click('#sharedJoinForm button[type=submit]');
  await idle(b);
  assert.equal(await status(b), 'Shared list is up to date.');
  assert.equal(await text(b.page, '#sharedIdentity'), 'This installation is activated.');
  assert.equal(await text(b.page, '#sharedListStatus'), 'Member · Shared list · 0 pending changes');
  assert.deepEqual(await rows(b), [['Bread', false], ['Milk', false]]);

  // Both edit, both sync.
  await a.page.fill('#sharedTaskNew', 'Cheese');
  await a.page.click('#sharedAddForm button[type=submit]');
  await idle(a);
  await b.page.check('#sharedTasks article:has-text("Milk") input[type=checkbox]');
  await idle(b);
  await b.page.fill('#sharedTaskNew', 'Apples');
  await b.page.click('#sharedAddForm button[type=submit]');
  await idle(b);
  assert.equal(await text(b.page, '#sharedListStatus'), 'Member · Shared list · 2 pending changes');
  for (const s of [a, b, a]) {
    await s.page.click('#sharedSync');
    await idle(s);
    assert.equal(await status(s), 'Shared list is up to date.');
  }
  const expected = [['Apples', false], ['Bread', false], ['Cheese', false], ['Milk', true]];
  assert.deepEqual(await rows(a), expected);
  assert.deepEqual(await rows(b), expected);
  await shot(a, 'owner-synced');
  await shot(b, 'member-synced-dark');

  // The owner sees both devices.
  await a.page.click('#sharedMembers');
  await idle(a);
  const members = await a.page.$$eval('#sharedMemberList .shared-member', (n) => n.map((x) => x.textContent));
  assert.equal(members.length, 2);
  assert.equal(members[0], 'This device · owner');
  assert.match(members[1], /^[0-9a-f-]{36} · editor$/);

  // Neither main view changed, and no page called edit_item.
  for (const [s, before] of [[a, aBefore], [b, bBefore]]) {
    assert.deepEqual(await mainView(s), before);
    assert.equal(s.backend.sent('edit_item').length, 0);
    await s.page.click('#sharedClose');
    assert.ok(!(await s.page.textContent('main')).includes('Cheese'));
    assert.ok(!(await s.page.textContent('#lists')).includes('Family groceries'));
  }

  // The workspace lives in the protected file; neither it nor the server holds the text.
  for (const s of [a, b]) {
    const file = fs.readFileSync(path.join(s.dataDir, 'shared-v1.dpapi'));
    for (const secret of ['Family groceries', 'Cheese', 'Apples']) {
      assert.ok(!file.includes(secret), `the protected file does not hold ${secret}`);
    }
  }
  const stored = JSON.stringify(service.rows());
  for (const secret of ['Family groceries', 'Cheese', 'Apples', 'Milk', code.split('.')[3]]) {
    assert.ok(!stored.includes(secret), `the server does not hold ${secret}`);
  }

  // A second opening on the owner's side reads the file no more, and a new
  // page on the same data folder gets the workspace back from it.
  await a.page.click('#sharedButton');
  await idle(a);
  assert.equal(a.backend.sent('shared_load').length, 1);
  await a.page.reload();
  await a.page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
  await a.page.click('#sharedButton');
  await idle(a);
  assert.deepEqual(await rows(a), expected);
  assert.deepEqual(a.app.errors, []);
  assert.deepEqual(b.app.errors, []);
});
