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

import { base64urlText, newListKey, openEvent, sealEvent, validKey, validToken, validUuid } from './cloud-crypto.js';
import { decodeActivationCode, decodeInvitation, encodeInvitation, trimSpace } from './cloud-invite.js';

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
// SharedWorkspace: the engine that owns the document.
//
// It holds one adopted document: the last one it loaded or saved, never one
// that failed validation or whose save failed. Every change is made on a deep
// copy, validated, saved through the back end and only then adopted, so a
// failure at any step leaves the adopted document and the stored file as they
// were. Own changes become events sealed with the list key and wait in the
// list's outbox until a sync answer acknowledges them.
//
// Operations run one at a time in one queue; `view` alone reads the adopted
// document at any moment.
// ---------------------------------------------------------------------------

export const MAX_OWNED_LISTS = 5;
export const MAX_COPIED_TASKS = 100;
export const MAX_VISIBLE_TASKS = 500;
export const SYNC_BATCH = 20;
export const SYNC_PAGES = 5;
export const MAX_SYNC_ROWS = 50;
export const MAX_MEMBERS = 5;

// Every failure is an Error whose message the dialog shows as it is. The
// shell rejects with an Error or with the bare message text.
function asError(reason) {
  return reason instanceof Error ? reason : new Error(String(reason));
}

// The document is plain JSON, and a JSON round trip copies it faster than
// structuredClone does.
function copyDocument(doc) {
  return JSON.parse(JSON.stringify(doc));
}

function newDeviceToken() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const newId = () => globalThis.crypto.randomUUID();

function registered(doc) {
  return doc.device !== null && doc.device.registered === true;
}

/** The list with `id` in `doc`; throws "Shared list not found". */
function list(doc, id) {
  const found = doc.lists.find((l) => l.id === id);
  if (found === undefined) throw new Error('Shared list not found');
  return found;
}

/** The local fields of a task to copy, as the patch of its first shared event. */
function copiedTask(task) {
  const source = isObject(task) ? task : {};
  return {
    title: source.title,
    done: source.done === true,
    important: source.important === true,
    notes: typeof source.notes === 'string' ? source.notes : '',
    due: typeof source.due === 'string' ? source.due : '',
    steps: Array.isArray(source.steps) ? source.steps : [],
  };
}

const trimmedTitle = (title) => (typeof title === 'string' ? trimSpace(title) : title);

function checkSyncAnswer(answer, sent) {
  const sentIds = new Set(sent.map((e) => e.id));
  const ok = isObject(answer)
    && Array.isArray(answer.ack) && answer.ack.length === sentIds.size
    && new Set(answer.ack).size === answer.ack.length
    && answer.ack.every((id) => sentIds.has(id))
    && Array.isArray(answer.events) && answer.events.length <= MAX_SYNC_ROWS
    && isWhole(answer.next)
    && typeof answer.more === 'boolean'
    && validUuid(answer.ownerId);
  if (!ok) throw new Error('Unconfirmed shared changes; retained locally');
}

function checkMembers(answer) {
  const ok = isObject(answer) && Array.isArray(answer.members) && answer.members.length <= MAX_MEMBERS
    && answer.members.every((m) => isObject(m) && validUuid(m.deviceId) && (m.role === 'owner' || m.role === 'editor'));
  if (!ok) throw new Error('Invalid member list');
  return answer.members.map((m) => ({ deviceId: m.deviceId, role: m.role }));
}

export class SharedWorkspace {
  /**
   * `adapter.load()` answers the stored document or null; `adapter.save(doc)`
   * settles once it is saved; `adapter.request(path, token, body)` answers
   * the sharing server's JSON. Each rejects with the back end's message.
   */
  constructor(adapter) {
    this.adapter = adapter;
    this.doc = null;
    this.queue = Promise.resolve();
  }

  // ---- inner steps -----------------------------------------------------------

  /** Appends `job` to the queue; its outcome goes to this caller alone. */
  run(job) {
    const result = this.queue.then(job);
    this.queue = result.catch(() => {});
    return result;
  }

