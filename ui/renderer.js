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

// `query` is already trimmed and lower-cased. The lower-cased text of each
// task is kept by id and made again only when its title, notes or list name
// changed, so a keystroke costs a look-up per task.
let searchTexts = new Map();
function searchText(task, lists) {
  const notes = text(task.notes);
  const name = listName(text(task.list), lists);
  let known = searchTexts.get(task.id);
  if (!known || known.title !== task.title || known.notes !== notes || known.name !== name) {
    known = { title: task.title, notes, name, folded: `${task.title} ${notes} ${name}`.toLowerCase() };
    searchTexts.set(task.id, known);
  }
  return known.folded;
}

function matchesSearch(task, query, lists) {
  return searchText(task, lists).includes(query);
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

// The titled tasks in row order. `previous` is the `memo` of an earlier call
// (or null): when both task lists are in ascending id order, as every
// StateView is, and few tasks were added or changed their sort keys since,
// the earlier order is kept and only those tasks are placed anew. The result
// is the same as sorting from nothing, where the stable sort keeps ties in id
// order, so ties here are broken by id.
const REORDER_LIMIT = 64;

function ascendingIds(tasks) {
  for (let i = 0; i < tasks.length; i += 1) {
    if (typeof tasks[i].id !== 'string' || (i > 0 && !(tasks[i - 1].id < tasks[i].id))) return false;
  }
  return true;
}

function orderTasks(tasks, previous) {
  if (!ascendingIds(tasks)) return { ordered: sortRows(tasks.filter((t) => text(t.title) !== '')), memo: null };
  // The sort keys as they are now, apart from the task objects, which an
  // owner may change in place; `order` holds the rows as indexes into `ids`.
  const memo = {
    ids: tasks.map((t) => t.id),
    important: tasks.map((t) => t.important === true),
    due: tasks.map((t) => text(t.due)),
    title: tasks.map((t) => text(t.title)),
    order: null,
  };
  memo.order = (previous && keptOrder(tasks, memo, previous)) || sortedOrder(tasks, memo);
  return { ordered: memo.order.map((i) => tasks[i]), memo };
}

// Indexes of the titled tasks, sorted; ties in id order, which is index order.
function sortedOrder(tasks, memo) {
  const order = [];
  for (let i = 0; i < tasks.length; i += 1) if (memo.title[i] !== '') order.push(i);
  return order.sort((a, b) => compareRows(tasks[a], tasks[b]) || a - b);
}

// The earlier order carried over to the new indexes, with the tasks that are
// new or changed a sort key placed anew; null when too many of them.
function keptOrder(tasks, memo, previous) {
  const { ids } = previous;
  const now = new Int32Array(ids.length).fill(-1); // earlier index -> index now of the same task, same keys
  const moved = [];
  let j = 0;
  for (let i = 0; i < tasks.length; i += 1) {
    const id = memo.ids[i];
    while (j < ids.length && ids[j] < id) j += 1;
    if (ids[j] === id && previous.important[j] === memo.important[i] && previous.due[j] === memo.due[i]
      && previous.title[j] === memo.title[i]) now[j] = i;
    else if (moved.push(i) > REORDER_LIMIT) return null;
  }
  const order = [];
  for (const k of previous.order) if (now[k] >= 0) order.push(now[k]);
  for (const i of moved) {
    if (memo.title[i] === '') continue;
    let low = 0, high = order.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if ((compareRows(tasks[order[mid]], tasks[i]) || order[mid] - i) < 0) low = mid + 1;
      else high = mid;
    }
    order.splice(low, 0, i);
  }
  return order;
}

