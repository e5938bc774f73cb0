// The shell's own part in the real window: the page's script boxes as GTK
// dialogs owned by the window, closing the window with unsaved changes in the
// detail panel, the web view kept on the application's origin, and files and
// links dropped on the window taken by the shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  closeWindow, dataHome, dropOn, keysTo, launch, newWindowNamed, ownerOf, running, screenshot, until,
  waitForWindow, webdriverSession, windowsNamed, within,
} from './harness.mjs';

const run = promisify(execFile);
// Starts `body` (a function body) in the page after the current script ends, so
// the driver's call returns while a box it opens is still up; its value lands
// in window.answer as { value }.
const later = (page, body) => page.execute(`
  window.answer = null;
  setTimeout(() => { window.answer = { value: (() => { ${body} })() }; });`);
const answer = (page) => until(() => page.execute('return window.answer;'), (a) => a !== null, 'the answer');

const getState = (page) => page.executeAsync(`
  const done = arguments[0];
  window.__KELVORY__.core.invoke('get_state').then((s) => done(s.status), (e) => done('refused: ' + e));`);

const boxes = [
  { name: 'confirm, OK', body: "return confirm('Delete this?');", keys: ['Return'], value: true },
  { name: 'confirm, Escape', body: "return confirm('Delete this?');", keys: ['Escape'], value: false },
  { name: 'prompt, typed', body: "return prompt('Name?', 'old');", keys: ['ctrl+a', 'n', 'e', 'w', 'Return'], value: 'new' },
  { name: 'prompt, Escape', body: "return prompt('Name?', 'old');", keys: ['Escape'], value: null },
  { name: 'alert', body: "alert('Saved.'); return 'closed';", keys: ['Return'], value: 'closed' },
];

test('alert, confirm and prompt are GTK dialogs owned by the window, titled Kelvory', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  const main = await waitForWindow('Kelvory');
  for (const box of boxes) {
    await later(page, box.body);
    const dialog = await newWindowNamed('Kelvory', [main]);
    assert.equal(await ownerOf(dialog), main, `${box.name}: the dialog belongs to the window`);
    if (box === boxes[2]) await screenshot('prompt-dialog');
    await keysTo(dialog, ...box.keys);
    // (The driver refuses scripts while a box is open: wait for it to go first.)
    await until(() => windowsNamed('Kelvory'), (found) => found.length === 1, `${box.name}: the dialog to go`);
    assert.deepEqual(await answer(page), { value: box.value }, box.name);
  }
});

async function addAndOpen(page, title) {
  await until(() => page.execute("return document.getElementById('status').textContent;"),
    (status) => status !== 'Loading…', 'the first state');
  await page.execute(`
    const input = document.getElementById('newTask');
    input.value = arguments[0];
    document.querySelector('#add button[type="submit"]').click();`, [title]);
  await until(() => page.execute("return document.querySelectorAll('#tasks .taskbody').length;"),
    (n) => n === 1, 'the new task');
  await page.execute("document.querySelector('#tasks .taskbody').click();");
}

const panel = (page) => page.execute(
  "return { shown: !document.getElementById('detail').hidden, title: document.getElementById('title').value };");

test('closing the window with unsaved detail changes asks first; no keeps window and panel, yes closes', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  const main = await waitForWindow('Kelvory');
  await addAndOpen(page, 'Buy bread');
  await page.execute("document.getElementById('title').value = 'Buy bread and milk';");

  await closeWindow(main);
  const question = await newWindowNamed('Kelvory', [main]);
  assert.equal(await ownerOf(question), main);
  await screenshot('close-with-unsaved-changes');
  await keysTo(question, 'Escape');
  await until(() => windowsNamed('Kelvory'), (found) => found.length === 1, 'the question to go');
  assert.deepEqual(await windowsNamed('Kelvory'), [main], 'the window stays');
  assert.deepEqual(await panel(page), { shown: true, title: 'Buy bread and milk' }, 'the panel is as it was');
  assert.equal(await getState(page), 'Local only · saved');

  await closeWindow(main);
  const again = await newWindowNamed('Kelvory', [main]);
  await keysTo(again, 'Return');
  await until(async () => running(page.pid), (alive) => !alive, 'the program to end');
  assert.deepEqual(await windowsNamed('Kelvory'), []);
});

