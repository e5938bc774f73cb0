// The invoke bridge between the page and the real back end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { writeStore } from '../support/large-store.mjs';
import { dataHome, running, sleep, webdriverSession } from './harness.mjs';

// Runs invoke(cmd, args) in the page; answers {ok: value} or {rejected: reason}.
const invoke = (page, cmd, args) => page.executeAsync(`
  const [cmd, args, done] = arguments;
  const call = args === null ? window.__KELVORY__.core.invoke(cmd) : window.__KELVORY__.core.invoke(cmd, args);
  call.then((value) => done({ ok: value }), (reason) => done({ rejected: reason, type: typeof reason }));
`, [cmd, args]);

test('a call reaches get_state and edit_item and the answers settle the promise', async (t) => {
  const { home, folder } = dataHome(t);
  const page = await webdriverSession(t, home);

  const state = await invoke(page, 'get_state', null);
  assert.deepEqual(state.ok, { lists: [], path: join(folder, 'data.json'), status: 'Local only · saved', tasks: [] });

  const edited = await invoke(page, 'edit_item', { kind: 'task', id: null, patch: { title: 'Milk' } });
  assert.equal(edited.ok.tasks.length, 1);
  assert.equal(edited.ok.tasks[0].title, 'Milk');
  assert.match(readFileSync(join(folder, 'data.json'), 'utf8'), /"Milk"/);

  const refused = await invoke(page, 'edit_item', { kind: 'task', id: 5, patch: {} });
  assert.equal(refused.type, 'string', 'a rejection carries the bare message');
  assert.match(refused.rejected, /id/);

  const unknown = await invoke(page, 'Get_State', {});
  assert.deepEqual(unknown, { rejected: 'command `Get_State` not found', type: 'string' });
});

test('answers of a large store arrive call after call, and the program stays up', async (t) => {
  // About 580 kB per answer: a reply carrying that as a script value ends the program at the second call.
  const { home, folder } = dataHome(t);
  writeStore(folder, 3000);
  const page = await webdriverSession(t, home);
  const first = await invoke(page, 'get_state', null);
  const id = first.ok.tasks[0].id;
  for (let i = 0; i < 4; i += 1) {
    const answer = i % 2 ? await invoke(page, 'get_state', null)
      : await invoke(page, 'edit_item', { kind: 'task', id, patch: { done: i === 0 } });
    assert.equal(answer.ok?.tasks?.length, 3000, `answer ${i + 2}: ${JSON.stringify(answer).slice(0, 200)}`);
  }
  const last = await invoke(page, 'get_state', null);
  assert.equal(last.ok.tasks.find((task) => task.id === id).done, false);
  assert.ok(running(page.pid), 'the program still runs');
});

test('the bridge refuses calls without the invoke key and exposes nothing else', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  const outcome = await page.executeAsync(`
    const done = arguments[0];
    const handler = window.webkit.messageHandlers.kelvory;
    const result = {};
    result.keys = Object.keys(window.__KELVORY__).concat(Object.keys(window.__KELVORY__.core));
    window.__KELVORY__ = null;
    result.replaced = window.__KELVORY__ === null;
    result.frozen = Object.isFrozen(window.__KELVORY__.core);
    Promise.allSettled([
      handler.postMessage({ cmd: 'get_state', args: {}, key: 'wrong-key-wrong-key!' }),
      handler.postMessage({ cmd: 'get_state', args: {} }),
    ]).then((answers) => {
      result.answers = answers.map((a) => a.status + ':' + (a.reason ? a.reason.message : a.value));
      done(result);
    });
  `);
  assert.deepEqual(outcome.keys, ['core', 'invoke']);
  assert.equal(outcome.replaced, false);
  assert.equal(outcome.frozen, true);
  for (const answer of outcome.answers) {
    assert.equal(answer, "rejected:The call was refused: it did not come from the application's page.");
  }

  // A page of another origin never gets into the view (the native side
  // refuses other origins too, tested with the bridge's checks): the load is
  // refused and the application's page keeps its bridge.
  await page.timeouts({ pageLoad: 3000 });
  await page.navigate('data:text/html,<title>elsewhere</title>').catch(() => { /* reported as a failed load */ });
  assert.equal(await page.url(), 'kelvory://app/index.html');
  const still = await page.executeAsync(`
    const done = arguments[0];
    window.__KELVORY__.core.invoke('get_state').then((s) => done(s.status), (e) => done('refused: ' + e));
  `);
  assert.equal(still, 'Local only · saved');
});

test('open_support launches the default browser with the support address', async (t) => {
  const { home } = dataHome(t);
  // A stand-in browser, made the default for https in this test's own folders,
  // writes the address it was given.
  const config = mkdtempSync(join(tmpdir(), 'kelvory-config-'));
  t.after(() => rmSync(config, { recursive: true, force: true }));
  const opened = join(home, 'opened.txt');
  mkdirSync(join(home, 'applications'));
  writeFileSync(join(home, 'applications', 'kelvory-test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test browser',
    `Exec=sh -c 'printf %s "$1" > ${opened}' sh %u`, 'MimeType=x-scheme-handler/https;', '',
  ].join('\n'));
  writeFileSync(join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=kelvory-test-browser.desktop\n');
  const page = await webdriverSession(t, home, { XDG_CONFIG_HOME: config });
  assert.deepEqual(await invoke(page, 'open_support', null), { ok: null });
  let url = '';
  for (let i = 0; i < 50 && !url; ++i) {
    url = existsSync(opened) ? readFileSync(opened, 'utf8') : '';
    if (!url) await sleep(100);
  }
  assert.equal(url, 'https://revolut.me/kelvory');
});
