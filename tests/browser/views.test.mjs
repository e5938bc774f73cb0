// Views, counts, sort, search, adding in each view, and user text shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { localDate, rowIds, rowTitles, selectView, settled, sidebarCounts, text, useBrowser } from './harness.mjs';

const { openSeeded } = useBrowser();


const T = localDate();
const YESTERDAY = localDate(-1);

test('each view holds its tasks and counts the open ones, untitled tasks included', async () => {
  const app = await openSeeded([
    ['list', 'list-home', { title: 'Home' }],
    ['list', 'list-blank', { title: '' }],
    ['task', 'a1', { title: 'Pay rent', due: T }],
    ['task', 'a2', { title: 'Stretch', myDay: T }],
    ['task', 'a3', { title: 'Old day', myDay: YESTERDAY }],
    ['task', 'a4', { title: 'Book flights', important: true, list: 'list-home' }],
    ['task', 'a5', { title: 'Renew passport', due: '2001-01-01' }],
    ['task', 'a6', { title: 'Filed taxes', due: '2001-01-01', done: true }],
    ['task', 'a7', { due: T }],
    ['task', 'a8', { title: 'Orphan', list: 'gone-list' }],
    ['task', 'a9', { title: 'Hidden list task', list: 'list-blank' }],
  ]);
  const { page } = app;
  assert.deepEqual(await sidebarCounts(page), {
    'My Day': '3', Important: '1', Planned: '3', Overdue: '1', 'All tasks': '8', Tasks: '6', Home: '1',
  });
  // A list without a title has no button.
  assert.equal(await page.locator('#lists button').count(), 1);

  const expectations = [
    ['My Day', ['Pay rent', 'Stretch'], '2 open · 0 completed'],
    ['Important', ['Book flights'], '1 open · 0 completed'],
    ['Planned', ['Renew passport', 'Pay rent', 'Filed taxes'], '2 open · 1 completed'],
    ['Overdue', ['Renew passport'], '1 open · 0 completed'],
    ['All tasks', ['Book flights', 'Renew passport', 'Pay rent', 'Hidden list task', 'Old day', 'Orphan', 'Stretch',
      'Filed taxes'], '7 open · 1 completed'],
    ['Tasks', ['Renew passport', 'Pay rent', 'Old day', 'Orphan', 'Stretch', 'Filed taxes'], '5 open · 1 completed'],
    ['Home', ['Book flights'], '1 open · 0 completed'],
  ];
  for (const [view, titles, summary] of expectations) {
    await selectView(page, view);
    assert.equal(await text(page, '#heading'), view);
    assert.deepEqual(await rowTitles(page), titles, view);
    assert.equal(await text(page, '#summary'), summary, view);
    assert.equal(await page.locator('#views button.active, #lists button.active').innerText().then((t) => t.includes(view)), true);
  }

  // Completed rows come after the caption; meta lines carry list, due and My Day.
  await selectView(page, 'Planned');
  assert.deepEqual(await page.$$eval('#tasks .task, #tasks .section', (n) => n.map((x) => x.className)),
    ['task', 'task', 'section', 'task done']);
  await selectView(page, 'All tasks');
  const meta = await page.$$eval('#tasks .meta', (n) => Object.fromEntries(
    n.map((m) => [m.closest('article').dataset.id, [m.textContent, m.classList.contains('late')]])));
  assert.deepEqual(meta, {
    a1: [`Tasks · Due ${T}`, false],
    a2: ['Tasks · My Day', false],
    a3: ['Tasks', false],
    a4: ['Home', false],
    a5: ['Tasks · Due 2001-01-01', true],
    a6: ['Tasks · Due 2001-01-01', false],
    a8: ['Tasks', false],
    a9: ['Tasks', false],
  });
  assert.equal(await page.locator('#tasks article[data-id="a4"] .star').getAttribute('aria-pressed'), 'true');
  assert.equal(await text(page, '#tasks article[data-id="a4"] .star'), '★');
  assert.equal(await text(page, '#tasks article[data-id="a1"] .star'), '☆');
  assert.equal(await page.locator('#tasks article[data-id="a6"] input').isChecked(), true);
  assert.equal(await page.locator('#tasks article[data-id="a1"] input').getAttribute('aria-label'), 'Complete Pay rent');
  await app.close();
});

