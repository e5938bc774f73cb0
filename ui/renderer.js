// The local to-do application: draws the views, lists and task rows from the
// last state the back end answered, and sends every change as one edit_item
// call through window.quorbit. The page keeps no task data of its own: each
// answer replaces `state` whole and the page is redrawn from it.
//
// The file has three layers: the view rules (plain functions of a state's
// data, no DOM; tests/js runs them under node), the drawing of the page from
// `state`, and the handlers that turn the user's actions into calls.
//
// The top-level names below (state, selected, changing, render, run, edit,
// toast, closeDetail, el, today) are shared with the page's dialogs.
'use strict';

const nav = [
  { key: 'day', sym: '☀', name: 'My Day' },
  { key: 'important', sym: '☆', name: 'Important' },
  { key: 'planned', sym: '▦', name: 'Planned' },
  { key: 'overdue', sym: '◷', name: 'Overdue' },
  { key: 'all', sym: '☷', name: 'All tasks' },
  { key: 'inbox', sym: '▤', name: 'Tasks' },
];
const viewKeys = new Set(nav.map((v) => v.key));

let state = null;
let selected = 'day';
let search = '';
let editing = null;
let editingList = null;
let changing = false;
let initialDetails = [];
let contextAnchor = null;

const $ = (id) => document.getElementById(id);
const text = (value) => (typeof value === 'string' ? value : '');
const collator = new Intl.Collator();

function el(tag, cls, content) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (content !== undefined && content !== null && content !== '') node.textContent = String(content);
  return node;
}