  loaded() {
    if (this.doc === null) throw new Error('Open shared lists first');
    return this.doc;
  }

  async commit(copy) {
    validateState(copy);
    try {
      await this.adapter.save(copy);
    } catch (reason) {
      throw asError(reason);
    }
    this.doc = copy;
  }

  async request(path, token, body) {
    try {
      return await this.adapter.request(path, token, body);
    } catch (reason) {
      throw asError(reason);
    }
  }

  /** The device token when the device is registered, else null. */
  token(doc) {
    return registered(doc) ? doc.device.token : null;
  }

  /** Makes one own event on `target` of `shared` (a list of `copy`), sealed and queued; answers the target. */
  async append(copy, shared, kind, target, patch) {
    if (!registered(copy)) throw new Error('Activate online sharing first');
    if (shared.events.length >= MAX_EVENTS) {
      throw new Error('Local shared history limit reached; keep this list and contact support');
    }
    if (!validPatch(kind, patch)) throw new Error('Task data is invalid or too large for sharing');
    const event = {
      v: 1, listId: shared.id, id: newId(), actor: copy.device.id, n: shared.clock + 1,
      kind, target, patch: structuredClone(patch),
    };
    validateEvent(event, shared.id, event.id, copy.device.id);
    const envelope = await sealEvent(shared.key, shared.id, event.id, event);
    shared.clock = event.n;
    shared.events.push(event);
    shared.outbox.push({ id: event.id, envelope });
    return target;
  }

  async finishJoin() {
    const doc = this.loaded();
    const pending = doc.pendingJoin;
    const device = doc.device;
    if (pending === null || device === null) throw new Error('No pending invitation');
    const answer = device.registered
      ? await this.request('/v1/join', device.token, { listId: pending.listId, inviteToken: pending.inviteToken })
      : await this.request('/v1/register-invite', null, {
        listId: pending.listId, inviteToken: pending.inviteToken, deviceId: device.id, deviceToken: device.token,
      });
    const answeredDevice = isObject(answer) ? answer.deviceId : undefined;
    const ok = isObject(answer) && answer.listId === pending.listId
      && (answeredDevice === undefined || answeredDevice === null || answeredDevice === ''
        || answeredDevice === device.id);
    if (!ok) throw new Error('Invalid invitation response');

    const copy = copyDocument(doc);
    copy.device.registered = true;
    const held = copy.lists.find((l) => l.id === pending.listId);
    if (held !== undefined) {
      if (held.key !== pending.key) throw new Error('Invitation conflicts with a saved list');
    } else {
      copy.lists.push(listRecord(pending.listId, pending.key, 'editor', true));
    }
    copy.pendingJoin = null;
    await this.commit(copy);
    return pending.listId;
  }

  /** Applies one sync answer's rows to `shared` (in a copy); throws the first broken rule's message. */
  async receive(shared, rows, after, ownerId) {
    const held = new Map(shared.events.map((e) => [e.id, e]));
    // The envelopes are opened side by side and their results taken in row
    // order, so the first broken row still decides the message.
    const opened = rows.map((row) => {
      const result = isObject(row) ? openEvent(shared.key, shared.id, row.id, row.envelope) : Promise.resolve(null);
      result.catch(() => {});
      return result;
    });
    let last = after;
    for (const [i, row] of rows.entries()) {
      if (!isObject(row) || !isWhole(row.seq) || row.seq <= last || !validUuid(row.id) || !validUuid(row.senderId)) {
        throw new Error('Invalid sync cursor');
      }
      last = row.seq;
      const event = await opened[i];
      validateEvent(event, shared.id, row.id, row.senderId);
      if (event.kind === 'list' && event.actor !== ownerId) throw new Error('Shared list title must come from its owner');
      const known = held.get(event.id);
      if (known !== undefined) {
        if (!same(known, event)) throw new Error('Conflicting shared event');
      } else {
        if (shared.events.length >= MAX_EVENTS) throw new Error('Shared history limit reached');
        shared.events.push(event);
        held.set(event.id, event);
      }
      if (event.n > shared.clock) shared.clock = event.n;
    }
    return last;
  }

