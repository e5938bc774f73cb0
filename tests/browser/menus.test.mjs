// Context menus by mouse and keyboard, their placement and keys, and the toast.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rightClick, localDate, settled, text, useBrowser } from './harness.mjs';

const { open, openSeeded } = useBrowser();

const T = localDate();

// A list "Errands" and `count` tasks in My Day, named in order.
const appWith = (count, options = {}) => openSeeded([
  ['list', 'errands', { title: 'Errands' }],
  ...Array.from({ length: count }, (_, i) => {
    const n = String(i).padStart(2, '0');
    return ['task', `m${n}`, { title: `Task ${n}`, myDay: T }];
  }),
], options);

const menuBox = (page) => page.evaluate(() => {
  const menu = document.getElementById('contextMenu');
  const r = menu.getBoundingClientRect();
  return { hidden: menu.hidden, left: r.left, top: r.top, width: r.width, height: r.height,
    label: menu.getAttribute('aria-label'), focused: document.activeElement.textContent,
    items: [...menu.children].map((b) => [b.textContent, b.getAttribute('role'), b.className]) };
});
const focusedText = (page) => page.evaluate(() => document.activeElement.textContent);

test('a right-click opens the task menu at the pointer, kept 6 px inside the window', async () => {
  const width = 1200;
  const height = 420;
  const app = await appWith(12, { width, height });
  const { page } = app;
  await page.evaluate(() => {
    window.lastMenuEvent = null;
    window.addEventListener('contextmenu', (e) => { window.lastMenuEvent = e; }, true);
  });

  await page.mouse.click(500, 250, { button: 'right' });
  let box = await menuBox(page);
  assert.equal(box.hidden, false);
  assert.equal(box.label, 'Task actions');
  assert.deepEqual(box.items, [
    ['Edit task', 'menuitem', ''], ['Mark as important', 'menuitem', ''], ['Delete task', 'menuitem', 'danger'],
  ]);
  assert.equal(box.left, 500);
  assert.equal(box.top, 250);
  assert.equal(box.focused, 'Edit task');
  assert.ok(box.width >= 190);
  assert.equal(await page.evaluate(() => window.lastMenuEvent.defaultPrevented), true, 'no native menu');
  const anchor = await page.evaluate(() => document.querySelector('#contextMenu').hidden ? null
    : [...document.querySelectorAll('.taskbody')].filter((b) => b.getAttribute('aria-expanded') === 'true').length);
  assert.equal(anchor, 1);

  // Near the right and bottom edges: the menu stays 6 px inside.
  const nearBottom = await page.evaluate((h) => {
    const row = [...document.querySelectorAll('#tasks article')].find((r) => r.getBoundingClientRect().bottom > h - 4);
    return Math.min(row.getBoundingClientRect().bottom - 3, h - 4);
  }, height);
  await page.mouse.click(width - 50, nearBottom, { button: 'right' });
  box = await menuBox(page);
  assert.equal(box.hidden, false);
  assert.equal(box.left, width - box.width - 6);
  assert.equal(box.top, height - box.height - 6);
  assert.equal(await page.evaluate(() =>
    document.querySelectorAll('[aria-expanded="true"]').length), 1, 'only the new anchor is expanded');

  // Placement never goes past the top-left margin either.
  await page.evaluate(() => showContext(document.querySelector('.taskbody'), 'Task actions',
    [{ label: 'Only', action() {} }], -40, -40));
  box = await menuBox(page);
  assert.deepEqual([box.left, box.top], [6, 6]);

  // Important tasks offer to remove importance.
  await page.keyboard.press('Escape');
  await page.click('#tasks article[data-id="m00"] .star');
  await settled(app);
  await rightClick(page, '#tasks article[data-id="m00"]');
  assert.deepEqual((await menuBox(page)).items.map((i) => i[0]), ['Edit task', 'Remove importance', 'Delete task']);
  await page.click('#contextMenu button:text-is("Remove importance")');
  await settled(app);
  assert.deepEqual(app.backend.sent('edit_item').at(-1), { kind: 'task', id: 'm00', patch: { important: false } });

  // A list's menu.
  await rightClick(page, '#lists button[data-key="errands"]');
  box = await menuBox(page);
  assert.equal(box.label, 'List actions');
  assert.deepEqual(box.items.map((i) => [i[0], i[2]]), [['Rename', ''], ['Delete list', 'danger']]);
  await page.click('#contextMenu button:text-is("Rename")');
  assert.equal(await page.evaluate(() => document.getElementById('listDialog').open), true);
  assert.equal(await page.inputValue('#listName'), 'Errands');
  await app.close();
});

