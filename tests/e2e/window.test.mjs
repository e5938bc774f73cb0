// The window "main" and the embedded page under its policy, driven as a real
// process (WebKitWebDriver for the page, xdotool/xprop for the window).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  appId, clickAt, dataHome, geometry, keysTo, launch, screenshot, stop, until, waitForWindow, webdriverSession,
} from './harness.mjs';
import { writeStore } from '../support/large-store.mjs';

const run = promisify(execFile);

test('the window "main" opens at 1200x760, at least 900x500, with its icon and the page', async (t) => {
  const { home } = dataHome(t);
  const app = launch(home);
  t.after(() => stop(app));
  const win = await waitForWindow('Kelvory');
  const size = await geometry(win);
  assert.equal(size.WIDTH, '1200');
  assert.equal(size.HEIGHT, '760');
  const { stdout: hints } = await run('xprop', ['-id', win, 'WM_NORMAL_HINTS', '_NET_WM_ICON']);
  assert.match(hints, /minimum size: 900 by 500/);
  assert.doesNotMatch(hints, /maximum size/);
  assert.match(hints, /_NET_WM_ICON\(CARDINAL\) = \s*Icon \(128 x 128\)/);
  await screenshot('window');
});

test('the process shows as kelvory and the window carries the class the desktop entry names', async (t) => {
  const { home } = dataHome(t);
  const app = launch(home);
  t.after(() => stop(app));
  const win = await waitForWindow('Kelvory');
  const pid = app.child.pid;
  assert.equal(readFileSync(`/proc/${pid}/comm`, 'utf8'), 'kelvory\n');
  const { stdout: found } = await run('pgrep', ['-x', 'kelvory']);
  assert.ok(found.split('\n').includes(String(pid)), `pgrep -x kelvory finds ${pid}: ${found}`);

  const entry = readFileSync(join(process.env.KELVORY_BUILD_DIR, 'data', `${appId}.desktop`), 'utf8');
  const wmClass = entry.match(/^StartupWMClass=(.*)$/m)[1];
  assert.equal(wmClass, appId);
  const { stdout: classes } = await run('xprop', ['-id', win, 'WM_CLASS']);
  assert.equal(classes.trim(), `WM_CLASS(STRING) = "${wmClass}", "${wmClass}"`);
  const { stdout: pidProp } = await run('xprop', ['-id', win, '_NET_WM_PID']);
  assert.equal(pidProp.trim(), `_NET_WM_PID(CARDINAL) = ${pid}`);
});

test('the page runs under its content-security policy', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  assert.equal(await page.url(), 'kelvory://app/index.html');

  const outcome = await page.executeAsync(`
    const done = arguments[arguments.length - 1];
    const result = { violations: [] };
    document.addEventListener('securitypolicyviolation', (e) => {
      result.violations.push(e.violatedDirective);
      result.policy = e.originalPolicy;
    });
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.head.appendChild(inline);
    result.inlineRan = window.inlineRan === true;

    const clicked = document.createElement('div');
    clicked.setAttribute('onclick', 'window.handlerRan = true;');
    document.body.appendChild(clicked);
    clicked.click();
    result.handlerRan = window.handlerRan === true;

    let evalRan = false;
    try { evalRan = eval('true'); } catch { evalRan = false; }
    result.evalRan = evalRan;

    const positioned = document.createElement('div');
    positioned.style.left = '12px';
    result.styleProperty = positioned.style.left;

    fetch('http://127.0.0.1:9/').then(() => { result.fetched = true; }, () => { result.fetched = false; })
      .then(() => {
        const own = document.createElement('script');
        own.src = '/package.json?as-script';
        own.onerror = () => { result.ownScript = 'error'; finish(); };
        own.onload = () => { result.ownScript = 'loaded'; finish(); };
        document.head.appendChild(own);
      });
    // The violation events come as tasks of their own: answer once both have arrived.
    function finish() {
      const reported = () => result.violations.includes('connect-src')
        && result.violations.some((v) => v.startsWith('script-src'));
      if (reported()) done(result);
      else document.addEventListener('securitypolicyviolation', () => { if (reported()) done(result); });
    }
  `);
  assert.equal(outcome.inlineRan, false, 'an inline script is refused');
  assert.equal(outcome.handlerRan, false, 'an event-handler attribute is refused');
  assert.equal(outcome.evalRan, false, 'eval is refused');
  assert.equal(outcome.fetched, false, 'a fetch to a server is refused');
  assert.equal(outcome.styleProperty, '12px', 'a script may still set style properties');
  assert.ok(outcome.violations.includes('script-src-elem') || outcome.violations.includes('script-src'));
  assert.ok(outcome.violations.includes('connect-src'));
  assert.match(outcome.policy,
    /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self'; img-src 'self' data:; connect-src ipc: kelvory:\/\/ipc; object-src 'none'; base-uri 'none'; form-action 'none'$/);
  // "/package.json" is served (as JSON: nosniff makes the engine refuse it as
  // a script, which shows the request reached the file and its type).
  assert.equal(outcome.ownScript, 'error');

  // A same-origin script runs: the page's own scripts drew the views.
  const drawn = await page.execute(`
    return { bridge: typeof window.quorbit, views: document.querySelectorAll('#views > *').length };
  `);
  assert.equal(drawn.bridge, 'object');
  assert.ok(drawn.views > 0, 'the page scripts rendered the views');
  await screenshot('csp');

  await page.navigate('kelvory://app/package.json');
  const manifest = await page.execute('return [document.contentType, document.body.innerText]');
  assert.equal(manifest[0], 'application/json');
  assert.deepEqual(JSON.parse(manifest[1]), JSON.parse(readFileSync(join(process.cwd(), 'ui/package.json'), 'utf8')));
  await page.navigate('kelvory://app/no-such-file.js');
  assert.equal(await page.execute('return document.body.innerText'), 'Not found');
});

