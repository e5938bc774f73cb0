// The sharing workspace: its document, the rules every loaded or changed
// document must pass, and the projection of a list's event log into its
// title and visible tasks.
//
// Everything here holds no state: `validateState` and friends are plain
// functions over JSON values. The engine that owns the document,
// `SharedWorkspace`, builds on them; its place is the note at the end.
//
// A shared list is an append-only log of events; each event sets some fields
// of one row ("list:<id>" or "task:<id>"). A field's value is that of its
// greatest event by (n, actor, id), so every installation that holds the same
// events shows the same list whatever order they arrived in.
//
// Lengths are JavaScript string lengths: UTF-16 code units.

import { base64urlText, validKey, validToken, validUuid } from './cloud-crypto.js';
import { trimSpace } from './cloud-invite.js';

export { validKey, validToken, validUuid };

export const MAX_LISTS = 20;
export const MAX_EVENTS = 4000;
export const MAX_OUTBOX = 4000;
export const MAX_WHOLE = Number.MAX_SAFE_INTEGER; // 2^53 - 1
// An event's n is its list's clock plus 1, and the clock must stay a whole
// number, so the last n that can ever be made is one below the limit.
export const MAX_EVENT_N = Number.MAX_SAFE_INTEGER - 1;
export const DEFAULT_LIST_TITLE = 'Shared list';

