// Single instance: one running instance per program folder, whether or not a session bus
// answers; a later launch hands its command line over and ends with exit code 0, and never
// waits long on an instance that does not answer (a stopped one, or one that is closing).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  closeWindow, dataHome, focusedWindow, launch, pressReturn, running, stop, until, waitForWindow,
  webdriverSession, windowsNamed, within,
} from './harness.mjs';

for (const { name, env } of [
  { name: 'over the session bus', env: {} },
  { name: 'where no session bus answers', env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kelvory-bus' } },
]) {
  test(`${name}, a later launch exits 0, opens no window and focuses the first one`, async (t) => {
    const { home } = dataHome(t);
    const first = launch(home, [], env);
    t.after(() => stop(first));
    const win = await waitForWindow('Kelvory');
    assert.notEqual(await focusedWindow(), win, 'without a window manager nothing has the focus yet');

    const later = await within(10000, launch(home, ['--some-argument', 'file.txt'], env).done, 'the later launch');
    assert.equal(later.code, 0);
    await until(focusedWindow, (focused) => focused === win, 'the first window to get the focus');
    assert.deepEqual(await windowsNamed('Kelvory'), [win]);
    assert.equal(first.child.exitCode, null, 'the first instance runs on');
  });
}

test('a later launch gives up on a running instance that does not answer and exits 0', async (t) => {
  const { home } = dataHome(t);
  const first = launch(home);
  t.after(() => stop(first));
  const win = await waitForWindow('Kelvory');
  // The running instance takes the message but never answers: the later launch waits 10 s at most.
  process.kill(first.child.pid, 'SIGSTOP');
  let later;
  try {
    later = await within(20000, launch(home).done, 'the later launch');
  } finally {
    process.kill(first.child.pid, 'SIGCONT');
  }
  assert.equal(later.code, 0);
  assert.equal(later.stderr, '');
  assert.deepEqual(await windowsNamed('Kelvory'), [win], 'no second window');
});

// A browser of the test's own for the Microsoft sign-in: it only notes the address it was given,
// so the sign-in goes on waiting for its answer (a task that runs on after the window is gone).
function fakeBrowser(home) {
  const opened = join(home, 'opened');
  const script = join(home, 'browser');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(home, 'applications'), { recursive: true });
  writeFileSync(join(home, 'applications', 'kelvory-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;\n`);
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=kelvory-test-browser.desktop\n');
  return { env: { XDG_CONFIG_HOME: join(home, 'config') }, opened };
}

test('a launch while the first instance is closing (window gone, a task still running) exits 0 and opens nothing', async (t) => {
  const { home, folder } = dataHome(t);
  const browser = fakeBrowser(home);
  const page = await webdriverSession(t, home, browser.env);
  const main = await waitForWindow('Kelvory');
  await page.execute("window.__KELVORY__.core.invoke('microsoft_preview').catch(() => {});");
  await until(async () => existsSync(browser.opened), (opened) => opened, 'the sign-in to open the browser');

  await closeWindow(main);
  await until(() => windowsNamed('Kelvory'), (found) => found.length === 0, 'the window to go');
  assert.ok(running(page.pid), 'the first instance is still closing: its sign-in waits');
  const later = await within(10000, launch(home, [], browser.env).done, 'the launch while the first closes');
  assert.equal(later.code, 0);
  assert.equal(later.stderr, '');
  assert.ok(running(page.pid), 'the launch ended while the first instance was still closing');
  assert.deepEqual(await windowsNamed('Kelvory'), [], 'it opened no window: no second writer of data.json');

  // Once the first instance has ended, a launch starts the program again.
  await until(async () => running(page.pid), (alive) => !alive, 'the first instance to end', 20000);
  const next = launch(home, [], browser.env);
  t.after(() => stop(next));
  await waitForWindow('Kelvory');
  assert.equal(next.child.exitCode, null);
  assert.ok(existsSync(join(folder, 'data.json')));
});

test('a program folder whose lock cannot be taken ends the start with the error box: no instance runs unguarded', async (t) => {
  const { home, folder } = dataHome(t);
  mkdirSync(join(folder, 'kelvory.lock'), { recursive: true });  // the lock file cannot be opened
  const app = launch(home);
  t.after(() => stop(app));
  const box = await waitForWindow('Kelvory startup error');
  assert.match(app.stderr(), /^Kelvory startup error: Could not lock the program folder: .+$/m);
  assert.deepEqual(await windowsNamed('Kelvory'), [], 'no window "main"');
  await pressReturn(box);
  const end = await within(10000, app.done, 'the end after the box closed');
  assert.equal(end.code, 0);
  assert.deepEqual(readdirSync(folder), ['kelvory.lock'], 'no data.json and no door were made');
});