// The rows of a view, from the titled tasks in row order: the open ones and
// the completed ones. A search looks at every task.
// The search texts of `ordered`, in its order, are kept while the same rows
// are searched with the same lists (keystroke after keystroke).
let searched = { ordered: null, lists: null, texts: [] };
function viewRows(ordered, key, query, day, lists) {
  let rows;
  if (query) {
    if (searched.ordered !== ordered || searched.lists !== lists) {
      if (searchTexts.size > 2 * ordered.length + 64) searchTexts = new Map();
      searched = { ordered, lists, texts: ordered.map((task) => searchText(task, lists)) };
    }
    const { texts } = searched;
    rows = ordered.filter((_, i) => texts[i].includes(query));
  } else {
    rows = ordered.filter((task) => inView(task, key, day, lists));
  }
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
// act on these, never on a newer state than the screen. A row that the last
// redraw has reached carries its task; for one it has still to reach, the
// task is looked up by id among the redraw's rows.
let drawnRows = { open: [], completed: [] };
let drawnById = null;
let drawnLists = new Map();
let drawnListsOf = null; // the state's lists that drawnLists was made from

function rowTask(row) {
  const parts = rowParts.get(row);
  if (parts && parts.generation === drawGeneration) return parts.task;
  if (!drawnById) drawnById = new Map([...drawnRows.open, ...drawnRows.completed].map((task) => [task.id, task]));
  return drawnById.get(row.dataset.id);
}

function navButton(key, sym, name, count) {
  const button = el('button', key === selected ? 'nav active' : 'nav');
  button.type = 'button';
  button.dataset.key = key;
  button.append(el('span', 'sym', sym), el('span', '', name), el('span', 'count', count));
  return button;
}

// The buttons are made anew at every redraw; the one that takes the place of
// a button with the keyboard focus (the view just chosen from the keyboard,
// say) takes the focus over.
function drawSidebar(counts, lists) {
  const focused = document.activeElement;
  const focusedIn = focused && focused.dataset && focused.dataset.key !== undefined ? focused.parentElement : null;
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

  if (focusedIn === $('views') || focusedIn === $('lists')) {
    const again = [...focusedIn.children].find((button) => button.dataset.key === focused.dataset.key);
    if (again) again.focus({ preventScroll: true });
  }
}

function drawHeader(lists) {
  const customList = !viewKeys.has(selected);
  $('add').hidden = search !== '' || selected === 'overdue';
  $('manageList').hidden = search !== '' || !customList;
  $('date').textContent = new Date().toLocaleDateString('en-GB',
    { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  $('heading').textContent = viewHeading(selected, search, lists);
}

// Rows are cloned from one finished row and kept per task: a redraw finds the
// row element each task had, writes into it only what changed, and moves as
// few rows as it can. The result is the page a redraw from nothing would
// give, but with thousands of rows the engine keeps its boxes instead of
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

// Per row element: its parts and what they show (null until first filled).
const rowParts = new WeakMap();
function partsOf(row) {
  let parts = rowParts.get(row);
  if (!parts) {
    const [box, body, star] = row.children;
    parts = { box, title: body.children[0], meta: body.children[1], star, shown: null, task: null, generation: -1 };
    rowParts.set(row, parts);
  }
  return parts;
}

// Whether a row that shows `shown` shows `task` as it is now.
function showsTask(shown, task, day, lists) {
  return shown !== null && shown.id === task.id && shown.title === task.title && shown.done === (task.done === true)
    && shown.important === (task.important === true) && shown.list === listName(text(task.list), lists)
    && shown.due === text(task.due) && shown.myDay === (text(task.myDay) === day) && shown.late === isLate(task, day);
}

// Writes `row` from `task`: only what differs from what it shows. A box the
// user flipped goes back to the stored state, even on an unchanged row.
function fillRow(row, task, day, lists) {
  const parts = partsOf(row);
  const done = task.done === true;
  parts.task = task;
  parts.generation = drawGeneration;
  if (parts.box.checked !== done) parts.box.checked = done;
  if (showsTask(parts.shown, task, day, lists)) return row;
  const important = task.important === true;
  const late = isLate(task, day);
  parts.shown = { id: task.id, title: task.title, done, important, list: listName(text(task.list), lists),
    due: text(task.due), myDay: text(task.myDay) === day, late };
  row.className = done ? 'task done' : 'task';
  row.dataset.id = task.id;
  parts.box.setAttribute('aria-label', `Complete ${task.title}`);
  parts.title.textContent = task.title;
  parts.meta.textContent = metaText(task, day, lists);
  parts.meta.className = late ? 'meta late' : 'meta';
  parts.star.className = important ? 'star on' : 'star';
  parts.star.textContent = important ? '★' : '☆';
  parts.star.setAttribute('aria-pressed', important ? 'true' : 'false');
  return row;
}

function taskRow(task, day, lists) {
  if (!rowTemplate) rowTemplate = taskRowTemplate();
  return fillRow(rowTemplate.cloneNode(true), task, day, lists);
}

// Indexes into `positions` (numbers, or -1 for none) of one longest
// increasing run that may skip entries: the elements that can stay where they
// are while the others move around them.
function longestRise(positions) {
  const tails = []; // tails[k]: index whose value ends the best run of length k + 1
  const before = new Array(positions.length);
  for (let i = 0; i < positions.length; i += 1) {
    const value = positions[i];
    if (value < 0) continue;
    let low = 0, high = tails.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (positions[tails[mid]] < value) low = mid + 1;
      else high = mid;
    }
    before[i] = low > 0 ? tails[low - 1] : -1;
    tails[low] = i;
  }
  const keep = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) keep.add(i);
  return keep;
}

// The task area holds its rows in groups, and the groups in bands (plain
// blocks without style of their own, so the page looks as if the rows were
// its direct children). A group ends after a row whose id hashes to a
// multiple of GROUP_SPREAD, a band after a row whose id hashes to a multiple
// of GROUP_SPREAD * BAND_SPREAD (always the end of a group too), so both
// follow from the rows alone: a fresh draw and a redraw make the same ones,
// and a row that comes or goes changes only its own group and band. Moving
// one row then costs the engine a layout of that group and not of every row
// after it, the difference between ~20 ms and ~300 ms a frame at 10,000 rows;
// and a group that goes has a few dozen siblings, not hundreds (WebKitGTK
// takes time for each sibling of a block that leaves: ~30 ms for the first of
// 600 groups, ~3 ms for the first of 25).
// (Rows with content-visibility: auto measured worse in WebKitGTK: every
// frame then checks each row, some 40 ms at 10,000 rows, even when nothing moved.)
const GROUP_SPREAD = 16;
const BAND_SPREAD = 16;
const CAPTION = ''; // the "Completed" caption's key: no task id is empty
const TAIL = '\u0000'; // the key of the last group and band, which end without a boundary

// key -> 0 when nothing ends after it, 1 when a group ends, 2 when a band ends
// too; worked out once per key.
const boundaries = new Map();
function boundaryAfter(key) {
  let level = boundaries.get(key);
  if (level === undefined) {
    let hash = 2166136261;
    for (let i = 0; i < key.length; i += 1) hash = Math.imul(hash ^ key.charCodeAt(i), 16777619);
    hash >>>= 0;
    level = hash % (GROUP_SPREAD * BAND_SPREAD) === 0 ? 2 : hash % GROUP_SPREAD === 0 ? 1 : 0;
    boundaries.set(key, level);
  }
  return level;
}

function endsGroup(key) {
  return boundaryAfter(key) > 0;
}

function itemKey(item) {
  return item === null ? CAPTION : item.id;
}

// `items` cut into groups, [{ key, members }] with items as members.
function groupItems(items) {
  return cutAfter(items, (item) => (endsGroup(itemKey(item)) ? itemKey(item) : null));
}

// `groups` cut into bands, [{ key, members }] with groups as members.
function bandGroups(groups) {
  return cutAfter(groups, (group) => (group.key !== TAIL && boundaryAfter(group.key) === 2 ? group.key : null));
}

// `entries` cut after each entry whose `boundary` is a key (null for none):
// [{ key, members }], where a last piece that ends without a boundary has the key TAIL.
function cutAfter(entries, boundary) {
  const pieces = [];
  let start = 0;
  for (let i = 0; i < entries.length; i += 1) {
    const key = boundary(entries[i]);
    if (key !== null || i === entries.length - 1) {
      pieces.push({ key: key !== null ? key : TAIL, members: entries.slice(start, i + 1) });
      start = i + 1;
    }
  }
  return pieces;
}

// The key of each element of the task area: rows and the caption by their
// item's key, groups and bands by theirs.
const elementKeys = new WeakMap();

// Every row ever drawn, by task id, in the page or not: a redraw that shows
// the task again (clearing a search, coming back to a view) takes it back.
let rowNodes = new Map();
let captionNode = null;

// What each group held when it was last arranged: the parts of its rows, null
// for the caption. A group that loses an element to another group loses its
// record, so a record always matches the page, and a group whose record
// matches what it must show is left alone without a look at its elements.
const groupRecords = new WeakMap();

// Long views are drawn in steps: before render returns, at least the groups
// that can be on screen (from the top down to the bottom of the window at the
// current scroll position; a row is never less than 64 pixels high), and
// more only while the time budget lasts and few rows have come into the page
// (every row put in costs the engine its style and layout in the next
// frame); the rest in slices of that budget, each after the next frame, so
// the screen shows the first rows at once and the page stays responsive. A
// later slice also stops once it has put in a few hundred rows: in WebKitGTK
// the 3,000 rows that fit its time budget cost the next frame ~270 ms of
// layout, and the user's clicks and keys waited behind every frame of the
// fill (some 600 ms at 10,000 rows); 400 rows take ~50 ms and the fill as
// long as before. A redraw started meanwhile abandons the slices of the one before.
const FIRST_ROWS = 12;
const SLICE_MS = 12;
const FIRST_STEP_INSERTS = 8;
const SLICE_INSERTS = 400;
let drawGeneration = 0;
let drawPending = false; // slices of the last redraw still to come

// Puts elements into `parent` in order, from its first child on: a child met
// on the way that is not the next element and that `keep` does not spare goes
// through `leave`; the next element stays where it is when it is there
// already and is inserted before the walk's place otherwise.
function placer(parent, keep, leave, inserted) {
  let at = parent.firstElementChild;
  const pass = () => {
    const next = at.nextElementSibling;
    leave(at);
    at = next;
  };
  return {
    put(node) {
      while (at && at !== node && !keep(at)) pass();
      if (at === node) {
        at = at.nextElementSibling;
      } else {
        parent.insertBefore(node, at);
        inserted(node);
      }
    },
    end() {
      while (at) pass();
    },
  };
}

// The children of `parent` in one longest run that is already in the order of
// `positionOf` (a number, or -1 for a child that is not wanted): the ones that
// can stay where they are while the others move around them.
function staying(parent, positionOf) {
  const nodes = [...parent.children];
  return new Set([...longestRise(nodes.map(positionOf))].map((i) => nodes[i]));
}

// Brings `parent`'s children into the order of `wanted` (keys), making or
// finding each element with `elementFor`. Elements in the longest run already
// in the right order stay; the others move or leave.
function arrange(parent, wanted, elementFor, leave, inserted) {
  const index = new Map(wanted.map((key, i) => [key, i]));
  const stay = staying(parent, (node) => {
    const key = elementKeys.get(node);
    return key !== undefined && index.has(key) ? index.get(key) : -1;
  });
  const walk = placer(parent, (node) => stay.has(node), leave, inserted);
  for (let i = 0; i < wanted.length; i += 1) walk.put(elementFor(i));
  walk.end();
}

// Draws `items` (rows, with null for the caption) into the task area group by
// group: `step(least, inserts)` draws the groups from where the last step
// stopped, at least `least` items, then while the time budget lasts and fewer
// than `inserts` rows came into the page; it answers whether every group is drawn.
function areaWriter(area, items, day, lists) {
  const bands = bandGroups(groupItems(items));
  const order = []; // every group in drawing order, with the index of its band
  const place = new Map(); // group key -> [band index, place in the band]
  bands.forEach((band, b) => band.members.forEach((group, i) => {
    order.push({ group, band: b });
    place.set(group.key, [b, i]);
  }));
  const bandAt = new Map(bands.map((band, b) => [band.key, b]));
  // key -> the band or group element the area holds for it now
  const liveBands = new Map();
  const liveGroups = new Map();
  for (const band of area.children) {
    const key = elementKeys.get(band);
    if (key !== undefined && bandAt.has(key) && !liveBands.has(key)) liveBands.set(key, band);
    for (const group of band.children) {
      const key = elementKeys.get(group);
      if (key !== undefined && place.has(key) && !liveGroups.has(key)) liveGroups.set(key, group);
    }
  }
  const focused = area.contains(document.activeElement) ? document.activeElement : null;
  // The row that holds the focus stays where it is until the draw reaches its new place: a row, a
  // group or a band that leaves with it in it stays, emptied of all but the row, and goes at the end
  // unless taken back meanwhile. A row ticked while a long view fills in would otherwise be out of
  // the page until a later slice, and a key pressed meanwhile (Space to undo) went nowhere.
  const holder = focused && focused.closest('article.task');
  let holderPlaced = false;
  const kept = new Set();
  const leave = (node) => {
    if (!holder || holderPlaced || !node.contains(holder)) {
      node.remove();
      return;
    }
    for (let inner = holder; inner !== node; inner = inner.parentElement) {
      groupRecords.delete(inner.parentElement);
      for (const other of [...inner.parentElement.children]) if (other !== inner) other.remove();
    }
    kept.add(node);
  };
  let inserted = 0;
  const rowFor = (item, group) => {
    let node = item === null ? captionNode : rowNodes.get(item.id);
    if (node && node === holder) holderPlaced = true;
    if (node) kept.delete(node);
    if (!node) {
      node = item === null ? el('div', 'section', 'Completed') : taskRow(item, day, lists);
      elementKeys.set(node, itemKey(item));
      if (item === null) captionNode = node;
      else rowNodes.set(item.id, node);
    } else {
      if (node.parentElement && node.parentElement !== group) groupRecords.delete(node.parentElement);
      if (item !== null) fillRow(node, item, day, lists);
    }
    return node;
  };
  // `node` came into the page with `rows` rows; the focus goes back into it if it held the focus.
  // (WebKitGTK scrolls to an element that takes the focus while a layout is pending, preventScroll
  // or not: a ticked row would take the view along to "Completed". So the page is laid out first.)
  const broughtIn = (node, rows) => {
    inserted += rows;
    if (!focused || document.activeElement === focused || !node.contains(focused)) return;
    void node.offsetHeight;
    focused.focus({ preventScroll: true });
  };
  const unchanged = (group, members) => {
    const record = groupRecords.get(group);
    if (!record || record.length !== members.length) return false;
    for (let i = 0; i < members.length; i += 1) {
      const item = members[i];
      const parts = record[i];
      if (item === null ? parts !== null : parts === null || parts.box.checked !== (item.done === true)
        || !showsTask(parts.shown, item, day, lists)) return false;
    }
    for (let i = 0; i < members.length; i += 1) {
      if (members[i] === null) continue;
      record[i].task = members[i];
      record[i].generation = drawGeneration;
    }
    return true;
  };
  // In the area and in each band, the elements still to come that are
  // already in order keep their place; any other goes, and its rows with it,
  // until a step or a redraw takes it back. (Keeping every element still to
  // come would let one that moves from the top to the bottom push each one in
  // between past it.)
  const rowsIn = (band) => {
    let rows = 0;
    for (const group of band.children) rows += group.childElementCount;
    return rows;
  };
  const bandsStay = staying(area, (node) => {
    const key = elementKeys.get(node);
    return liveBands.get(key) === node ? bandAt.get(key) : -1;
  });
  const areaWalk = placer(area, (node) => bandsStay.has(node), leave, (band) => broughtIn(band, rowsIn(band)));
  // The band or group element for `key` that `live` holds, taken out of it, or a new one.
  const takeBlock = (live, key) => {
    let block = live.get(key);
    if (!block) {
      block = el('div');
      elementKeys.set(block, key);
    }
    live.delete(key);
    kept.delete(block);
    return block;
  };
  let bandWalk = null;
  const enterBand = (b) => {
    const band = takeBlock(liveBands, bands[b].key);
    areaWalk.put(band);
    const groupsStay = staying(band, (node) => {
      const key = elementKeys.get(node);
      const at = place.get(key);
      return liveGroups.get(key) === node && at[0] === b ? at[1] : -1;
    });
    bandWalk = placer(band, (node) => groupsStay.has(node), leave, (group) => broughtIn(group, group.childElementCount));
  };
  const drawGroup = ({ key, members }) => {
    const group = takeBlock(liveGroups, key);
    bandWalk.put(group);
    if (unchanged(group, members)) {
      if (holder && holder.parentElement === group) holderPlaced = true;
      return;
    }
    arrange(group, members.map(itemKey), (i) => rowFor(members[i], group), leave, (row) => broughtIn(row, 1));
    groupRecords.set(group, [...group.children].map((node) => (node === captionNode ? null : partsOf(node))));
  };
  let at = 0;
  let drawnItems = 0;
  return {
    step(least, inserts) {
      const until = performance.now() + SLICE_MS;
      inserted = 0;
      while (at < order.length && (drawnItems < least || (inserted < inserts && performance.now() < until))) {
        const { group, band } = order[at];
        if (at === 0 || order[at - 1].band !== band) {
          if (bandWalk) bandWalk.end();
          enterBand(band);
        }
        drawGroup(group);
        drawnItems += group.members.length;
        at += 1;
      }
      if (at === order.length) {
        if (bandWalk) bandWalk.end();
        areaWalk.end();
        for (const node of kept) {
          if (node.parentElement) groupRecords.delete(node.parentElement);
          node.remove();
        }
      }
      return at === order.length;
    },
  };
}

// Runs `step` after the next frame has been drawn; at once in a hidden page,
// which draws no frames, and after a second if no frame comes all the same. (A
// shorter wait would let a slow first frame take the next slices in with it.)
function afterNextFrame(step) {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    step();
  };
  if (document.hidden) {
    setTimeout(once, 0);
    return;
  }
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, 1000);
}