test('local storage lasts from one run to the next', async (t) => {
  const { home } = dataHome(t);
  const first = await webdriverSession(t, home);
  await first.execute("localStorage.setItem('dark', 'true');");
  await first.end();
  const second = await webdriverSession(t, home);
  assert.equal(await second.execute("return localStorage.getItem('dark');"), 'true');
});

test('a list name wider than the detail panel does not make the panel scroll sideways', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  await until(() => page.execute("return document.getElementById('status').textContent;"),
    (status) => status !== 'Loading…', 'the first state');
  const widths = await page.executeAsync(`
    const done = arguments[0];
    (async () => {
      await edit('list', null, { title: 'Home and garden, with a name far longer than the list box is wide' });
      await edit('task', null, { title: 'Pay rent', list: state.lists[0].id, done: false, important: false, myDay: today() });
      document.querySelector('#tasks .taskbody').click();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const panel = document.getElementById('detail');
      return { list: document.getElementById('list').selectedOptions[0].textContent.length,
        scroll: panel.scrollWidth, client: panel.clientWidth };
    })().then(done, (e) => done(String(e)));
  `);
  assert.ok(widths.list > 60, JSON.stringify(widths));
  await screenshot('detail-long-list-name');
  assert.equal(widths.scroll, widths.client, 'the panel has nothing to scroll to sideways');
});

// The program over `count` tasks (tests/support/large-store.mjs), showing "All tasks" once it is
// drawn, with the spot of its first open row: the row's id and the middle of its box, the middle of
// the view's button and the scroll position. `choose(key, what)` picks a view and waits until drawn.
async function longView(t, count) {
  const { home, folder } = dataHome(t);
  writeStore(folder, count);
  const page = await webdriverSession(t, home);
  const win = await waitForWindow('Kelvory');
  const drawn = (what) => until(() => page.execute(
    'return state !== null && state.tasks.length > 0 && !drawPending && !changing;'), (done) => done, what);
  const choose = async (key, what) => {
    await page.execute("[...document.querySelectorAll('#views button')].find((b) => b.dataset.key === arguments[0]).click();", [key]);
    await drawn(what);
  };
  await drawn('the first state');
  await choose('all', 'the view "All tasks"');
  const spot = await page.execute(`
    const place = (node) => { const { left, top, width, height } = node.getBoundingClientRect(); return { x: left + width / 2, y: top + height / 2 }; };
    const row = document.querySelector('#tasks article:not(.done)');
    return { id: row.dataset.id, box: place(row.querySelector('input')), scroll: $('tasks').parentElement.scrollTop,
      all: place([...document.querySelectorAll('#views button')].find((b) => b.dataset.key === 'all')) };
  `);
  return { page, win, spot, choose };
}

