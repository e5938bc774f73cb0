// The detail panel, the list dialog, deletions, failed changes and `changing`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { rightClick, localDate, rowTitles, seed, selectView, settled, text, useBrowser } from './harness.mjs';

const { openSeeded } = useBrowser();


// Makes every later save of the store fail: a folder stands where data.json is replaced.
function breakStore(dataDir) {
  const file = path.join(dataDir, 'data.json');
  fs.rmSync(file);
  fs.mkdirSync(file);
  return () => fs.rmdirSync(file);
}

const T = localDate();
const YESTERDAY = localDate(-1);
const openDetail = (page, id) => page.click(`#tasks article[data-id="${id}"] .taskbody`);
const lastEdit = (backend) => backend.sent('edit_item').at(-1);
const editCount = (backend) => backend.sent('edit_item').length;

async function save(app) {
  await app.page.click('#editForm button[type="submit"]');
  await settled(app);
}

test('the detail panel shows the task and saves only the changed fields', async () => {
  const app = await openSeeded([
    ['list', 'lw', { title: 'Work' }],
    ['task', 'e1', { title: 'Draft plan', notes: '  keep spaces ', steps: ['one', 'two'], list: 'lw', due: '2030-01-01', myDay: YESTERDAY }],
    ['task', 'e2', { title: 'Bare' }],
    ['task', 'e3', { title: 'Lost', list: 'gone' }],
  ]);
  const { page, backend } = app;
  await selectView(page, 'All tasks');
  await openDetail(page, 'e1');
  assert.equal(await page.isVisible('#detail'), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains('detail-open')), true);
  assert.deepEqual(await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      title: $('title').value, list: $('list').value, due: $('due').value, important: $('important').checked,
      myDay: $('myDay').checked, notes: $('notes').value, steps: $('steps').value,
      options: [...$('list').options].map((o) => [o.value, o.textContent]),
    };
  }), {
    title: 'Draft plan', list: 'lw', due: '2030-01-01', important: false, myDay: false,
    notes: '  keep spaces ', steps: 'one\ntwo', options: [['', 'Tasks'], ['lw', 'Work']],
  });

  // A My Day from an earlier day shows unticked, so the untouched save clears it.
  let count = editCount(backend);
  await save(app);
  assert.equal(editCount(backend), count + 1);
  assert.deepEqual(lastEdit(backend), { kind: 'task', id: 'e1', patch: { myDay: '' } });
  assert.equal(await page.isVisible('#detail'), false);
  assert.equal(await page.evaluate(() => document.body.classList.contains('detail-open')), false);

  await openDetail(page, 'e1');
  await page.fill('#title', '  Draft plan v2 ');
  await page.fill('#steps', '  one\n\n three \n');
  await page.fill('#due', '2031-04-05');
  await page.check('#myDay');
  await page.fill('#notes', '  keep spaces ');
  await save(app);
  const patch = lastEdit(backend).patch;
  assert.deepEqual(patch, { title: 'Draft plan v2', due: '2031-04-05', myDay: T, steps: ['one', 'three'] });
  assert.deepEqual(Object.keys(patch), ['title', 'due', 'myDay', 'steps']);

  // Members the task lacks count as empty: nothing changed, nothing sent.
  await openDetail(page, 'e2');
  count = editCount(backend);
  await save(app);
  assert.equal(editCount(backend), count);
  assert.equal(await page.isVisible('#detail'), false);
  await openDetail(page, 'e2');
  await page.check('#important');
  await page.selectOption('#list', 'lw');
  await save(app);
  assert.deepEqual(lastEdit(backend), { kind: 'task', id: 'e2', patch: { list: 'lw', important: true } });

  // A task whose list is gone shows "Tasks" and its next save writes the empty list.
  await openDetail(page, 'e3');
  assert.equal(await page.inputValue('#list'), '');
  await save(app);
  assert.deepEqual(lastEdit(backend).patch, { list: '' });

  // A title of spaces alone: no call, the panel stays.
  await openDetail(page, 'e3');
  count = editCount(backend);
  await page.fill('#title', '   ');
  await save(app);
  assert.equal(editCount(backend), count);
  assert.equal(await page.isVisible('#detail'), true);
  await app.close();
});

test('leaving a panel with unsaved changes asks first; declining keeps it', async () => {
  const app = await openSeeded([['task', 'd1', { title: 'First', myDay: T }], ['task', 'd2', { title: 'Second', myDay: T }]]);
  const { page } = app;
  await openDetail(page, 'd1');
  // Unchanged: another task opens without a question.
  await openDetail(page, 'd2');
  assert.deepEqual(app.confirms, []);
  assert.equal(await page.inputValue('#title'), 'Second');

  await page.fill('#notes', 'typed but not saved');
  await openDetail(page, 'd1');
  assert.deepEqual(app.confirms, ['Discard unsaved changes?']);
  assert.equal(await page.inputValue('#title'), 'Second');
  assert.equal(await page.inputValue('#notes'), 'typed but not saved');

  // Another view leaves the panel open.
  await selectView(page, 'All tasks');
  assert.equal(await page.isVisible('#detail'), true);

  await page.click('#detail [data-close="detail"]');
  assert.equal(app.confirms.length, 2);
  assert.equal(await page.isVisible('#detail'), true);
  app.answerConfirms(true);
  await openDetail(page, 'd1');
  assert.equal(app.confirms.length, 3);
  assert.equal(await page.inputValue('#title'), 'First');
  assert.equal(await page.inputValue('#notes'), '');

  // Changing a tick back and forth is no change.
  await page.check('#important');
  await page.uncheck('#important');
  await page.click('#detail [data-close="detail"]');
  assert.equal(app.confirms.length, 3);
  assert.equal(await page.isVisible('#detail'), false);
  assert.equal(app.backend.sent('edit_item').length, 0);
  await app.close();
});