function today() {
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

// A rejection is the back end's message string; anything else that throws
// (an Error) shows its message.
function messageOf(reason) {
  return reason !== null && typeof reason === 'object' && 'message' in reason ? String(reason.message) : String(reason);
}

// ---- View rules ----------------------------------------------------------------
// `lists` is always a Map from list id to list, made by listsById.

function listsById(lists) {
  return new Map(lists.map((l) => [l.id, l]));
}

// A task of a missing list, or of a list without a title, shows as "Tasks".
function listName(id, lists) {
  const list = lists.get(id);
  return list && text(list.title) ? list.title : 'Tasks';
}

function inView(task, key, day, lists) {
  const due = text(task.due);
  switch (key) {
    case 'day': return text(task.myDay) === day || due === day;
    case 'important': return task.important === true;
    case 'planned': return due !== '';
    case 'overdue': return task.done !== true && due !== '' && due < day;
    case 'all': return true;
    case 'inbox': return !lists.has(text(task.list));
    default: return text(task.list) === key;
  }
}

// `query` is already trimmed and lower-cased.
function matchesSearch(task, query, lists) {
  return `${task.title} ${text(task.notes)} ${listName(text(task.list), lists)}`.toLowerCase().includes(query);
}

// Important first, then by due date (none last), then by title; the sort is
// stable, so equal rows keep the state's id order.
function compareRows(a, b) {
  const ia = a.important === true, ib = b.important === true;
  if (ia !== ib) return ia ? -1 : 1;
  const byDue = collator.compare(text(a.due) || '9999', text(b.due) || '9999');
  if (byDue) return byDue;
  return collator.compare(text(a.title), text(b.title));
}

function sortRows(rows) {
  return rows.sort(compareRows);
}

// Open tasks per view key and per list id, in one pass; titleless tasks count.
function viewCounts(tasks, day, lists) {
  const counts = new Map();
  const bump = (key) => counts.set(key, (counts.get(key) || 0) + 1);
  for (const task of tasks) {
    if (task.done === true) continue;
    for (const view of nav) if (inView(task, view.key, day, lists)) bump(view.key);
    const list = text(task.list);
    if (lists.has(list)) bump(list);
  }
  return counts;
}

// The rows the task area shows, sorted: the open ones and the completed ones.
// Titleless tasks show nowhere; a search looks at every task.
function viewRows(tasks, key, query, day, lists) {
  const rows = sortRows(tasks.filter((task) => text(task.title) !== ''
    && (query ? matchesSearch(task, query, lists) : inView(task, key, day, lists))));
  return { open: rows.filter((t) => t.done !== true), completed: rows.filter((t) => t.done === true) };
}

function viewHeading(key, query, lists) {
  if (query) return 'Search results';
  return viewKeys.has(key) ? nav.find((v) => v.key === key).name : listName(key, lists);
}

function emptyText(key, query) {
  if (query) return 'No matching tasks.';
  return key === 'overdue' ? 'No overdue tasks.' : 'No tasks here. Add a task to get started.';
}

// The second line of a task row: list name, due date, "My Day".
function metaText(task, day, lists) {
  const due = text(task.due);
  let parts = listName(text(task.list), lists);
  if (due) parts += ` · Due ${due}`;
  if (text(task.myDay) === day) parts += ' · My Day';
  return parts;
}

function isLate(task, day) {
  const due = text(task.due);
  return task.done !== true && due !== '' && due < day;
}

// ---- Drawing -------------------------------------------------------------------

// What the last redraw showed: the delegated handlers and the context menus
// act on these, never on a newer state than the screen.
let rowTasks = new Map();
let drawnLists = new Map();

function navButton(key, sym, name, count) {
  const button = el('button', key === selected ? 'nav active' : 'nav');
  button.type = 'button';
  button.dataset.key = key;
  button.append(el('span', 'sym', sym), el('span', '', name), el('span', 'count', count));
  return button;
}

function drawSidebar(counts, lists) {
  const views = document.createDocumentFragment();
  for (const view of nav) views.append(navButton(view.key, view.sym, view.name, counts.get(view.key) || 0));
  $('views').replaceChildren(views);

  const listButtons = document.createDocumentFragment();
  for (const list of lists.values()) {
    if (!text(list.title)) continue;
    const button = navButton(list.id, '☷', list.title, counts.get(list.id) || 0);
    markMenuAnchor(button);
    listButtons.append(button);
  }
  $('lists').replaceChildren(listButtons);
}

function drawHeader(lists) {
  const customList = !viewKeys.has(selected);
  $('add').hidden = search !== '' || selected === 'overdue';
  $('manageList').hidden = search !== '' || !customList;
  $('date').textContent = new Date().toLocaleDateString('en-GB',
    { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  $('heading').textContent = viewHeading(selected, search, lists);
}

// Rows are cloned from one finished row, and a redraw writes each row of the
// task area from the new state into the row element already at its place,
// touching only what differs. The result is the page a redraw from nothing
// would give, but with thousands of rows the engine keeps its boxes instead of
// tearing them down and building them again, which costs far more than the
// redraw itself (most of all in WebKitGTK).
let rowTemplate = null;
function taskRowTemplate() {
  const row = el('article', 'task');
  const box = el('input');
  box.type = 'checkbox';
  const body = el('button', 'taskbody');
  body.type = 'button';
  markMenuAnchor(body);
  body.append(el('span', 'tasktitle'), el('span', 'meta'));
  const star = el('button', 'star');
  star.type = 'button';
  star.setAttribute('aria-label', 'Toggle importance');
  row.append(box, body, star);
  return row;
}

const setClass = (node, value) => { if (node.className !== value) node.className = value; };
const setText = (node, value) => { if (node.textContent !== value) node.textContent = value; };
const setAttr = (node, name, value) => { if (node.getAttribute(name) !== value) node.setAttribute(name, value); };

// Writes every part of `row` from `task`.
function fillRow(row, task, day, lists) {
  const done = task.done === true;
  const important = task.important === true;
  const [box, body, star] = row.children;
  const [title, meta] = body.children;
  setClass(row, done ? 'task done' : 'task');
  if (row.dataset.id !== task.id) row.dataset.id = task.id;
  box.checked = done;
  setAttr(box, 'aria-label', `Complete ${task.title}`);
  setText(title, task.title);
  setText(meta, metaText(task, day, lists));
  setClass(meta, isLate(task, day) ? 'meta late' : 'meta');
  setClass(star, important ? 'star on' : 'star');
  setText(star, important ? '★' : '☆');
  setAttr(star, 'aria-pressed', important ? 'true' : 'false');
  return row;
}

function taskRow(task, day, lists) {
  if (!rowTemplate) rowTemplate = taskRowTemplate();
  return fillRow(rowTemplate.cloneNode(true), task, day, lists);
}

// Long views are drawn in steps: before render returns, the rows that can be
// on screen at once (from the top down to the current scroll position and one
// window more); the rest in slices of a small time budget on later turns of
// the event loop, so the page stays responsive. A redraw started meanwhile
// abandons the slices of the one before.
const FIRST_ROWS = 120;
const SLICE_MS = 12;
let drawGeneration = 0;
let drawPending = false; // slices of the last redraw still to come

// Walks `items` (rows, with null for the "Completed" caption) and the task
// area's children side by side: a row takes the place of the row element found
// there, the caption keeps a caption found there, anything else found is
// removed; missing elements are appended.
function areaWriter(area, items, day, lists) {
  let at = area.firstElementChild;
  const skipTo = (item) => {
    while (at && (item === null ? at.className !== 'section' && at.tagName !== 'ARTICLE' : at.tagName !== 'ARTICLE')) {
      const gone = at;
      at = at.nextElementSibling;
      gone.remove();
    }
  };
  return {
    // Places the items from `from` up to `to`, or (without `to`) until the
    // time budget ends; answers where it stopped.
    place(from, to) {
      const fresh = document.createDocumentFragment();
      const until = performance.now() + SLICE_MS;
      const end = to === undefined ? items.length : Math.min(to, items.length);
      let i = from;
      for (; i < end && (to !== undefined || (i - from) % 32 !== 0 || performance.now() < until); i += 1) {
        const item = items[i];
        skipTo(item);
        if (item === null) {
          if (at && at.className === 'section') at = at.nextElementSibling;
          else if (at) area.insertBefore(el('div', 'section', 'Completed'), at);
          else fresh.append(el('div', 'section', 'Completed'));
        } else if (at) {
          fillRow(at, item, day, lists);
          at = at.nextElementSibling;
        } else {
          fresh.append(taskRow(item, day, lists));
        }
      }
      area.append(fresh);
      return i;
    },
    // Everything after the last item goes, in one step.
    cut() {
      if (!at) return;
      const tail = document.createRange();
      tail.setStartBefore(at);
      tail.setEndAfter(area.lastChild);
      tail.deleteContents();
      at = null;
    },
  };
}

function drawTasks({ open, completed }, day, lists, firstRows) {
  // The open rows, the caption (null) and the completed rows, in drawing order.
  const items = completed.length ? [...open, null, ...completed] : open;
  const area = $('tasks');
  const writer = areaWriter(area, items, day, lists);
  const generation = ++drawGeneration;
  let drawn = writer.place(0, firstRows);
  if (drawn === items.length) writer.cut();
  if (!items.length) area.append(el('div', 'empty', emptyText(selected, search)));
  const drawMore = () => {
    if (generation !== drawGeneration) return;
    drawn = writer.place(drawn);
    if (drawn < items.length) {
      setTimeout(drawMore, 0);
    } else {
      writer.cut();
      drawPending = false;
    }
  };
  drawPending = drawn < items.length;
  if (drawPending) setTimeout(drawMore, 0);
}

function render() {
  if (!state) return;
  // Read before anything changes, so the read forces no layout of the new page.
  const scroller = $('tasks').parentElement;
  const firstRows = Math.max(FIRST_ROWS, Math.ceil((scroller.scrollTop + 2 * scroller.clientHeight) / 40));
  closeContext(false);
  const day = today();
  const lists = listsById(state.lists);
  if (!viewKeys.has(selected) && !lists.has(selected)) selected = 'inbox';

  drawHeader(lists);
  drawSidebar(viewCounts(state.tasks, day, lists), lists);
  const rows = viewRows(state.tasks, selected, search, day, lists);
  $('summary').textContent = `${rows.open.length} open · ${rows.completed.length} completed`;
  rowTasks = new Map([...rows.open, ...rows.completed].map((task) => [task.id, task]));
  drawnLists = lists;
  drawTasks(rows, day, lists, firstRows);

  $('status').textContent = text(state.status);
  $('dataPath').textContent = text(state.path) ? `Data file: ${state.path}` : '';
}

// ---- Calls -------------------------------------------------------------------

// An answer that is a StateView becomes the page's state and is drawn.
function showState(answer) {
  if (answer === null || typeof answer !== 'object' || !('tasks' in answer)) return;
  state = answer;
  render();
}

async function run(fn) {
  try {
    showState(await fn());
    return true;
  } catch (reason) {
    toast(messageOf(reason));
    return false;
  }
}

// One change at a time: a second change while one is in flight is refused
// outright rather than queued behind it.
async function edit(kind, id, patch) {
  if (changing) return false;
  changing = true;
  try {
    const ok = await run(() => window.quorbit.edit(kind, id, patch));
    // Controls the user flipped go back to the stored values.
    if (!ok) render();
    return ok;
  } finally {
    changing = false;
  }
}

let toastTimer = 0;
// The toast is a manual popover where the engine has them, so that it shows
// above an open modal dialog (such as "Backup saved." over Settings).
function toast(message) {
  const node = $('toast');
  node.textContent = String(message);
  node.hidden = false;
  if (typeof node.showPopover === 'function') {
    if (node.matches(':popover-open')) node.hidePopover();
    node.showPopover();
  }
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    node.hidden = true;
    if (typeof node.hidePopover === 'function' && node.matches(':popover-open')) node.hidePopover();
  }, 6000);
}

function listById(id) {
  return state ? state.lists.find((l) => l.id === id) : undefined;
}

// ---- Detail panel ------------------------------------------------------------

const detailIds = ['title', 'list', 'due', 'important', 'myDay', 'notes', 'steps'];

function detailValues() {
  return detailIds.map((id) => {
    const control = $(id);
    return control.type === 'checkbox' ? control.checked : control.value;
  });
}

function openTask(task) {
  if (changing) return;
  if (!$('detail').hidden && !closeDetail(false)) return;
  editing = task;
  $('title').value = text(task.title);
  const choice = $('list');
  const options = [el('option', '', 'Tasks')];
  options[0].value = '';
  for (const list of state.lists) {
    const option = el('option', '', text(list.title));
    option.value = list.id;
    options.push(option);
  }
  choice.replaceChildren(...options);
  choice.value = listById(text(task.list)) ? task.list : '';
  $('due').value = text(task.due);
  $('important').checked = task.important === true;
  $('myDay').checked = text(task.myDay) === today();
  $('notes').value = text(task.notes);
  $('steps').value = Array.isArray(task.steps) ? task.steps.join('\n') : '';
  $('detail').hidden = false;
  document.body.classList.add('detail-open');
  initialDetails = detailValues();
}

function closeDetail(force) {
  const panel = $('detail');
  if (!force && !panel.hidden) {
    const now = detailValues();
    const dirty = now.some((value, i) => value !== initialDetails[i]);
    if (dirty && !confirm('Discard unsaved changes?')) return false;
  }
  panel.hidden = true;
  document.body.classList.remove('detail-open');
  editing = null;
  return true;
}

async function saveDetail() {
  if (!editing || changing) return;
  const task = editing;
  const values = {
    title: $('title').value.trim(),
    list: $('list').value,
    due: $('due').value,
    important: $('important').checked,
    myDay: $('myDay').checked ? today() : '',
    notes: $('notes').value,
    steps: $('steps').value.split('\n').map((line) => line.trim()).filter((line) => line !== ''),
  };
  if (!values.title) return;
  const patch = {};
  for (const [key, value] of Object.entries(values)) {
    const missing = key === 'steps' ? [] : key === 'important' ? false : '';
    const before = task[key] === undefined ? missing : task[key];
    if (JSON.stringify(value) !== JSON.stringify(before)) patch[key] = value;
  }
  if (!Object.keys(patch).length) {
    closeDetail(true);
    return;
  }
  if (await edit('task', task.id, patch)) closeDetail(true);
}

async function deleteLocalTask(id) {
  if (changing || !state || !state.tasks.some((t) => t.id === id)) return;
  if (!confirm('Delete this task?')) return;
  if (await edit('task', id, { deleted: true }) && editing && editing.id === id) closeDetail(true);
}

// ---- Lists -------------------------------------------------------------------

function listDialog(list) {
  if (!state || changing) return;
  editingList = list || null;
  $('listDialogTitle').textContent = list ? 'List settings' : 'New list';
  $('listName').value = list ? text(list.title) : '';
  $('saveList').textContent = list ? 'Save changes' : 'Create list';
  $('deleteList').hidden = !list;
  const dialog = $('listDialog');
  if (!dialog.open) dialog.showModal();
}

async function saveList() {
  if (changing || !state) return;
  const title = $('listName').value.trim();
  if (!title) return;
  const known = new Set(state.lists.map((l) => l.id));
  const target = editingList;
  if (!(await edit('list', target ? target.id : null, { title }))) return;
  const created = state.lists.find((l) => !known.has(l.id));
  selected = target ? target.id : created ? created.id : 'inbox';
  search = '';
  $('search').value = '';
  $('listDialog').close();
  render();
}

async function deleteLocalList(id) {
  if (changing || !state || !state.lists.some((l) => l.id === id)) return;
  if (!confirm('Delete this list? Its tasks will remain in Tasks.')) return;
  if (!closeDetail(false)) return;
  const wasSelected = selected === id;
  if (!(await edit('list', id, { deleted: true }))) return;
  if ($('listDialog').open) $('listDialog').close();
  if (wasSelected) {
    selected = 'inbox';
    search = '';
    $('search').value = '';
  }
  render();
}

// ---- Context menus -----------------------------------------------------------

// Rows and list buttons carry no menu of their own: a container's delegated
// handlers ask its `menuAt` for the menu of the element the event came from,
// built then from what the last redraw showed.
function markMenuAnchor(anchor) {
  anchor.setAttribute('aria-haspopup', 'menu');
  anchor.setAttribute('aria-expanded', 'false');
}

// The task row's menu; its keyboard anchor is the row's body button.
function taskMenuAt(node) {
  const row = node.closest('article.task');
  const task = row && rowTasks.get(row.dataset.id);
  if (!task) return null;
  const important = task.important === true;
  return {
    anchor: row.querySelector('.taskbody'),
    label: 'Task actions',
    items: () => [
      { label: 'Edit task', action: () => openTask(task) },
      { label: important ? 'Remove importance' : 'Mark as important',
        action: () => edit('task', task.id, { important: !important }) },
      { label: 'Delete task', danger: true, action: () => deleteLocalTask(task.id) },
    ],
  };
}

function listMenuAt(node) {
  const button = node.closest('button[data-key]');
  const list = button && drawnLists.get(button.dataset.key);
  if (!list) return null;
  return {
    anchor: button,
    label: 'List actions',
    items: () => [
      { label: 'Rename', action: () => listDialog(list) },
      { label: 'Delete list', danger: true, action: () => deleteLocalList(list.id) },
    ],
  };
}

// A right-click anywhere on a target opens its menu at the pointer (the
// native menu never shows there); ContextMenu or Shift+F10 on the anchor
// opens it below the anchor.
function contextBind(container, menuAt) {
  container.addEventListener('contextmenu', (event) => {
    const menu = menuAt(event.target);
    if (!menu) return;
    event.preventDefault();
    event.stopPropagation();
    showContext(menu.anchor, menu.label, menu.items(), event.clientX, event.clientY);
  });
  container.addEventListener('keydown', (event) => {
    if (event.key !== 'ContextMenu' && !(event.key === 'F10' && event.shiftKey)) return;
    const menu = menuAt(event.target);
    if (!menu || menu.anchor !== event.target) return;
    event.preventDefault();
    const box = menu.anchor.getBoundingClientRect();
    showContext(menu.anchor, menu.label, menu.items(), box.left, box.bottom);
  });
}

function showContext(anchor, label, items, x, y) {
  if (changing || document.querySelector('dialog[open]')) return;
  closeContext(false);
  const menu = $('contextMenu');
  contextAnchor = anchor;
  menu.setAttribute('aria-label', label);
  anchor.setAttribute('aria-expanded', 'true');
  for (const item of items) {
    const button = el('button', item.danger ? 'danger' : '', item.label);
    button.type = 'button';
    button.setAttribute('role', 'menuitem');
    button.addEventListener('click', () => {
      closeContext(true);
      item.action();
    });
    menu.append(button);
  }
  menu.hidden = false;
  const { width, height } = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(6, Math.min(x, window.innerWidth - width - 6))}px`;
  menu.style.top = `${Math.max(6, Math.min(y, window.innerHeight - height - 6))}px`;
  if (menu.firstElementChild) menu.firstElementChild.focus({ preventScroll: true });
}

function closeContext(restoreFocus) {
  const menu = $('contextMenu');
  if (menu.hidden) return;
  menu.hidden = true;
  menu.replaceChildren();
  const anchor = contextAnchor;
  contextAnchor = null;
  if (!anchor) return;
  anchor.setAttribute('aria-expanded', 'false');
  if (restoreFocus && anchor.isConnected) anchor.focus();
}

function menuKeys(event) {
  const items = [...$('contextMenu').children];
  const at = items.indexOf(document.activeElement);
  const move = (i) => { event.preventDefault(); items[(i + items.length) % items.length].focus(); };
  switch (event.key) {
    case 'Escape': event.preventDefault(); closeContext(true); break;
    case 'Tab': closeContext(true); break; // the browser then moves on from the anchor
    case 'ArrowDown': move(at + 1); break;
    case 'ArrowUp': move(at < 0 ? -1 : at - 1); break;
    case 'Home': move(0); break;
    case 'End': move(-1); break;
  }
}

// ---- Settings and About ------------------------------------------------------

function applyDark(on) {
  document.documentElement.classList.toggle('dark', on);
}

function readDark() {
  try {
    return localStorage.getItem('dark') === 'true';
  } catch {
    return false;
  }
}

async function importBackup() {
  if (changing || !state) return;
  if (!closeDetail(false)) return;
  if (!confirm('Merge this backup into your local workspace?')) return;
  changing = true;
  try {
    await run(() => window.quorbit.import());
  } finally {
    changing = false;
  }
}

async function openSupport() {
  const button = $('supportRevolut');
  const line = $('supportStatus');
  button.disabled = true;
  line.hidden = true;
  try {
    await window.quorbit.openSupport();
  } catch (reason) {
    line.textContent = messageOf(reason);
    line.hidden = false;
  } finally {
    button.disabled = false;
  }
}

// ---- Microsoft import ----------------------------------------------------------

// The import dialog calls its three commands straight through the shell's
// invoke, not through the bridge's queue, so that a cancellation reaches the
// back end while the sign-in or the reading is still running. It shows every
// failure as the rejection value turned into text.
let msMode = 'idle';
let msRows = [];

function msInvoke(command, args) {
  const core = window.__KELVORY__.core;
  return core.invoke(command, args === undefined ? {} : args);
}

function msStatus(message) {
  $('msStatus').textContent = message;
}

// Recounts the chosen lists, sets the import button and yields their ids in row order.
function msSelection() {
  const restore = $('msRestoreTasks').checked;
  const chosen = msRows.filter((row) => row.box.checked);
  let tasks = 0;
  for (const { preview } of chosen) {
    tasks += Number(preview.newTasks) + (restore ? Number(preview.deletedTasks) : 0);
  }
  $('msCount').textContent = `${chosen.length} lists selected · ${tasks} new or restored tasks`;
  $('msCommit').disabled = !(msMode === 'preview' && chosen.length > 0);
  return chosen.map((row) => row.preview.id);
}

// The mode and every control that depends on it. The sign-in button's
// visibility is not the mode's: it shows at each opening and hides once rows show.
function msButtons(mode) {
  msMode = mode;
  const busy = mode === 'cancelling' || mode === 'committing';
  const choosing = mode === 'preview';
  $('msSignIn').disabled = mode !== 'idle';
  $('msCommit').hidden = !(choosing || mode === 'committing');
  $('msCancel').disabled = busy;
  $('msClose').disabled = busy;
  $('msRestoreTasks').disabled = !choosing;
  for (const row of msRows) row.box.disabled = !choosing;
  msSelection();
}

function msRow(preview) {
  const row = el('div', 'ms-list');
  const label = el('label', 'check');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = preview.deleted !== true;
  let line = `${preview.title} · ${preview.total} tasks (${preview.completed} completed, ${preview.newTasks} new`;
  if (Number(preview.deletedTasks) !== 0) line += `, ${preview.deletedTasks} deleted locally`;
  line += ')';
  if (preview.deleted === true) line += ' · select to restore deleted list';
  label.append(box, document.createTextNode(line));
  row.append(label);
  const titles = Array.isArray(preview.titles) ? preview.titles : [];
  if (titles.length) {
    const details = el('details');
    const list = el('ul');
    for (const title of titles) list.append(el('li', '', String(title)));
    details.append(el('summary', '', 'Preview task titles'), list);
    if (Number(preview.total) > titles.length) {
      details.append(el('p', 'muted', `Showing first ${titles.length} of ${preview.total} tasks.`));
    }
    row.append(details);
  }
  return { row, box };
}

function msOpen() {
  if (changing || !state) return;
  if (!closeDetail(false)) return;
  $('prefs').close();
  $('msLists').replaceChildren();
  msRows = [];
  $('msPreview').hidden = true;
  $('msSignIn').hidden = false;
  $('msRestoreTasks').checked = false;
  msStatus('');
  msButtons('idle');
  $('msDialog').showModal();
}

async function msSignIn() {
  if (msMode !== 'idle') return;
  const dialog = $('msDialog');
  msButtons('loading');
  msStatus('Complete sign-in in your browser. Then wait while Kelvory reads your lists and subtasks. This can take a few minutes.');
  let previews;
  try {
    previews = await msInvoke('microsoft_preview');
  } catch (reason) {
    if (msMode === 'cancelling') {
      dialog.close();
      return;
    }
    msStatus(String(reason));
    msButtons('idle');
    return;
  }
  if (msMode === 'cancelling') {
    // The back end now holds the preview that nobody wants.
    try {
      await msInvoke('microsoft_cancel');
    } catch {
      // The dialog closes all the same.
    }
    dialog.close();
    return;
  }
  const rows = (Array.isArray(previews) ? previews : []).map(msRow);
  msRows = rows.map(({ row, box }, i) => ({ preview: previews[i], box, row }));
  $('msLists').replaceChildren(...rows.map((r) => r.row));
  $('msPreview').hidden = false;
  $('msSignIn').hidden = true;
  msStatus(msRows.length ? 'Review your lists before importing.' : 'No lists were found.');
  msButtons('preview');
  dialog.scrollTop = 0;
}

function msCancel() {
  if (msMode === 'committing' || msMode === 'cancelling') return;
  if (msMode === 'loading') {
    msButtons('cancelling');
    msStatus('Cancelling…');
    // The dialog closes when the preview call ends.
    msInvoke('microsoft_cancel').catch((reason) => msStatus(String(reason)));
    return;
  }
  msInvoke('microsoft_cancel').catch((reason) => toast(String(reason)));
  $('msDialog').close();
}

async function msCommit() {
  if (msMode !== 'preview' || changing) return;
  const ids = msSelection();
  if (!ids.length) return;
  msButtons('committing');
  changing = true;
  msStatus('Saving selected lists locally…');
  try {
    const result = await msInvoke('microsoft_commit', {
      selected: ids,
      restoreDeletedTasks: $('msRestoreTasks').checked,
    });
    state = result.state;
    render();
    $('msDialog').close();
    toast(`Imported ${result.newLists} lists and ${result.newTasks} tasks; ${result.skipped} existing or deleted tasks skipped; ${result.reattached} moved back to restored lists.`);
  } catch (reason) {
    msStatus(String(reason));
    msButtons('preview');
  } finally {
    changing = false;
  }
}

function msBind() {
  $('msOpen').addEventListener('click', msOpen);
  $('msSignIn').addEventListener('click', msSignIn);
  $('msCommit').addEventListener('click', msCommit);
  $('msCancel').addEventListener('click', msCancel);
  $('msClose').addEventListener('click', msCancel);
  $('msLists').addEventListener('change', msSelection);
  $('msRestoreTasks').addEventListener('change', msSelection);
  // Escape goes the way of "Cancel"; the dialog's own closing never happens.
  // The key is taken first; a close request that comes without it (or in
  // spite of it) is refused and treated the same way, once per key press.
  const dialog = $('msDialog');
  let escapeTaken = false;
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !dialog.open) return;
    event.preventDefault();
    escapeTaken = true;
    setTimeout(() => { escapeTaken = false; }, 0);
    msCancel();
  }, true);
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    if (!escapeTaken) msCancel();
  });
}

// ---- Load --------------------------------------------------------------------

function selectView(event) {
  const button = event.target.closest('button[data-key]');
  if (!button || changing) return;
  selected = button.dataset.key;
  search = '';
  $('search').value = '';
  render();
}

function bindSidebar() {
  $('views').addEventListener('click', selectView);
  $('lists').addEventListener('click', selectView);
  contextBind($('lists'), listMenuAt);
  $('newList').addEventListener('click', () => listDialog(null));
}

function bindTaskArea() {
  const tasks = $('tasks');
  contextBind(tasks, taskMenuAt);
  tasks.addEventListener('change', async (event) => {
    const box = event.target;
    const row = box.closest('article.task');
    const task = row && rowTasks.get(row.dataset.id);
    if (!task || box.type !== 'checkbox') return;
    // A refused or failed change redraws, which puts the box back.
    if (!(await edit('task', task.id, { done: box.checked }))) render();
  });
  tasks.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    const row = button && button.closest('article.task');
    const task = row && rowTasks.get(row.dataset.id);
    if (!task) return;
    if (button.classList.contains('taskbody')) openTask(task);
    else if (button.classList.contains('star')) edit('task', task.id, { important: task.important !== true });
  });
}

async function addTask(event) {
  event.preventDefault();
  if (!state || changing || $('add').hidden) return;
  const input = $('newTask');
  const title = input.value.trim();
  if (!title) return;
  const patch = {
    title,
    list: viewKeys.has(selected) ? '' : selected,
    done: false,
    important: selected === 'important',
    myDay: selected === 'day' ? today() : '',
  };
  if (selected === 'planned') patch.due = today();
  if (await edit('task', null, patch)) input.value = '';
}

function bindHeader() {
  $('search').addEventListener('input', () => {
    if (!state) return;
    search = $('search').value.trim().toLowerCase();
    render();
  });
  $('add').addEventListener('submit', addTask);
  $('manageList').addEventListener('click', () => {
    const list = listById(selected);
    if (list) listDialog(list);
  });
}

function bindForms() {
  $('editForm').addEventListener('submit', (event) => {
    event.preventDefault();
    saveDetail();
  });
  $('deleteTask').addEventListener('click', () => {
    if (editing) deleteLocalTask(editing.id);
  });
  $('listForm').addEventListener('submit', (event) => {
    event.preventDefault();
    saveList();
  });
  $('deleteList').addEventListener('click', () => {
    if (editingList) deleteLocalList(editingList.id);
  });
  for (const button of document.querySelectorAll('[data-close]')) {
    button.addEventListener('click', () => {
      const target = button.dataset.close;
      if (target === 'detail') closeDetail(false);
      else if ($(target)) $(target).close();
    });
  }
}

function bindContextMenu() {
  const menu = $('contextMenu');
  menu.addEventListener('keydown', menuKeys);
  document.addEventListener('pointerdown', (event) => {
    if (!menu.contains(event.target)) closeContext(false);
  }, true);
  document.addEventListener('scroll', () => closeContext(false), true);
  window.addEventListener('resize', () => closeContext(false));
  window.addEventListener('blur', () => closeContext(false));
}

function bindSettings() {
  $('settings').addEventListener('click', () => $('prefs').showModal());
  $('aboutButton').addEventListener('click', () => $('about').showModal());
  $('export').addEventListener('click', () => run(async () => {
    if ((await window.quorbit.export()) === true) toast('Backup saved.');
  }));
  $('import').addEventListener('click', importBackup);
  $('dark').addEventListener('change', () => {
    const on = $('dark').checked;
    try {
      localStorage.setItem('dark', on ? 'true' : 'false');
    } catch {
      // Storage refused: the switch still applies to this page.
    }
    applyDark(on);
  });
  $('supportRevolut').addEventListener('click', openSupport);
  msBind();
}

function start() {
  bindSidebar();
  bindHeader();
  bindTaskArea();
  bindForms();
  bindContextMenu();
  bindSettings();
  $('dark').checked = readDark();
  applyDark($('dark').checked);
  // The bridge never calls it: the back end sends no events.
  window.quorbit.onUpdate(showState);
  run(() => window.quorbit.state()).then((ok) => {
    if (!ok) $('status').textContent = 'Local storage unavailable';
  });
}

// Under node, where the view rules' tests load this file, there is no page to start.
if (typeof document !== 'undefined') start();
