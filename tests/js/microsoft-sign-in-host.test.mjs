// The Microsoft sign-in and Graph reading through the real test host against
// the fake Microsoft services over real TLS. The test plays the browser: it
// takes the authorization address from the host's opener line, lets the fake
// identity platform answer it, and calls the redirect address on the
// program's own listener.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Host, stopAll } from '../support/host.mjs';
import { makeTestRoot } from '../support/tls.mjs';
import { startMicrosoftFake } from '../fakes/microsoft.mjs';

const root = makeTestRoot();
after(async () => { await stopAll(); root.remove(); });

async function withImport(t, { config = {} } = {}) {
  const ms = await startMicrosoftFake(root, 10);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-ms-host-'));
  const host = await Host.start(path.join(dir, 'app'), { config: { ...ms.config, ...config } });
  t.after(async () => {
    await host.close();
    await ms.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { ms, host };
}

// The browser at the authorization address: the fake identity platform's
// 302 back to the listener (checked against the test root).
function authorizeOverHttps(address) {
  return new Promise((resolve, reject) => {
    https.get(address, { ca: root.rootCert }, (res) => {
      res.resume();
      if (res.statusCode !== 302) reject(new Error(`authorization answered ${res.statusCode}`));
      else resolve(res.headers.location);
    }).on('error', reject);
  });
}

// The browser at the listener: status, heading and the page.
async function visit(address) {
  const answer = await fetch(address, { redirect: 'manual' });
  const page = await answer.text();
  return { status: answer.status, heading: /<h1>(.*?)<\/h1>/.exec(page)?.[1], page, headers: answer.headers };
}

test('sign-in, token exchange and Graph reading end in the preview of every list', async (t) => {
  const { ms, host } = await withImport(t);
  const [groceries] = ms.setLists([
    { displayName: 'Groceries', tasks: [{ title: 'Milk', status: 'completed', checklistItems: [{ displayName: '2 l' }] }, { title: 'Eggs' }] },
    { displayName: 'Work', tasks: [] },
  ]);
  const preview = host.start('microsoft_preview');
  const open = await host.event('open');
  const params = [...new URL(open.url).searchParams.keys()];
  assert.deepEqual(params, ['client_id', 'response_type', 'redirect_uri', 'response_mode', 'scope', 'state',
    'code_challenge', 'code_challenge_method', 'prompt']);

  const callback = await authorizeOverHttps(open.url);
  // A stray request first: the listener answers 400 and waits on.
  const stray = await visit(new URL('/favicon.ico', callback));
  assert.equal(stray.status, 400);
  assert.equal(stray.heading, 'Invalid sign-in callback.');
  const page = await visit(callback);
  assert.equal(page.status, 200);
  assert.equal(page.heading, "You're signed in.");
  assert.equal(page.headers.get('cache-control'), 'no-store');

  const answer = await host.answer(preview);
  assert.equal(answer.ok, true, answer.error);
  assert.deepEqual(answer.value.map((list) => [list.title, list.total, list.completed]), [['Groceries', 2, 1], ['Work', 0, 0]]);
  assert.match(answer.value[0].id, /^ms-list-[0-9a-f]{64}$/);
  await host.event('focus');

  const token = ms.requests.find((r) => r.kind === 'token');
  assert.deepEqual(token.form.map(([name]) => name), ['client_id', 'grant_type', 'code', 'code_verifier', 'redirect_uri', 'scope']);
  assert.equal(Object.fromEntries(token.form).redirect_uri, new URL(open.url).searchParams.get('redirect_uri'));
  assert.deepEqual(ms.requests.map((r) => r.kind),
    ['authorize', 'token', 'lists', 'tasks', 'checklistItems', 'checklistItems', 'tasks']);
  assert.ok(ms.requests[3].path.includes(encodeURIComponent(groceries.id).replaceAll('%2B', '+').replaceAll('%3D', '=')));
  // The listener is gone: a late callback finds nobody.
  await assert.rejects(fetch(callback));
});

test('a cancel while the sign-in waits ends the preview at once', async (t) => {
  const { host } = await withImport(t);
  const preview = host.start('microsoft_preview');
  await host.event('open');
  await new Promise((resolve) => setTimeout(resolve, 200));
  const started = Date.now();
  assert.equal(await host.ok('microsoft_cancel'), null);
  const answer = await host.answer(preview);
  const took = Date.now() - started;
  assert.equal(answer.error, 'Import cancelled.');
  assert.ok(took < 400, `answered after ${took} ms`);
  // The flag stays set until the next preview clears it: that one waits for its sign-in again.
  const next = host.start('microsoft_preview');
  await host.event('open', 2);
  assert.equal(host.answers.has(next), false);
  await host.ok('microsoft_cancel');
  assert.equal((await host.answer(next)).error, 'Import cancelled.');
});

test('the sign-in times out when the browser never comes back', async (t) => {
  const { host } = await withImport(t, { config: { signin_timeout_ms: 300 } });
  const answer = await host.call('microsoft_preview');
  assert.equal(answer.error, 'Microsoft sign-in timed out. Try again.');
});

test('a refusal from Graph reaches the page unchanged', async (t) => {
  const { ms, host } = await withImport(t);
  ms.setLists([{ displayName: 'Groceries', tasks: [{ title: 'Milk' }] }]);
  ms.script({ kind: 'tasks' }, { status: 429, headers: { 'Retry-After': '5' }, json: { error: { code: 'TooManyRequests', message: 'Too many requests.' } } });
  const preview = host.start('microsoft_preview');
  const open = await host.event('open');
  assert.equal((await visit(ms.authorize(open.url))).status, 200);
  assert.equal((await host.answer(preview)).error, 'Microsoft is limiting requests. Please try again later.');
});

test('the test host refuses a sign-in time-out that is no number', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-ms-host-'));
  try {
    const host = Host.spawn(path.join(dir, 'app'), { config: { signin_timeout_ms: '3s' } });
    const { code } = await host.exited;
    assert.equal(code, 2);
    assert.match(host.stderr, /signin_timeout_ms/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