test('a failed change shows the message and puts the page back as it was', async () => {
  const app = await openSeeded([['list', 'l1', { title: 'Keep' }], ['task', 'f1', { title: 'Stays open', myDay: T }]]);
  const { page, backend } = app;
  const repair = breakStore(app.dataDir);

  await page.click('#tasks article[data-id="f1"] input[type="checkbox"]');
  await settled(app);
  assert.equal(await page.isChecked('#tasks article[data-id="f1"] input[type="checkbox"]'), false);
  assert.equal(await page.isVisible('#toast'), true);
  const message = await text(page, '#toast');
  assert.ok(message.length > 0);
  assert.equal(lastEdit(backend).patch.done, true);

  await page.fill('#newTask', 'Not stored');
  await page.press('#newTask', 'Enter');
  await settled(app);
  assert.equal(await page.inputValue('#newTask'), 'Not stored');
  assert.deepEqual(await rowTitles(page), ['Stays open']);

  await openDetail(page, 'f1');
  await page.fill('#title', 'Renamed');
  await save(app);
  assert.equal(await page.isVisible('#detail'), true);
  assert.equal(await page.inputValue('#title'), 'Renamed');
  assert.deepEqual(await rowTitles(page), ['Stays open']);

  app.answerConfirms(true);
  await page.click('#detail [data-close="detail"]');
  await page.click('#newList');
  await page.fill('#listName', 'Never');
  await page.click('#saveList');
  await settled(app);
  assert.equal(await page.evaluate(() => document.getElementById('listDialog').open), true);
  assert.equal(await page.locator('#lists button').count(), 1);
  await page.keyboard.press('Escape');

  repair();
  await page.click('#tasks article[data-id="f1"] input[type="checkbox"]');
  await settled(app);
  assert.equal(await page.isChecked('#tasks article[data-id="f1"] input[type="checkbox"]'), true);
  assert.equal(await page.locator('#tasks .task.done').count(), 1);
  await app.close();
});

test('while a change is in flight every other change is refused and nothing is sent', async () => {
  const app = await openSeeded([
    ['list', 'c-list', { title: 'Chores' }],
    ['task', 'c1', { title: 'One', myDay: T }],
    ['task', 'c2', { title: 'Two', myDay: T }],
  ]);
  const { page, backend } = app;
  const release = backend.hold('edit_item');
  await page.click('#tasks article[data-id="c1"] .star');
  await page.waitForFunction(() => changing === true);
  const sent = editCount(backend);

  await page.click('#tasks article[data-id="c2"] .star');
  await page.click('#tasks article[data-id="c2"] input[type="checkbox"]');
  assert.equal(await page.isChecked('#tasks article[data-id="c2"] input[type="checkbox"]'), false);
  await page.fill('#newTask', 'Blocked');
  await page.press('#newTask', 'Enter');
  await page.click('#tasks article[data-id="c2"] .taskbody');
  assert.equal(await page.isVisible('#detail'), false);
  await selectView(page, 'All tasks');
  assert.equal(await text(page, '#heading'), 'My Day');
  await page.click('#newList');
  assert.equal(await page.evaluate(() => document.getElementById('listDialog').open), false);
  await rightClick(page, '#tasks article[data-id="c2"]');
  assert.equal(await page.isVisible('#contextMenu'), false);
  await page.click('#settings');
  app.answerConfirms(true);
  await page.click('#import');
  assert.deepEqual(app.confirms, []);
  await page.click('#prefs [data-close="prefs"]');
  // Search is not a change and still works.
  await page.fill('#search', 'two');
  assert.deepEqual(await rowTitles(page), ['Two']);
  await page.fill('#search', '');
  assert.equal(editCount(backend), sent);
  assert.equal(backend.calls.length, sent + 1);

  release();
  await settled(app);
  assert.equal(await page.evaluate(() => changing), false);
  assert.deepEqual(backend.sent('edit_item'), [{ kind: 'task', id: 'c1', patch: { important: true } }]);
  assert.equal(await text(page, '#tasks article[data-id="c1"] .star'), '★');
  assert.equal(await page.inputValue('#newTask'), 'Blocked');
  await app.close();
});

