// The sharing area in the real window: Web Crypto seals and opens envelopes
// in the page as it is served from the executable, and the "Shared lists"
// dialog opens from the sidebar and gets its workspace through shared_load
// from the real protected file, its key in this session's Secret Service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataHome, until, webdriverSession } from './harness.mjs';

const LIST = '0f8fad5b-d9cb-469f-a165-70867728950e';
const DEVICE = '16fd2706-8baf-433b-82eb-8c7fada847da';
const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';

test('Web Crypto in the window seals and opens an envelope; a changed one does not open', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  const outcome = await page.executeAsync(`
    const done = arguments[arguments.length - 1];
    import('./cloud-crypto.js').then(async (m) => {
      const key = m.newListKey();
      const eventId = crypto.randomUUID();
      const event = { v: 1, listId: '${LIST}', id: eventId, actor: '${DEVICE}', n: 1, kind: 'list', target: '${LIST}', patch: { title: 'Ünïcode ✓' } };
      const envelope = await m.sealEvent(key, '${LIST}', eventId, event);
      const again = await m.sealEvent(key, '${LIST}', eventId, event);
      const back = await m.openEvent(key, '${LIST}', eventId, envelope);
      const flipped = envelope.slice(0, 40) + (envelope[40] === 'A' ? 'B' : 'A') + envelope.slice(41);
      let refused = null;
      try { await m.openEvent(key, '${LIST}', eventId, flipped); } catch (e) { refused = e.name; }
      let otherId = null;
      try { await m.openEvent(key, '${LIST}', crypto.randomUUID(), envelope); } catch (e) { otherId = e.name; }
      done({ key, envelope, different: envelope !== again, same: JSON.stringify(back) === JSON.stringify(event), refused, otherId, secure: isSecureContext });
    }, (e) => done({ error: String(e) }));
  `);
  assert.equal(outcome.error, undefined);
  assert.equal(outcome.secure, true);
  assert.match(outcome.key, /^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$/);
  assert.match(outcome.envelope, /^[A-Za-z0-9_-]+$/);
  assert.equal(outcome.different, true, 'a new IV for every seal');
  assert.equal(outcome.same, true);
  assert.equal(outcome.refused, 'OperationError');
  assert.equal(outcome.otherId, 'OperationError');
});

// An unlocked keyring on this test's session bus, its files under `home`; it
// takes over from any daemon the bus started earlier, whose keyring is locked.
function unlockedKeyring(home) {
  const runtime = join(home, 'run');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  execFileSync('sh', ['-c', 'printf test-password | gnome-keyring-daemon --replace --unlock --components=secrets'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'keyring-data'), XDG_RUNTIME_DIR: runtime },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

test('the dialog opens from the sidebar and shows the workspace that shared_load reads from the protected file', async (t) => {
  const { home, folder } = dataHome(t);
  unlockedKeyring(home);
  const page = await webdriverSession(t, home);
  const task = (id, n, patch) => ({ v: 1, listId: LIST, id, actor: DEVICE, n, kind: 'task', target: id.replace(/^.{8}/, 'aaaaaaaa'), patch });
  const doc = {
    version: 1,
    device: { id: DEVICE, token: 'ab'.repeat(32), registered: true },
    pendingJoin: null,
    lists: [{
      id: LIST, key: KEY, role: 'owner', ready: true, cursor: 3, clock: 3, outbox: [],
      events: [
        { v: 1, listId: LIST, id: '00000000-0000-4000-8000-000000000001', actor: DEVICE, n: 1, kind: 'list', target: LIST, patch: { title: 'Window list' } },
        task('00000000-0000-4000-8000-000000000002', 2, { title: 'Water the plants', done: false }),
        task('00000000-0000-4000-8000-000000000003', 3, { title: 'Pay the rent', done: true, due: '2027-01-31' }),
      ],
    }],
  };
  const saved = await page.executeAsync(`
    const [doc, done] = arguments;
    window.__KELVORY__.core.invoke('shared_save', { state: doc }).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));
  `, [doc]);
  assert.deepEqual(saved, { ok: null });
  const file = join(folder, 'shared-v1.dpapi');
  assert.ok(existsSync(file));
  for (const secret of ['Window list', 'Water the plants', KEY]) {
    assert.ok(!readFileSync(file).includes(secret), `the protected file does not hold ${secret}`);
  }

  // A fresh page: its engine has loaded nothing yet.
  await page.navigate(await page.url());
  await until(() => page.execute("return document.getElementById('status').textContent"), (s) => s && s !== 'Loading…', 'the page');
  await page.execute("document.getElementById('sharedButton').click()");
  const shown = await until(() => page.execute(`
    const $ = (id) => document.getElementById(id);
    if ($('sharedInteractive').disabled) return null;
    return {
      open: $('sharedDialog').open,
      status: $('sharedStatus').textContent,
      identity: $('sharedIdentity').textContent,
      list: $('sharedSelect').selectedOptions[0] && $('sharedSelect').selectedOptions[0].textContent,
      listStatus: $('sharedListStatus').textContent,
      rows: [...document.querySelectorAll('#sharedTasks article.task')].map((r) => [r.querySelector('.tasktitle').textContent, r.classList.contains('done')]),
    };
  `), (v) => v !== null, 'the opened dialog');
  assert.deepEqual(shown, {
    open: true,
    status: '',
    identity: 'This installation is activated.',
    list: 'Window list',
    listStatus: 'Owner · Shared list · 0 pending changes',
    rows: [['Pay the rent', true], ['Water the plants', false]],
  });
  // Nothing reached the local store.
  const state = await page.executeAsync(`
    const done = arguments[0];
    window.quorbit.state().then((s) => done(s.tasks.length + s.lists.length));
  `);
  assert.equal(state, 0);
});