const DUE_FORM = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;
const TASK_FIELDS = ['title', 'notes', 'due', 'important', 'done', 'steps'];

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isWhole(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

function isTitle(value, max) {
  return typeof value === 'string' && value.length <= max && trimSpace(value) !== '';
}

function isText(value, max) {
  return typeof value === 'string' && value.length <= max;
}

function validListField(name, value) {
  return name === 'title' && isTitle(value, 80);
}

function validTaskField(name, value) {
  switch (name) {
    case 'title': return isTitle(value, 500);
    case 'notes': return isText(value, 1500);
    case 'due': return value === '' || (typeof value === 'string' && DUE_FORM.test(value));
    case 'important':
    case 'done': return typeof value === 'boolean';
    case 'steps': return Array.isArray(value) && value.length <= 30 && value.every((s) => isText(s, 150));
    case 'deleted': return value === true;
    default: return false;
  }
}

/**
 * Patch rules: true when `patch` is a non-empty object whose every member is
 * a field of `kind` ("list" or "task") with a valid value. A list has only a
 * title, so it can never be deleted.
 */
export function validPatch(kind, patch) {
  if (!isObject(patch)) return false;
  const names = Object.keys(patch);
  if (names.length === 0) return false;
  const field = kind === 'list' ? validListField : kind === 'task' ? validTaskField : null;
  if (field === null) return false;
  return names.every((name) => field(name, patch[name]));
}

/**
 * The event test: answers `event` when it is a well-formed event of list
 * `listId` with the id `eventId` (and, when `actor` is given, made by that
 * device); throws "Invalid shared event" otherwise.
 */
export function validateEvent(event, listId, eventId, actor) {
  const ok = isObject(event)
    && event.v === 1
    && event.listId === listId
    && event.id === eventId && validUuid(event.id)
    && validUuid(event.actor) && (actor === undefined || event.actor === actor)
    && Number.isSafeInteger(event.n) && event.n >= 1 && event.n <= MAX_EVENT_N
    && validUuid(event.target)
    && (event.kind === 'task' || (event.kind === 'list' && event.target === listId))
    && validPatch(event.kind, event.patch);
  if (!ok) throw new Error('Invalid shared event');
  return event;
}

function validDevice(device) {
  return isObject(device) && validUuid(device.id) && validToken(device.token)
    && typeof device.registered === 'boolean';
}

function validPendingJoin(pending) {
  return isObject(pending) && validUuid(pending.listId) && validToken(pending.inviteToken)
    && validKey(pending.key);
}

function validListShape(list, seenIds) {
  return isObject(list)
    && validUuid(list.id) && !seenIds.has(list.id)
    && validKey(list.key)
    && (list.role === 'owner' || list.role === 'editor')
    && typeof list.ready === 'boolean'
    && isWhole(list.cursor) && isWhole(list.clock)
    && Array.isArray(list.events) && list.events.length <= MAX_EVENTS
    && Array.isArray(list.outbox) && list.outbox.length <= MAX_OUTBOX;
}

function validateList(list, seenIds) {
  if (!validListShape(list, seenIds)) throw new Error('Invalid shared list');
  const eventIds = new Set();
  for (const event of list.events) {
    validateEvent(event, list.id, isObject(event) ? event.id : undefined);
    if (eventIds.has(event.id) || event.n > list.clock) throw new Error('Invalid shared history');
    eventIds.add(event.id);
  }
  const entryIds = new Set();
  for (const entry of list.outbox) {
    const ok = isObject(entry)
      && eventIds.has(entry.id) && !entryIds.has(entry.id)
      && typeof entry.envelope === 'string'
      && entry.envelope.length >= 24 && entry.envelope.length <= 4096
      && base64urlText(entry.envelope);
    if (!ok) throw new Error('Invalid pending change');
    entryIds.add(entry.id);
  }
}

/**
 * Answers `doc` when it is a valid workspace document; otherwise throws the
 * message of the first rule it breaks, in this order: "Invalid shared
 * workspace", "Invalid device state", "Invalid pending invitation", "Shared
 * lists require an activated device", then per list "Invalid shared list",
 * "Invalid shared event", "Invalid shared history", "Invalid pending change".
 * Walks every list, event and outbox entry; changes nothing.
 */
export function validateState(doc) {
  if (!isObject(doc) || doc.version !== 1 || !Array.isArray(doc.lists) || doc.lists.length > MAX_LISTS) {
    throw new Error('Invalid shared workspace');
  }
  // A missing member is not null, so it has to pass the rule and cannot.
  if (doc.device !== null && !validDevice(doc.device)) throw new Error('Invalid device state');
  if (doc.pendingJoin !== null && (doc.device === null || !validPendingJoin(doc.pendingJoin))) {
    throw new Error('Invalid pending invitation');
  }
  if (doc.lists.length > 0 && (doc.device === null || doc.device.registered !== true)) {
    throw new Error('Shared lists require an activated device');
  }
  const seenIds = new Set();
  for (const list of doc.lists) {
    validateList(list, seenIds);
    seenIds.add(list.id);
  }
  return doc;
}

/** A new workspace document: no device, no pending join, no lists. */
export function empty() {
  return { version: 1, device: null, pendingJoin: null, lists: [] };
}

/** A new SharedList record with an empty history. */
export function listRecord(id, key, role, ready) {
  return { id, key, role, ready, cursor: 0, clock: 0, events: [], outbox: [] };
}

function order(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * Orders two events by n, then actor, then id (texts by UTF-16 code units):
 * answers 1 when `a` is greater, -1 when `b` is, 0 when they tie throughout.
 */
export function compare(a, b) {
  return order(a.n, b.n) || order(a.actor, b.actor) || order(a.id, b.id);
}

let collator = null;
function collate(a, b) {
  // Made on first use: the default locale is the user's language.
  collator ??= new Intl.Collator();
  return collator.compare(a, b);
}

function copyValue(value) {
  return Array.isArray(value) ? value.slice() : value;
}

/**
 * Folds one SharedList into its SharedListView: the winning title ("Shared
 * list" when none was ever set), role, ready, the number of unsent events and
 * the visible tasks sorted by title in the user's collation, then by id.
 */
export function project(list) {
  // row key -> Map(field -> winning event); the value is read from the winner.
  const rows = new Map();
  for (const event of list.events) {
    const rowKey = `${event.kind}:${event.target}`;
    let row = rows.get(rowKey);
    if (row === undefined) {
      row = { kind: event.kind, target: event.target, winners: new Map() };
      rows.set(rowKey, row);
    }
    for (const field of Object.keys(event.patch)) {
      const current = row.winners.get(field);
      if (current === undefined || compare(event, current) > 0) row.winners.set(field, event);
    }
  }
  const winning = (row, field) => {
    const event = row.winners.get(field);
    return event === undefined ? undefined : event.patch[field];
  };

  const listRow = rows.get(`list:${list.id}`);
  const listTitle = listRow === undefined ? undefined : winning(listRow, 'title');

  const tasks = [];
  for (const row of rows.values()) {
    if (row.kind !== 'task') continue;
    const title = winning(row, 'title');
    if (typeof title !== 'string' || title === '' || winning(row, 'deleted') === true) continue;
    const task = { id: row.target };
    for (const field of TASK_FIELDS) {
      if (row.winners.has(field)) task[field] = copyValue(winning(row, field));
    }
    tasks.push(task);
  }
  tasks.sort((a, b) => collate(a.title, b.title) || collate(a.id, b.id));

  return {
    id: list.id,
    title: typeof listTitle === 'string' ? listTitle : DEFAULT_LIST_TITLE,
    role: list.role,
    ready: list.ready,
    pending: list.outbox.length,
    tasks,
  };
}

/** True when two JSON values are equal throughout: object members in any order, array elements in order. */
export function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    return a.length === b.length && a.every((item, i) => same(item, b[i]));
  }
  const names = Object.keys(a);
  if (names.length !== Object.keys(b).length) return false;
  return names.every((name) => Object.hasOwn(b, name) && same(a[name], b[name]));
}

// ---------------------------------------------------------------------------
// SharedWorkspace
//
// The engine goes here: it holds the adopted document, makes every change on
// a deep copy, validates it with `validateState`, saves it through the back
// end and only then adopts it; it seals its own events with `sealEvent`,
// checks received ones with `openEvent` and `validateEvent`, reads codes with
// `decodeInvitation` and `decodeActivationCode`, and shows lists through
// `project`. The functions above are all it needs from this module.
// ---------------------------------------------------------------------------