test('an untitled task counts but shows no row; empty texts per view', async () => {
  const app = await openSeeded([['task', 'u1', { due: T }]]);
  const { page } = app;
  assert.equal((await sidebarCounts(page))['My Day'], '1');
  assert.equal(await text(page, '#tasks'), 'No tasks here. Add a task to get started.');
  assert.equal(await text(page, '#summary'), '0 open · 0 completed');
  await selectView(page, 'Overdue');
  assert.equal(await text(page, '#tasks .empty'), 'No overdue tasks.');
  await page.fill('#search', 'anything');
  assert.equal(await text(page, '#tasks .empty'), 'No matching tasks.');
  assert.equal(await text(page, '#status'), 'Local only · saved');
  assert.match(await text(page, '#dataPath'), /^Data file: .*data\.json$/);
  assert.match(await text(page, '#date'), /^[A-Z][a-z]+day, \d{1,2} [A-Z][a-z]+ \d{4}$/);
  await app.close();
});

test('rows sort by importance, then due date (none last), then title by locale; ties keep id order', async () => {
  const app = await openSeeded([
    ['task', 's1', { title: 'beta', due: '2030-05-01' }],
    ['task', 's2', { title: 'Bravo' }],
    ['task', 's3', { title: 'Charlie', important: true }],
    ['task', 's4', { title: 'delta', due: '2030-01-01' }],
    ['task', 's5', { title: 'same', due: '2030-05-01' }],
    ['task', 's6', { title: 'same', due: '2030-05-01' }],
    ['task', 's7', { title: 'azul', due: '' }],
    ['task', 's8', { title: 'ábaco' }],
    ['task', 's9', { title: 'alpha' }],
    ['task', 's0', { title: 'Zulu', important: true, due: '2030-12-31' }],
  ]);
  const { page } = app;
  await selectView(page, 'All tasks');
  assert.deepEqual(await rowTitles(page),
    ['Zulu', 'Charlie', 'delta', 'beta', 'same', 'same', 'ábaco', 'alpha', 'azul', 'Bravo']);
  assert.deepEqual((await rowIds(page)).slice(4, 6), ['s5', 's6']);
  await app.close();
});

test('search matches title, notes and list name, lower-cased, in every view', async () => {
  const app = await openSeeded([
    ['list', 'garden', { title: 'Garden' }],
    ['task', 'q1', { title: 'Plant roses', list: 'garden' }],
    ['task', 'q2', { title: 'Call mum', notes: 'About the GARDEN party' }],
    ['task', 'q3', { title: 'Pay bills' }],
    ['task', 'q4', { title: 'Fix bike', list: 'gone' }],
    ['task', 'q5', { title: 'Äpfel kaufen', steps: ['secret step'], due: '2031-02-03' }],
  ]);
  const { page } = app;
  await selectView(page, 'Garden');
  assert.equal(await page.isVisible('#manageList'), true);
  const cases = [
    ['garden', ['Call mum', 'Plant roses']],
    ['  TASKS ', ['Äpfel kaufen', 'Call mum', 'Fix bike', 'Pay bills']],
    ['äpfel', ['Äpfel kaufen']],
    ['mum about', ['Call mum']],
    ['secret', []],
    ['2031', []],
  ];
  for (const [query, titles] of cases) {
    await page.fill('#search', query);
    assert.deepEqual(await rowTitles(page), titles, query);
    assert.equal(await text(page, '#heading'), 'Search results');
    assert.equal(await page.isVisible('#add'), false);
    assert.equal(await page.isVisible('#manageList'), false);
  }
  // Answers that rename a list or change notes while a search shows redraw it from the new texts.
  await page.fill('#search', 'garden');
  await page.evaluate(() => edit('list', 'garden', { title: 'Orchard' }));
  assert.deepEqual(await rowTitles(page), ['Call mum'], 'after the rename');
  await page.fill('#search', 'orchard');
  assert.deepEqual(await rowTitles(page), ['Plant roses']);
  await page.evaluate(() => edit('task', 'q3', { notes: 'Orchard fees' }));
  assert.deepEqual(await rowTitles(page), ['Pay bills', 'Plant roses'], 'after the notes');
  await page.fill('#search', 'roses');
  await selectView(page, 'Important');
  assert.equal(await page.inputValue('#search'), '');
  assert.equal(await text(page, '#heading'), 'Important');
  assert.equal(await page.isVisible('#add'), true);
  await app.close();
});

