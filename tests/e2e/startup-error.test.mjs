// A start that cannot load the task data reports it on stderr and in the
// error box, changes no file and ends with exit code 0 once the box is closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  dataHome, launch, pressReturn, screenshot, waitForWindow, windowsNamed, within,
} from './harness.mjs';

const cases = [
  {
    name: 'a data.json that parses but fails validation',
    content: '{"version":2,"device":"d1","clock":0,"ops":{}}',
    text: 'Invalid local database. Existing file was preserved.',
  },
  {
    name: 'a data.json that does not parse',
    content: '{"version":1,"device":"d1","clock":0,"ops":{}\n',
    text: 'EOF while parsing an object at line 2 column 1',
  },
  {
    name: 'a data.json that is a folder',
    folder: true,
    text: /^.+ \(os error \d+\)$/,
  },
];

for (const c of cases) {
  test(`${c.name}: the stderr line, the box, exit code 0 and the file unchanged`, async (t) => {
    const { home, folder } = dataHome(t);
    mkdirSync(folder, { recursive: true });
    const store = join(folder, 'data.json');
    if (c.folder) mkdirSync(store); else writeFileSync(store, c.content);
    const before = statSync(store).mtimeMs;

    const app = launch(home);
    t.after(() => { if (app.child.exitCode === null) app.child.kill('SIGKILL'); });
    const box = await waitForWindow('Kelvory startup error');
    const line = app.stderr().match(/^Kelvory startup error: (.*)$/m);
    assert.ok(line, 'the report line is on stderr');
    if (typeof c.text === 'string') assert.equal(line[1], c.text); else assert.match(line[1], c.text);
    assert.deepEqual(await windowsNamed('Kelvory'), [], 'the window "main" is closed while the box shows');
    await screenshot(`startup-error-${cases.indexOf(c)}`);
    await pressReturn(box);
    const end = await within(10000, app.done, 'the end after the box closed');
    assert.equal(end.code, 0);
    if (!c.folder) assert.equal(readFileSync(store, 'utf8'), c.content);
    assert.equal(statSync(store).mtimeMs, before);
  });
}

test('a build that cannot open a display reports on stderr and ends with exit code 0', async (t) => {
  const { home, folder } = dataHome(t);
  const app = launch(home, [], { DISPLAY: '', WAYLAND_DISPLAY: '' });
  const end = await within(10000, app.done, 'the end without a display');
  assert.equal(end.code, 0);
  assert.equal(end.stderr, 'Kelvory startup error: Could not open a window: no display is available.\n');
  assert.equal(statSync(folder, { throwIfNoEntry: false }), undefined, 'nothing was written');
});