test('closing the window with nothing unsaved ends the program at once, with exit code 0', async (t) => {
  const { home } = dataHome(t);
  const app = launch(home);
  const main = await waitForWindow('Kelvory');
  await closeWindow(main);
  const end = await within(10000, app.done, 'the end after the close');
  assert.equal(end.code, 0);
});

test('loads of other addresses are refused: the page stays and still answers', async (t) => {
  const { home } = dataHome(t);
  const hostile = join(home, 'dropped.html');
  writeFileSync(hostile, '<title>dropped</title><p>not the app</p>');
  const page = await webdriverSession(t, home);
  await page.timeouts({ pageLoad: 3000 });
  for (const address of [`file://${hostile}`, 'https://127.15.0.1:9/', 'about:blank']) {
    await page.navigate(address).catch(() => { /* the refused load may be reported as an error */ });
    assert.equal(await page.url(), 'kelvory://app/index.html', address);
    assert.equal(await getState(page), 'Local only · saved', address);
  }
  // A load inside the application's own origin still goes.
  await page.navigate('kelvory://app/package.json');
  assert.equal(await page.url(), 'kelvory://app/package.json');
});

test('files and links dropped on the window are taken by the shell: the page never gets them', async (t) => {
  const { home } = dataHome(t);
  const hostile = join(home, 'dropped.html');
  writeFileSync(hostile, '<title>dropped</title><p>not the app</p>');
  const page = await webdriverSession(t, home);
  const main = await waitForWindow('Kelvory');
  await until(() => page.execute("return document.getElementById('status').textContent;"),
    (status) => status === 'Local only · saved', 'the first state');
  await page.execute(`
    window.dragEvents = [];
    for (const type of ['dragenter', 'dragover', 'drop']) {
      document.addEventListener(type, () => window.dragEvents.push(type), true);
    }`);
  const taken = { accepted: true, action: 'copy', requested: [], finished: true, dropped: true };
  for (const drop of [
    { name: 'an HTML file', offer: ['text/uri-list', `file://${hostile}\r\n`] },
    { name: 'a list of a link and a file, with its text', offer: [
      'text/uri-list', `https://127.23.0.1:9/\r\nfile://${hostile}\r\n`,
      'text/plain', `https://127.23.0.1:9/\nfile://${hostile}`] },
  ]) {
    assert.deepEqual(await dropOn(main, ...drop.offer), taken, `${drop.name}: the drop is taken, its data never read`);
    assert.deepEqual(await page.execute('return window.dragEvents;'), [], `${drop.name}: the page saw no drag`);
    assert.equal(await page.url(), 'kelvory://app/index.html', drop.name);
    assert.equal(await page.execute('return document.title;'), 'Kelvory', drop.name);
    assert.equal(await getState(page), 'Local only · saved', drop.name);
  }
  // Text dragged from outside is still the page's (this drag reaches the web view, which reads it).
  const text = await dropOn(main, 'text/plain', 'Buy milk');
  assert.ok(text.requested.includes('text/plain'), `the web view reads a dragged text: ${JSON.stringify(text)}`);
  assert.ok((await page.execute('return window.dragEvents;')).includes('dragenter'));
  assert.equal(await page.url(), 'kelvory://app/index.html');
});

test('in the real window too, a dialog opens with the focus on its first field', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  await until(() => page.execute("return document.getElementById('status').textContent;"),
    (status) => status !== 'Loading…', 'the first state');
  for (const [opener, dialog, focus] of [
    ['newList', 'listDialog', 'listName'], ['settings', 'prefs', 'export'], ['aboutButton', 'about', 'supportRevolut'],
    ['sharedButton', 'sharedDialog', 'sharedJoinCode'],
  ]) {
    await page.execute('document.getElementById(arguments[0]).click();', [opener]);
    const focused = await until(() => page.execute('return document.activeElement.id;'), (id) => id === focus,
      `the focus in ${dialog}`).catch(() => page.execute('return document.activeElement.id;'));
    assert.equal(focused, focus, dialog);
    await page.execute('document.getElementById(arguments[0]).close();', [dialog]);
  }
});