test('the list dialog creates, renames and deletes lists', async () => {
  const app = await openSeeded([
    ['list', 'la', { title: 'Alpha' }],
    ['list', 'lb', { title: 'Beta' }],
    ['task', 'lt', { title: 'In beta', list: 'lb' }],
  ]);
  const { page, backend } = app;
  const dialogOpen = () => page.evaluate(() => document.getElementById('listDialog').open);

  await page.click('#newList');
  assert.equal(await dialogOpen(), true);
  assert.equal(await text(page, '#listDialogTitle'), 'New list');
  assert.equal(await text(page, '#saveList'), 'Create list');
  assert.equal(await page.isVisible('#deleteList'), false);
  await page.fill('#listName', '  Chores ');
  await page.click('#saveList');
  await settled(app);
  assert.deepEqual(lastEdit(backend), { kind: 'list', id: null, patch: { title: 'Chores' } });
  assert.equal(await dialogOpen(), false);
  assert.equal(await text(page, '#heading'), 'Chores');
  assert.equal(await page.isVisible('#manageList'), true);

  // Renaming to the same name still sends the title.
  await page.click('#manageList');
  assert.equal(await text(page, '#listDialogTitle'), 'List settings');
  assert.equal(await text(page, '#saveList'), 'Save changes');
  assert.equal(await page.inputValue('#listName'), 'Chores');
  assert.equal(await page.isVisible('#deleteList'), true);
  const chores = await page.evaluate(() => state.lists.find((l) => l.title === 'Chores').id);
  await page.click('#saveList');
  await settled(app);
  assert.deepEqual(lastEdit(backend), { kind: 'list', id: chores, patch: { title: 'Chores' } });

  // Renaming another list from its menu selects it.
  await rightClick(page, '#lists button[data-key="la"]');
  await page.click('#contextMenu button:text-is("Rename")');
  await page.fill('#listName', 'Alpha two');
  await page.click('#saveList');
  await settled(app);
  assert.equal(await text(page, '#heading'), 'Alpha two');

  // Deleting a list that is not selected keeps the view and the search.
  await page.fill('#search', 'beta');
  app.answerConfirms(true);
  await rightClick(page, `#lists button[data-key="${chores}"]`);
  await page.click('#contextMenu button:text-is("Delete list")');
  await settled(app);
  assert.equal(app.confirms.at(-1), 'Delete this list? Its tasks will remain in Tasks.');
  assert.deepEqual(lastEdit(backend), { kind: 'list', id: chores, patch: { deleted: true } });
  assert.equal(await page.inputValue('#search'), 'beta');
  assert.equal(await text(page, '#heading'), 'Search results');
  await page.fill('#search', '');
  assert.equal(await text(page, '#heading'), 'Alpha two');

  // Deleting the selected list, declined then confirmed, from the dialog.
  await selectView(page, 'Beta');
  await page.click('#manageList');
  let count = editCount(backend);
  await page.click('#deleteList');
  assert.equal(editCount(backend), count);
  assert.equal(await dialogOpen(), true);
  app.answerConfirms(true);
  await page.click('#deleteList');
  await settled(app);
  assert.deepEqual(lastEdit(backend), { kind: 'list', id: 'lb', patch: { deleted: true } });
  assert.equal(await dialogOpen(), false);
  assert.equal(await text(page, '#heading'), 'Tasks');
  assert.equal(await text(page, '#tasks article[data-id="lt"] .meta'), 'Tasks');
  assert.equal(await page.locator('#lists button').count(), 1);
  count = editCount(backend);
  // A blank name sends nothing.
  await page.click('#newList');
  await page.fill('#listName', '   ');
  await page.click('#saveList');
  assert.equal(editCount(backend), count);
  assert.equal(await dialogOpen(), true);
  await page.click('#listDialog [data-close="listDialog"]');
  assert.equal(await dialogOpen(), false);
  await app.close();
});

test('deleting a task asks first and closes its panel', async () => {
  const app = await openSeeded([['task', 'k1', { title: 'Delete me', myDay: T }], ['task', 'k2', { title: 'Keep me', myDay: T }]]);
  const { page, backend } = app;
  await openDetail(page, 'k1');
  await page.click('#deleteTask');
  assert.deepEqual(app.confirms, ['Delete this task?']);
  assert.equal(editCount(backend), 0);
  assert.equal(await page.isVisible('#detail'), true);
  app.answerConfirms(true);
  await page.click('#deleteTask');
  await settled(app);
  assert.deepEqual(lastEdit(backend), { kind: 'task', id: 'k1', patch: { deleted: true } });
  assert.equal(await page.isVisible('#detail'), false);
  assert.deepEqual(await rowTitles(page), ['Keep me']);

  // From the menu while another task's panel is open: that panel stays.
  await seed(backend, 'task', { title: 'Third', myDay: T }, 'k3');
  await page.reload();
  await page.waitForFunction(() => state !== null);
  await openDetail(page, 'k2');
  app.answerConfirms(true);
  await rightClick(page, '#tasks article[data-id="k3"]');
  await page.click('#contextMenu button:text-is("Delete task")');
  await settled(app);
  assert.equal(await page.isVisible('#detail'), true);
  assert.equal(await page.inputValue('#title'), 'Keep me');
  await app.close();
});