  async syncInternal(listId, pages) {
    let doc = this.loaded();
    if (!registered(doc)) throw new Error('Activate sharing first');
    const token = doc.device.token;
    if (!list(doc, listId).ready) {
      if (list(doc, listId).role !== 'owner') throw new Error('Invalid list creation state');
      const answer = await this.request('/v1/lists', token, { listId });
      if (!isObject(answer) || answer.listId !== listId) throw new Error('Invalid server response');
      const copy = copyDocument(this.loaded());
      list(copy, listId).ready = true;
      await this.commit(copy);
    }
    for (let page = 0; page < pages; page++) {
      doc = this.loaded();
      const current = list(doc, listId);
      const after = current.cursor;
      const sent = current.outbox.slice(0, SYNC_BATCH).map((e) => ({ id: e.id, envelope: e.envelope }));
      const answer = await this.request('/v1/sync', token, { listId, after, events: sent });
      checkSyncAnswer(answer, sent);

      const copy = copyDocument(this.loaded());
      const shared = list(copy, listId);
      const last = await this.receive(shared, answer.events, after, answer.ownerId);
      if (answer.next !== last || (answer.more && answer.events.length === 0)) {
        throw new Error('Invalid next sync cursor');
      }
      shared.cursor = answer.next;
      const acknowledged = new Set(answer.ack);
      shared.outbox = shared.outbox.filter((e) => !acknowledged.has(e.id));
      await this.commit(copy);
      if (!answer.more && shared.outbox.length === 0) return { complete: true };
    }
    return { complete: false };
  }

  // ---- operations ------------------------------------------------------------

  /** Loads the workspace at the first successful call; answers `view`. */
  init() {
    return this.run(async () => {
      if (this.doc === null) {
        let stored;
        try {
          stored = await this.adapter.load();
        } catch (reason) {
          throw asError(reason);
        }
        this.doc = validateState(stored === null ? empty() : stored);
      }
      return this.view();
    });
  }

  /** The WorkspaceView of the adopted document; not queued. */
  view() {
    const doc = this.loaded();
    return {
      registered: registered(doc),
      deviceId: registered(doc) ? doc.device.id : null,
      pendingJoin: doc.pendingJoin !== null,
      lists: doc.lists.map(project),
    };
  }

  /** Takes a device activation code, checks it with the server and saves the device; answers `view`. */
  activate(code) {
    return this.run(async () => {
      const doc = this.loaded();
      if (doc.device !== null || doc.pendingJoin !== null) {
        throw new Error('This installation already has a device credential');
      }
      const device = decodeActivationCode(code);
      const answer = await this.request('/v1/lists', device.token, null);
      if (!isObject(answer) || answer.deviceId !== device.id || !Array.isArray(answer.lists) || answer.lists.length !== 0) {
        throw new Error('This credential already has shared lists. A new device credential is required.');
      }
      const copy = copyDocument(this.loaded());
      copy.device = device;
      await this.commit(copy);
      return this.view();
    });
  }

  /** Makes an owned list titled `title`, holding copies of `tasks`; answers its id. */
  createList(title, tasks = []) {
    return this.run(async () => {
      const doc = this.loaded();
      if (!registered(doc)) throw new Error('Activate this installation or join an invitation first');
      const owned = doc.lists.filter((l) => l.role === 'owner').length;
      if (doc.lists.length >= MAX_LISTS || owned >= MAX_OWNED_LISTS) throw new Error('Pilot list limit reached');
      if (!Array.isArray(tasks) || tasks.length > MAX_COPIED_TASKS) {
        throw new Error('Copy at most 100 tasks at a time in this pilot');
      }
      const copy = copyDocument(doc);
      const id = newId();
      const shared = listRecord(id, newListKey(), 'owner', false);
      copy.lists.push(shared);
      await this.append(copy, shared, 'list', id, { title: trimmedTitle(title) });
      for (const task of tasks) await this.append(copy, shared, 'task', newId(), copiedTask(task));
      await this.commit(copy);
      return id;
    });
  }