// From another view, "All tasks" chosen with the mouse and, 50 ms later while it still fills in
// thousands of rows over many frames, a click on the box of `spot`.
async function clickWhileAllFills(win, spot) {
  const at = (point) => ['mousemove', '--window', win, '--sync', String(Math.round(point.x)), String(Math.round(point.y)), 'click', '1'];
  await keysTo(win);
  await run('xdotool', [...at(spot.all), 'sleep', '0.05', ...at(spot.box)]);
}

test('a row ticked with the mouse in a long view leaves for "Completed" without taking the view along, and keeps the focus', async (t) => {
  const { page, win, spot } = await longView(t, 3000);
  assert.equal(spot.scroll, 0);
  await clickAt(win, spot.box.x, spot.box.y);
  const after = await until(() => page.execute(`
    const row = document.querySelector('#tasks article[data-id="' + arguments[0] + '"]');
    return { done: Boolean(row && row.classList.contains('done')) && !drawPending,
      scroll: $('tasks').parentElement.scrollTop, focused: Boolean(row) && document.activeElement === row.querySelector('input') };
  `, [spot.id]), (seen) => seen.done, 'the ticked row among the completed ones');
  await screenshot('tick-long-view');
  assert.deepEqual(after, { done: true, scroll: 0, focused: true });
});

test('a click while a long view fills in is answered within a frame or two of the fill, and ticks its row', async (t) => {
  const { page, win, spot, choose } = await longView(t, 10000);
  await choose('inbox', 'the view "Tasks"');
  await page.execute(`
    window.pressed = null;
    $('tasks').addEventListener('mousedown', (event) => {
      window.pressed = { filling: drawPending, waited: Math.round(performance.now() - event.timeStamp) };
    }, { once: true });
  `);
  await clickWhileAllFills(win, spot);
  await until(() => page.execute("return window.pressed !== null && !drawPending && !changing;"), (done) => done,
    'the click and the fill');
  const seen = await page.execute(`
    const row = document.querySelector('#tasks article[data-id="' + arguments[0] + '"]');
    return { pressed: window.pressed, done: row.classList.contains('done'), focused: document.activeElement === row.querySelector('input') };
  `, [spot.id]);
  // The click came during the fill, and the page answered it within a frame or two of the fill's,
  // not after the frames of thousands of rows each (some 350-550 ms here).
  assert.equal(seen.pressed.filling, true, `the click came during the fill: ${JSON.stringify(seen)}`);
  assert.ok(seen.pressed.waited < 250, `the click waited ${seen.pressed.waited} ms`);
  assert.equal(seen.done, true);
  assert.equal(seen.focused, true);
});

test('a row ticked while a long view fills in keeps the focus on its box, so a key pressed at once reaches it', async (t) => {
  const { page, win, spot, choose } = await longView(t, 10000);
  await choose('inbox', 'the view "Tasks"');
  await page.execute(`
    window.spaced = null;
    document.addEventListener('keydown', (event) => {
      if (event.key === ' ') window.spaced = { filling: drawPending, onBox: document.activeElement.type === 'checkbox' };
    }, { capture: true, once: true });
  `);
  await clickWhileAllFills(win, spot);
  // Once the tick is stored, and while the rest of the view still comes in, Space on the same box.
  await until(() => page.execute("return state.tasks.find((t) => t.id === arguments[0]).done === true && !changing;", [spot.id]),
    (stored) => stored, 'the tick');
  await run('xdotool', ['key', 'space']);
  await until(() => page.execute("return window.spaced !== null && !drawPending && !changing;"), (done) => done,
    'the key and the fill');
  const seen = await page.execute(`
    const row = document.querySelector('#tasks article[data-id="' + arguments[0] + '"]');
    return { spaced: window.spaced, stored: state.tasks.find((t) => t.id === arguments[0]).done === true,
      shown: row.classList.contains('done'), focused: document.activeElement === row.querySelector('input'),
      scroll: $('tasks').parentElement.scrollTop };
  `, [spot.id]);
  // The key reached the box. (Whether it also took the tick back is not checked: a slice may move
  // the row between the key's press and its release.)
  assert.deepEqual(seen.spaced, { filling: true, onBox: true }, `Space during the fill: ${JSON.stringify(seen)}`);
  assert.deepEqual({ shown: seen.shown, focused: seen.focused, scroll: seen.scroll }, { shown: seen.stored, focused: true, scroll: 0 });
});