// Rows of tasks that no longer exist are dropped.
function pruneRows(tasks) {
  if (rowNodes.size <= tasks.length) return;
  const ids = new Set(tasks.map((t) => t.id));
  for (const id of rowNodes.keys()) if (!ids.has(id)) rowNodes.delete(id);
}

function drawTasks({ open, completed }, day, lists, firstRows) {
  // The open rows, the caption (null) and the completed rows, in drawing order.
  const items = completed.length ? [...open, null, ...completed] : open;
  const area = $('tasks');
  const generation = ++drawGeneration;
  const tasks = state.tasks;
  const finish = () => {
    if (!items.length) area.append(el('div', 'empty', emptyText(selected, search)));
    pruneRows(tasks);
    drawPending = false;
  };
  const writer = areaWriter(area, items, day, lists);
  const drawMore = () => {
    if (generation !== drawGeneration) return;
    if (writer.step(0, SLICE_INSERTS)) finish();
    else afterNextFrame(drawMore);
  };
  drawPending = !writer.step(firstRows, FIRST_STEP_INSERTS);
  if (drawPending) afterNextFrame(drawMore);
  else finish();
}

// The titled tasks of `tasks` in row order, kept from one redraw to the next.
let lastOrder = { tasks: null, ordered: [], memo: null };
function rowOrder(tasks) {
  if (lastOrder.tasks !== tasks) lastOrder = { tasks, ...orderTasks(tasks, lastOrder.memo) };
  return lastOrder.ordered;
}

function render() {
  if (!state) return;
  // Read before anything changes, so the read forces no layout of the new page.
  const scroller = $('tasks').parentElement;
  const firstRows = Math.max(FIRST_ROWS, Math.ceil((scroller.scrollTop + scroller.clientHeight) / 64));
  closeContext(false);
  const day = today();
  const lists = state.lists === drawnListsOf ? drawnLists : listsById(state.lists);
  if (!viewKeys.has(selected) && !lists.has(selected)) selected = 'inbox';

  drawHeader(lists);
  drawSidebar(viewCounts(state.tasks, day, lists), lists);
  const rows = viewRows(rowOrder(state.tasks), selected, search, day, lists);
  $('summary').textContent = `${rows.open.length} open · ${rows.completed.length} completed`;
  drawnRows = rows;
  drawnById = null;
  drawnLists = lists;
  drawnListsOf = state.lists;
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
  const task = row && rowTask(row);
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
    const task = row && rowTask(row);
    if (!task || box.type !== 'checkbox') return;
    // A refused or failed change redraws, which puts the box back.
    if (!(await edit('task', task.id, { done: box.checked }))) render();
  });
  tasks.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    const row = button && button.closest('article.task');
    const task = row && rowTask(row);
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