  /** Adds a task (`taskId` null) or changes a visible one with `patch`; answers the task id. */
  editTask(listId, taskId, patch) {
    return this.run(async () => {
      const copy = copyDocument(this.loaded());
      const shared = list(copy, listId);
      const { tasks } = project(shared);
      let target = taskId;
      if (target !== null && target !== undefined) {
        if (!tasks.some((t) => t.id === target)) throw new Error('Task not found');
      } else {
        if (tasks.length >= MAX_VISIBLE_TASKS) throw new Error('Shared list task limit reached');
        if (!isObject(patch) || typeof patch.title !== 'string') throw new Error('Task title required');
        target = newId();
      }
      await this.append(copy, shared, 'task', target, patch);
      await this.commit(copy);
      return target;
    });
  }

  /** Gives an owned list a new title. */
  rename(listId, title) {
    return this.run(async () => {
      const copy = copyDocument(this.loaded());
      const shared = list(copy, listId);
      if (shared.role !== 'owner') throw new Error('Only an owner may rename a shared list in this pilot');
      await this.append(copy, shared, 'list', listId, { title: trimmedTitle(title) });
      await this.commit(copy);
    });
  }

  /** Joins the list of an invitation code (saved as pending before it is used); answers the list id. */
  join(code) {
    return this.run(async () => {
      const invitation = decodeInvitation(code);
      const doc = this.loaded();
      const held = doc.lists.find((l) => l.id === invitation.listId);
      if (held !== undefined) {
        if (held.key !== invitation.key) throw new Error('Invitation conflicts with saved list');
        return held.id;
      }
      if (doc.pendingJoin !== null) {
        if (!same(doc.pendingJoin, invitation)) throw new Error('Retry the existing pending invitation first');
        return this.finishJoin();
      }
      const copy = copyDocument(doc);
      if (copy.device === null) copy.device = { id: newId(), token: newDeviceToken(), registered: false };
      copy.pendingJoin = { listId: invitation.listId, inviteToken: invitation.inviteToken, key: invitation.key };
      await this.commit(copy);
      return this.finishJoin();
    });
  }

  /** Finishes the pending join again; answers the list id. */
  retryJoin() {
    return this.run(() => this.finishJoin());
  }

  /** Forgets the pending join; the device stays as it is. */
  discardPending() {
    return this.run(async () => {
      const copy = copyDocument(this.loaded());
      copy.pendingJoin = null;
      await this.commit(copy);
    });
  }

  /** Sends the outbox and receives new events, at most 5 pages; answers {complete}. */
  sync(listId) {
    return this.run(() => this.syncInternal(listId, SYNC_PAGES));
  }

  /** For an owned list, fully synchronised first: answers {code, expiresAt}. Saves nothing. */
  invite(listId) {
    return this.run(async () => {
      const shared = list(this.loaded(), listId);
      if (shared.role !== 'owner') throw new Error('Only the list owner may invite');
      const { complete } = await this.syncInternal(listId, SYNC_PAGES);
      if (!complete) throw new Error('Synchronise all changes before inviting');
      const answer = await this.request('/v1/invite', this.token(this.loaded()), { listId });
      if (!isObject(answer) || answer.listId !== listId || !validToken(answer.inviteToken) || !isWhole(answer.expiresAt)) {
        throw new Error('Invalid invitation response');
      }
      const key = list(this.loaded(), listId).key;
      return { code: encodeInvitation({ listId, inviteToken: answer.inviteToken, key }), expiresAt: answer.expiresAt };
    });
  }

  /** For an owned list: answers the server's members as {deviceId, role}. */
  members(listId) {
    return this.run(async () => {
      const doc = this.loaded();
      const shared = list(doc, listId);
      if (shared.role !== 'owner') throw new Error('Only the list owner can see memberships');
      return checkMembers(await this.request('/v1/members', this.token(doc), { listId }));
    });
  }
}
