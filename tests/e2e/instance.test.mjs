// Single instance: over the session bus, and by the folder lock where no bus answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dataHome, focusedWindow, launch, stop, until, waitForWindow, windowsNamed, within,
} from './harness.mjs';

test('a later launch exits 0, opens no window and focuses the first one', async (t) => {
  const { home } = dataHome(t);
  const first = launch(home);
  t.after(() => stop(first));
  const win = await waitForWindow('Kelvory');
  assert.notEqual(await focusedWindow(), win, 'without a window manager nothing has the focus yet');

  const later = await within(10000, launch(home, ['--some-argument', 'file.txt']).done, 'the later launch');
  assert.equal(later.code, 0);
  await until(focusedWindow, (focused) => focused === win, 'the first window to get the focus');
  assert.deepEqual(await windowsNamed('Kelvory'), [win]);
  assert.equal(first.child.exitCode, null, 'the first instance runs on');
});

test('where no session bus answers, the folder lock ends a later launch with exit code 0', async (t) => {
  const { home } = dataHome(t);
  const noBus = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kelvory-bus' };
  const first = launch(home, [], noBus);
  t.after(() => stop(first));
  const win = await waitForWindow('Kelvory');
  const later = await within(10000, launch(home, [], noBus).done, 'the later launch');
  assert.equal(later.code, 0);
  assert.deepEqual(await windowsNamed('Kelvory'), [win]);
  assert.equal(first.child.exitCode, null);
});
