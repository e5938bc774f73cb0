// The bridge window.quorbit: its serial queue, its arguments, and the page's
// start when the shell or the first state is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Backend, tempDir, text, useBrowser } from './harness.mjs';

const { open, origin } = useBrowser();

for (const rejectWith of ['error', 'string']) {
  test(`calls reach the back end one at a time, in order, past a failure (shell rejects with ${rejectWith})`, async () => {
    const app = await open({ rejectWith });
    const { page, backend } = app;
    const first = backend.calls.length;
    const release = backend.hold('edit_item');
    await page.evaluate(() => {
      const settle = (p) => p.then((value) => ({ ok: true, value }), (reason) => ({ ok: false, reason, type: typeof reason }));
      window.results = Promise.all([
        settle(window.quorbit.edit('task', null, { title: 'first' })),
        settle(window.quorbit.edit('Task', null, { title: 'refused' })),
        settle(window.quorbit.state()),
        settle(window.quorbit.edit('list', null, { title: 'last' })),
      ]);
    });
    // The held first call keeps the others from even reaching the back end.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(backend.calls.length, first + 1);
    release();
    const results = await page.evaluate(() => window.results);
    const calls = backend.calls.slice(first);
    assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [
      ['edit_item', { kind: 'task', id: null, patch: { title: 'first' } }],
      ['edit_item', { kind: 'Task', id: null, patch: { title: 'refused' } }],
      ['get_state', {}],
      ['edit_item', { kind: 'list', id: null, patch: { title: 'last' } }],
    ]);
    for (let i = 1; i < calls.length; i += 1) {
      assert.ok(calls[i].arrived > calls[i - 1].settled, `call ${i} started only after call ${i - 1} answered`);
    }
    assert.equal(results[0].ok, true);
    assert.deepEqual(results[0].value.tasks.map((t) => t.title), ['first']);
    assert.deepEqual(results[1], { ok: false, reason: 'Invalid task or list data.', type: 'string' });
    assert.equal(results[2].ok, true);
    assert.deepEqual(results[2].value.tasks.map((t) => t.title), ['first']);
    assert.deepEqual(results[3].value.lists.map((l) => l.title), ['last']);
    assert.deepEqual(app.errors, []);
    await app.close();
  });
}

test('every bridge member sends its command with its argument object', async () => {
  const app = await open();
  const { page, backend } = app;
  const first = backend.calls.length;
  backend.refusals.export_backup = 'not now';
  backend.refusals.import_backup = 'not now';
  await page.evaluate(async () => {
    const q = window.quorbit;
    await Promise.allSettled([q.state(), q.export(), q.import(), q.openSupport(), q.edit('task', 'given-id', { done: true })]);
    q.onUpdate(() => { throw new Error('never called'); });
  });
  assert.deepEqual(backend.calls.slice(first).map((c) => [c.cmd, c.args]), [
    ['get_state', {}], ['export_backup', {}], ['import_backup', {}], ['open_support', {}],
    ['edit_item', { kind: 'task', id: 'given-id', patch: { done: true } }],
  ]);
  // The page's first call was get_state with an empty object.
  assert.deepEqual([backend.calls[0].cmd, backend.calls[0].args], ['get_state', {}]);
  assert.deepEqual(Object.keys(await page.evaluate(() => window.quorbit)).sort(),
    ['edit', 'export', 'import', 'onUpdate', 'openSupport', 'state']);
  await app.close();
});

test('without the shell object there is no bridge and the status keeps "Loading…"', async () => {
  const app = await open({ inject: false, load: false });
  const { page } = app;
  await page.goto(`${origin()}/index.html`);
  await page.waitForFunction(() => document.readyState === 'complete');
  assert.equal(await page.evaluate(() => window.quorbit), undefined);
  assert.equal(await text(page, '#status'), 'Loading…');
  assert.equal(await text(page, '#heading'), 'My Day');
  assert.equal(await page.locator('#views button').count(), 0);
  assert.equal(app.backend.calls.length, 0);
  assert.ok(app.errors.length >= 1);
  await app.close();
});

test('a failed first state leaves the page empty, says so, and controls that need a state do nothing', async () => {
  const backend = await Backend.start(tempDir());
  backend.refusals.get_state = 'Local storage is unavailable.';
  const app = await open({ backend, load: false });
  const { page } = app;
  await page.goto(`${origin()}/index.html`);
  await page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
  assert.equal(await text(page, '#status'), 'Local storage unavailable');
  assert.equal(await text(page, '#toast'), 'Local storage is unavailable.');
  assert.equal(await page.locator('#views button').count(), 0);
  assert.equal(await page.isVisible('#add'), false);
  assert.equal(await text(page, '#dataPath'), '');

  delete backend.refusals.get_state;
  await page.click('#newList');
  assert.equal(await page.evaluate(() => document.getElementById('listDialog').open), false);
  await page.fill('#search', 'x');
  assert.equal(await text(page, '#heading'), 'My Day');
  await page.click('#settings');
  app.answerConfirms(true, true);
  await page.click('#import');
  assert.deepEqual(app.confirms, []);
  // Export needs no state.
  backend.dialog(null);
  await page.click('#export');
  await page.waitForFunction(() => window.__kelvoryInFlight === 0);
  assert.deepEqual(backend.calls.map((c) => c.cmd), ['get_state', 'export_backup']);
  assert.deepEqual(app.errors, []);
  await app.close();
  await backend.close();
});