test('the keyboard opens the menu below its anchor and moves through it', async () => {
  const app = await appWith(3);
  const { page } = app;
  const body = '#tasks article[data-id="m01"] .taskbody';
  await page.focus(body);
  await page.keyboard.press('ContextMenu');
  const anchorBox = await page.$eval(body, (b) => { const r = b.getBoundingClientRect(); return [r.left, r.bottom]; });
  let box = await menuBox(page);
  assert.equal(box.hidden, false);
  assert.deepEqual([box.left, box.top], anchorBox);
  assert.equal(await page.getAttribute(body, 'aria-expanded'), 'true');
  assert.equal(await page.getAttribute(body, 'aria-haspopup'), 'menu');

  const moves = [
    ['ArrowDown', 'Mark as important'], ['ArrowDown', 'Delete task'], ['ArrowDown', 'Edit task'],
    ['ArrowUp', 'Delete task'], ['ArrowUp', 'Mark as important'], ['Home', 'Edit task'], ['End', 'Delete task'],
  ];
  for (const [key, expected] of moves) {
    await page.keyboard.press(key);
    assert.equal(await focusedText(page), expected, key);
  }
  // The item with the keyboard focus is on --sel and keeps the page's focus outline.
  assert.deepEqual(await page.evaluate(() => {
    const item = getComputedStyle(document.activeElement);
    const sel = getComputedStyle(document.documentElement).getPropertyValue('--sel').trim();
    const probe = document.createElement('span');
    probe.style.color = sel;
    document.body.append(probe);
    const selColour = getComputedStyle(probe).color;
    probe.remove();
    return [item.backgroundColor === selColour, item.outlineStyle, item.outlineWidth, item.outlineOffset];
  }), [true, 'solid', '2px', '2px']);
  await page.keyboard.press('Escape');
  box = await menuBox(page);
  assert.equal(box.hidden, true);
  assert.equal(await page.evaluate(() => document.activeElement.closest('article').dataset.id), 'm01');
  assert.equal(await page.getAttribute(body, 'aria-expanded'), 'false');
  assert.equal(await page.$eval('#contextMenu', (m) => m.children.length), 0);

  // Shift+F10 opens it too; Tab closes it and moves on from the anchor (to the row's star).
  await page.keyboard.press('Shift+F10');
  assert.equal((await menuBox(page)).hidden, false);
  await page.keyboard.press('Tab');
  assert.equal((await menuBox(page)).hidden, true);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'star');
  assert.equal(await page.evaluate(() => document.activeElement.closest('article').dataset.id), 'm01');

  // Enter on an item runs it: "Edit task" opens the panel.
  await page.focus(body);
  await page.keyboard.press('ContextMenu');
  await page.keyboard.press('Enter');
  assert.equal((await menuBox(page)).hidden, true);
  assert.equal(await page.isVisible('#detail'), true);
  assert.equal(await page.inputValue('#title'), 'Task 01');

  // A list button is its own anchor.
  await page.focus('#lists button[data-key="errands"]');
  await page.keyboard.press('Shift+F10');
  box = await menuBox(page);
  assert.equal(box.label, 'List actions');
  assert.equal(box.focused, 'Rename');
  await app.close();
});

test('the menu closes on a press outside, a scroll, a resize, a blur and a redraw; dialogs keep it shut', async () => {
  const app = await appWith(20, { width: 1200, height: 500 });
  const { page } = app;
  const open = async () => {
    await rightClick(page, '#tasks article[data-id="m02"]');
    assert.equal((await menuBox(page)).hidden, false);
  };
  const closers = [
    ['press outside', () => page.mouse.down().then(() => page.mouse.up())],
    ['scroll', () => page.evaluate(() => { document.querySelector('main').scrollTop = 120; })],
    ['resize', () => page.setViewportSize({ width: 1150, height: 500 })],
    ['blur', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['redraw', () => page.evaluate(() => render())],
  ];
  for (const [name, close] of closers) {
    // Scroll events come a frame late: let the reset's pass before opening.
    await page.evaluate(() => new Promise((r) => {
      document.querySelector('main').scrollTop = 0;
      requestAnimationFrame(() => requestAnimationFrame(r));
    }));
    await open();
    if (name === 'press outside') await page.mouse.move(700, 20);
    await close();
    await page.waitForFunction(() => document.getElementById('contextMenu').hidden);
    assert.notEqual(await page.evaluate(() => document.activeElement.className), 'taskbody', `${name}: focus not moved`);
  }
  await page.click('#settings');
  await page.evaluate(() => {
    const row = document.querySelector('#tasks article');
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 300, clientY: 300 }));
  });
  assert.equal((await menuBox(page)).hidden, true);
  await app.close();
});

test('the toast shows the last message for 6 seconds', async () => {
  const app = await appWith(1);
  const { page } = app;
  // Paused, so that only the test moves the clock.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  // A refused change: the back end's message shows as it came.
  assert.equal(await page.evaluate(() => edit('Task', 'm00', { title: 'x' })), false);
  assert.equal(await page.isVisible('#toast'), true);
  assert.equal(await text(page, '#toast'), 'Invalid task or list data.');
  assert.equal(await page.getAttribute('#toast', 'role'), 'alert');
  await page.clock.runFor(5000);
  assert.equal(await page.isVisible('#toast'), true);
  await page.evaluate(() => toast('<b>Second</b>'));
  await page.clock.runFor(5999);
  assert.equal(await page.isVisible('#toast'), true);
  assert.equal(await text(page, '#toast'), '<b>Second</b>');
  assert.equal(await page.locator('#toast b').count(), 0);
  await page.clock.runFor(1);
  assert.equal(await page.isVisible('#toast'), false);
  await app.close();
});
