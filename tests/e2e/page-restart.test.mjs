// The page in the real window, driven by WebKitWebDriver: a task added in one
// run is there in the next, dark mode set in one run starts the next, and
// screenshots of the main view in both themes go to the build folder's test-artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { dataHome, painted, screenshot, until as poll, webdriverSession } from './harness.mjs';

// Polls `body` (a function body answering a value) until `ok(value)` or 10 s.
const until = (page, body, ok, what) => poll(() => page.execute(body), ok, what);

const loaded = (page) => until(page, "return document.getElementById('status').textContent;",
  (s) => s !== 'Loading…', 'the first state');
const titles = (page) => page.execute(
  "return [...document.querySelectorAll('#tasks .tasktitle')].map((n) => n.textContent);");

async function add(page, title) {
  await page.execute(`
    const input = document.getElementById('newTask');
    input.value = arguments[0];
    document.querySelector('#add button[type="submit"]').click();`, [title]);
  await until(page, 'return document.getElementById("newTask").value;', (v) => v === '', `adding ${title}`);
}

// The screen shot, cut to the window (it opens at the screen's top-left corner, 1200 x 760).
async function keepShot(page, name) {
  await painted(page);
  const file = await screenshot(name);
  await promisify(execFile)('convert', [file, '-crop', '1200x760+0+0', '+repage', file]);
  return file;
}

test('a task added in the window is still there after a restart, and so is dark mode', async (t) => {
  const { home, folder } = dataHome(t);

  const first = await webdriverSession(t, home);
  assert.equal(await loaded(first), 'Local only · saved');
  assert.equal(await first.execute("return document.documentElement.classList.contains('dark');"), false);
  for (const title of ['Buy bread', 'Call the plumber', 'Plan the weekend trip']) await add(first, title);
  await first.execute("document.querySelector('#tasks article .star').click();");
  await until(first, "return document.querySelectorAll('#tasks .star.on').length;", (n) => n === 1, 'the star');
  await first.execute("document.querySelector('#tasks article:last-of-type input[type=checkbox]').click();");
  await until(first, "return document.querySelectorAll('#tasks .task.done').length;", (n) => n === 1, 'the tick');
  assert.deepEqual((await titles(first)).sort(), ['Buy bread', 'Call the plumber', 'Plan the weekend trip']);
  await keepShot(first, 'page-main-light');

  await first.execute(`
    document.getElementById('settings').click();
    document.getElementById('dark').click();
    document.querySelector('#prefs [data-close="prefs"]').click();`);
  assert.equal(await first.execute("return document.documentElement.classList.contains('dark');"), true);
  await keepShot(first, 'page-main-dark');
  await first.end();

  const stored = JSON.parse(readFileSync(join(folder, 'data.json'), 'utf8'));
  const ops = Array.isArray(stored.ops) ? stored.ops : Object.values(stored.ops);
  assert.ok(ops.some((op) => op.field === 'title' && op.value === 'Buy bread'));

  const second = await webdriverSession(t, home);
  await loaded(second);
  assert.deepEqual((await titles(second)).sort(), ['Buy bread', 'Call the plumber', 'Plan the weekend trip']);
  assert.equal(await second.execute("return document.getElementById('heading').textContent;"), 'My Day');
  assert.equal(await second.execute("return document.documentElement.classList.contains('dark');"), true);
  assert.equal(await second.execute("return document.getElementById('dark').checked;"), true);
  await second.end();
});