test('adding in each view sends the patch of that view and empties the box', async () => {
  const app = await openSeeded([['list', 'errands', { title: 'Errands' }]]);
  const { page, backend } = app;
  const cases = [
    ['My Day', { title: 'In my day', list: '', done: false, important: false, myDay: T }],
    ['Important', { title: 'In important', list: '', done: false, important: true, myDay: '' }],
    ['Planned', { title: 'In planned', list: '', done: false, important: false, myDay: '', due: T }],
    ['All tasks', { title: 'In all', list: '', done: false, important: false, myDay: '' }],
    ['Tasks', { title: 'In tasks', list: '', done: false, important: false, myDay: '' }],
    ['Errands', { title: 'In errands', list: 'errands', done: false, important: false, myDay: '' }],
  ];
  for (const [view, patch] of cases) {
    await selectView(page, view);
    await page.fill('#newTask', `  ${patch.title}  `);
    await page.press('#newTask', 'Enter');
    await settled(app);
    const args = backend.sent('edit_item').at(-1);
    assert.deepEqual(args, { kind: 'task', id: null, patch }, view);
    assert.deepEqual(Object.keys(args.patch), Object.keys(patch), `${view}: patch order`);
    assert.equal(await page.inputValue('#newTask'), '', view);
    assert.ok((await rowTitles(page)).includes(patch.title), view);
  }
  // Blank titles send nothing.
  const before = backend.calls.length;
  await page.fill('#newTask', '   ');
  await page.press('#newTask', 'Enter');
  await settled(app);
  assert.equal(backend.calls.length, before);
  await selectView(page, 'Overdue');
  assert.equal(await page.isVisible('#add'), false);
  assert.equal(await text(page, '#heading'), 'Overdue');
  await app.close();
});

test('markup in a title or list name is shown as text', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const app = await openSeeded([
    ['list', 'evil-list', { title: '<b>bold</b>' }],
    ['task', 'x1', { title: evil, notes: '<script>alert(2)</script>', list: 'evil-list', myDay: T }],
  ]);
  const { page } = app;
  assert.deepEqual(await rowTitles(page), [evil]);
  assert.equal(await text(page, '#tasks .meta'), '<b>bold</b> · My Day');
  assert.equal(await page.locator('#lists button span:nth-child(2)').textContent(), '<b>bold</b>');
  assert.equal(await page.locator('#tasks img, #lists b, #tasks script').count(), 0);
  await page.click('#tasks .taskbody');
  assert.equal(await page.inputValue('#title'), evil);
  assert.equal(await page.inputValue('#notes'), '<script>alert(2)</script>');
  assert.equal(await page.locator('#list option[value="evil-list"]').textContent(), '<b>bold</b>');
  await selectView(page, '<b>bold</b>');
  assert.equal(await text(page, '#heading'), '<b>bold</b>');
  await page.waitForTimeout(100);
  assert.deepEqual(app.confirms, [], 'no alert ran');
  await app.close();
});

test('a view or list chosen from the keyboard keeps the focus on its button', async () => {
  const app = await openSeeded([['list', 'errands', { title: 'Errands' }]]);
  const { page } = app;
  const focused = () => page.evaluate(() => {
    const node = document.activeElement;
    return { in: node.parentElement && node.parentElement.id, key: node.dataset.key, active: node.classList.contains('active') };
  });
  for (const [container, key, press, heading] of [
    ['views', 'important', 'Enter', 'Important'], ['lists', 'errands', 'Space', 'Errands'], ['views', 'day', 'Enter', 'My Day'],
  ]) {
    await page.focus(`#${container} button[data-key="${key}"]`);
    await page.keyboard.press(press);
    assert.equal(await text(page, '#heading'), heading);
    assert.deepEqual(await focused(), { in: container, key, active: true }, heading);
  }
  // The next key goes on from there.
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { in: 'views', key: 'important', active: false });
  await app.close();
});
