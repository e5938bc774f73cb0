// A sharing server of our own for the tests: the requests and answers the
// page's engine exchanges with the real service, and the server's side of
// them that a real service would have.
//
//   devices      issued as activation codes "KVD1.<device id>.<token>", or
//                registered by "/v1/register-invite" with a page-made pair
//   lists        created by their owner's device ("/v1/lists" with a body)
//   membership   at most 5 devices per list, roles "owner" and "editor"
//   events       per-list sequence numbers; an event id already held is
//                acknowledged again and not stored twice
//   sync pages   at most 50 events with "next", "more" and "ownerId"
//   invitations  tokens with an expiry that work once (again for the device
//                that used them, so a join whose answer was lost can finish)
//
// Failures answer the status a real service would: 400 for a malformed
// request, 401 for an unknown device token, 403 for a list the device may not
// use, 409 for an invitation that is unknown, expired or used or a list that
// is full, 429 past the daily event limit.
//
// The service stores only what it receives: device and invite tokens as
// SHA-256 digests, envelopes as they came. `rows()` hands out every stored
// row, so a test can check that no title or list key ever reached it.
import { createHash, randomBytes, randomUUID } from 'node:crypto';

import { startHttpsServer } from '../support/tls.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TOKEN = /^[0-9a-f]{64}$/;
const ENVELOPE = /^[A-Za-z0-9_-]{24,4096}$/;
const PAGE_ROWS = 50;
const MAX_MEMBERS = 5;
const MAX_OWNED = 5;
const MAX_BATCH = 20;

const digest = (text) => createHash('sha256').update(text).digest('hex');
const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const isWhole = (v) => Number.isSafeInteger(v) && v >= 0;

class Refusal extends Error {
  constructor(status, reason) {
    super(reason);
    this.status = status;
  }
}
const refuse = (status, reason) => { throw new Refusal(status, reason); };

export class SharingService {
  /**
   * `now()` gives the time in ms (tests move it to expire invitations);
   * `inviteSeconds` is an invitation's lifetime; `dailyEvents` the events one
   * device may send per day.
   */
  constructor({ now = () => Date.now(), inviteSeconds = 7 * 24 * 3600, dailyEvents = 100000 } = {}) {
    this.now = now;
    this.inviteSeconds = inviteSeconds;
    this.dailyEvents = dailyEvents;
    this.devices = new Map(); // id -> { id, tokenHash }
    this.lists = new Map(); // id -> { id, ownerId, seq, members: Map(deviceId -> role), events: [], byId: Map }
    this.invites = new Map(); // token hash -> { listId, tokenHash, expiresAt, usedBy }
    this.sent = new Map(); // `${day}:${deviceId}` -> events stored that day
    this.log = []; // every request: { method, path, token, body }
  }

  /** Issues a new device credential; answers { id, token, code }. */
  issueDevice() {
    const id = randomUUID();
    const token = randomBytes(32).toString('hex');
    this.devices.set(id, { id, tokenHash: digest(token) });
    return { id, token, code: `KVD1.${id}.${token}` };
  }

  /** Every stored row, as plain objects. */
  rows() {
    const rows = [];
    for (const d of this.devices.values()) rows.push({ table: 'devices', ...d });
    for (const l of this.lists.values()) {
      rows.push({ table: 'lists', id: l.id, ownerId: l.ownerId, seq: l.seq });
      for (const [deviceId, role] of l.members) rows.push({ table: 'members', listId: l.id, deviceId, role });
      for (const e of l.events) rows.push({ table: 'events', listId: l.id, ...e });
    }
    for (const i of this.invites.values()) rows.push({ table: 'invites', ...i });
    return rows;
  }

  /** The stored events of a list, in sequence. */
  events(listId) {
    const l = this.lists.get(listId);
    return l ? l.events.map((e) => ({ ...e })) : [];
  }

  /**
   * Serves one request. `token` is the bearer token or null, `body` the
   * parsed JSON body or undefined when none came. Answers { status, body }.
   */
  handle(method, path, token, body) {
    this.log.push({ method, path, token, body });
    try {
      return { status: 200, body: this.route(method, path, token, body) };
    } catch (error) {
      if (error instanceof Refusal) return { status: error.status, body: { error: error.message } };
      throw error;
    }
  }

  route(method, path, token, body) {
    const routes = {
      '/v1/lists': () => (method === 'GET' ? this.myLists(token) : this.createList(token, body)),
      '/v1/sync': () => this.sync(token, body),
      '/v1/invite': () => this.invite(token, body),
      '/v1/members': () => this.members(token, body),
      '/v1/join': () => this.join(this.device(token), body),
      '/v1/register-invite': () => this.registerInvite(token, body),
    };
    const serve = routes[path];
    if (!serve) refuse(404, 'no such path');
    const allowed = path === '/v1/lists' ? ['GET', 'POST'] : ['POST'];
    if (!allowed.includes(method)) refuse(405, 'method not allowed');
    if (method === 'POST' && !isObject(body)) refuse(400, 'body must be an object');
    if (method === 'GET' && body !== undefined) refuse(400, 'GET takes no body');
    return serve();
  }

  device(token) {
    if (typeof token !== 'string' || !TOKEN.test(token)) refuse(401, 'no device token');
    const hash = digest(token);
    for (const d of this.devices.values()) if (d.tokenHash === hash) return d;
    return refuse(401, 'unknown device');
  }

  list(listId, device, ownerOnly = false) {
    if (typeof listId !== 'string' || !UUID.test(listId)) refuse(400, 'bad list id');
    const l = this.lists.get(listId);
    if (!l || !l.members.has(device.id)) refuse(403, 'not a member');
    if (ownerOnly && l.ownerId !== device.id) refuse(403, 'owner only');
    return l;
  }

  myLists(token) {
    const device = this.device(token);
    const lists = [...this.lists.values()].filter((l) => l.members.has(device.id)).map((l) => l.id);
    return { deviceId: device.id, lists };
  }

  createList(token, body) {
    const device = this.device(token);
    const { listId } = body;
    if (typeof listId !== 'string' || !UUID.test(listId)) refuse(400, 'bad list id');
    const held = this.lists.get(listId);
    // A repeated creation by its owner (an answer that was lost) succeeds again.
    if (held) {
      if (held.ownerId !== device.id) refuse(409, 'list id taken');
      return { listId };
    }
    const owned = [...this.lists.values()].filter((l) => l.ownerId === device.id).length;
    if (owned >= MAX_OWNED) refuse(409, 'owned list limit');
    this.lists.set(listId, {
      id: listId, ownerId: device.id, seq: 0, members: new Map([[device.id, 'owner']]), events: [], byId: new Map(),
    });
    return { listId };
  }

  sync(token, body) {
    const device = this.device(token);
    const l = this.list(body.listId, device);
    const { after, events } = body;
    if (!isWhole(after) || !Array.isArray(events) || events.length > MAX_BATCH) refuse(400, 'bad sync request');
    for (const e of events) {
      if (!isObject(e) || typeof e.id !== 'string' || !UUID.test(e.id)
        || typeof e.envelope !== 'string' || !ENVELOPE.test(e.envelope)) refuse(400, 'bad event');
    }
    const fresh = events.filter((e) => !l.byId.has(e.id));
    const day = `${Math.floor(this.now() / 86400000)}:${device.id}`;
    const used = this.sent.get(day) || 0;
    if (used + fresh.length > this.dailyEvents) refuse(429, 'daily limit');
    this.sent.set(day, used + fresh.length);
    for (const e of fresh) {
      if (l.byId.has(e.id)) continue; // the same id twice in one request
      const row = { seq: ++l.seq, id: e.id, senderId: device.id, envelope: e.envelope };
      l.events.push(row);
      l.byId.set(e.id, row);
    }
    const start = l.events.findIndex((e) => e.seq > after);
    const waiting = start < 0 ? [] : l.events.slice(start);
    const page = waiting.slice(0, PAGE_ROWS).map((e) => ({ ...e }));
    return {
      ack: events.map((e) => e.id).filter((id, i, all) => all.indexOf(id) === i),
      events: page,
      next: page.length ? page[page.length - 1].seq : after,
      more: waiting.length > page.length,
      ownerId: l.ownerId,
    };
  }

  invite(token, body) {
    const device = this.device(token);
    const l = this.list(body.listId, device, true);
    const inviteToken = randomBytes(32).toString('hex');
    const expiresAt = Math.floor(this.now() / 1000) + this.inviteSeconds;
    const tokenHash = digest(inviteToken);
    this.invites.set(tokenHash, { listId: l.id, tokenHash, expiresAt, usedBy: null });
    return { listId: l.id, inviteToken, expiresAt };
  }

  members(token, body) {
    const device = this.device(token);
    const l = this.list(body.listId, device, true);
    return { members: [...l.members].map(([deviceId, role]) => ({ deviceId, role })) };
  }

  // The invitation behind a join: unknown, expired, used by another device or
  // for a full list answers 409.
  claim(body, deviceId) {
    const { listId, inviteToken } = body;
    if (typeof listId !== 'string' || !UUID.test(listId) || typeof inviteToken !== 'string' || !TOKEN.test(inviteToken)) {
      refuse(400, 'bad invitation');
    }
    const invite = this.invites.get(digest(inviteToken));
    const l = this.lists.get(listId);
    if (!invite || invite.listId !== listId || !l) refuse(409, 'unknown invitation');
    if (invite.usedBy === deviceId && l.members.has(deviceId)) return { l, invite, again: true };
    if (invite.usedBy !== null) refuse(409, 'invitation used');
    if (Math.floor(this.now() / 1000) >= invite.expiresAt) refuse(409, 'invitation expired');
    if (!l.members.has(deviceId) && l.members.size >= MAX_MEMBERS) refuse(409, 'list full');
    return { l, invite, again: false };
  }

  join(device, body) {
    const { l, invite, again } = this.claim(body, device.id);
    if (!again) {
      invite.usedBy = device.id;
      if (!l.members.has(device.id)) l.members.set(device.id, 'editor');
    }
    return { listId: l.id, deviceId: device.id };
  }

  registerInvite(token, body) {
    if (token !== null) refuse(400, 'no token on registration');
    const { deviceId, deviceToken } = body;
    if (typeof deviceId !== 'string' || !UUID.test(deviceId) || typeof deviceToken !== 'string' || !TOKEN.test(deviceToken)) {
      refuse(400, 'bad device');
    }
    const known = this.devices.get(deviceId);
    if (known && known.tokenHash !== digest(deviceToken)) refuse(409, 'device id taken');
    const { l, invite, again } = this.claim(body, deviceId);
    if (!again) {
      if (!known) this.devices.set(deviceId, { id: deviceId, tokenHash: digest(deviceToken) });
      invite.usedBy = deviceId;
      l.members.set(deviceId, 'editor');
    }
    return { listId: l.id, deviceId };
  }
}

// The relay's answer messages by status, as the back end gives them to the page.
const RELAY_MESSAGES = {
  401: 'Device access denied.',
  403: 'List access denied or sharing paused.',
  409: 'Invitation expired, already used, or pilot capacity reached.',
  429: 'Daily pilot limit reached. Changes remain saved locally.',
};
const UNAVAILABLE = 'Online sharing unavailable. Local edits are preserved.';

/**
 * An engine adapter's `request` that reaches `service` in the same process
 * the way the relay does: GET for "/v1/lists" without a body, the body
 * through a JSON round trip, statuses turned into the relay's messages.
 * `tamper(path, answer, body)` may answer a changed answer (or throw).
 * `calls` records every request as { path, token, body }.
 */
export function directRequest(service, { tamper } = {}) {
  const calls = [];
  const request = async (path, token, body) => {
    calls.push({ path, token, body: body === null ? null : structuredClone(body) });
    await null;
    const method = path === '/v1/lists' && body === null ? 'GET' : 'POST';
    const sent = body === null ? undefined : JSON.parse(JSON.stringify(body));
    const { status, body: answer } = service.handle(method, path, token, sent);
    if (status !== 200) throw new Error(RELAY_MESSAGES[status] || UNAVAILABLE);
    const received = JSON.parse(JSON.stringify(answer));
    return tamper ? tamper(path, received, sent) : received;
  };
  return { request, calls };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

/**
 * Serves `service` over HTTPS on a free 127.<octet>.x.y:443 with a
 * certificate from `root` (tests/support/tls.mjs). `intercept(req, text)`
 * may answer { status, body } to replace the service's answer. Answers the
 * server of startHttpsServer with `requests` (method, path, headers, raw body).
 */
export async function startSharingServer(root, octet, service, { intercept } = {}) {
  const requests = [];
  const server = await startHttpsServer(root, octet, async (req, res) => {
    const text = await readBody(req);
    requests.push({ method: req.method, path: req.url, headers: req.headers, body: text });
    const send = (status, body) => {
      const payload = JSON.stringify(body);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) });
      res.end(payload);
    };
    const replaced = intercept ? intercept(req, text) : undefined;
    if (replaced) return send(replaced.status, replaced.body);
    const auth = req.headers.authorization;
    let token = null;
    if (auth !== undefined) {
      const match = /^Bearer ([^ ]+)$/.exec(auth);
      if (!match) return send(401, { error: 'bad authorization' });
      token = match[1];
    }
    let body;
    if (text !== '') {
      if (req.headers['content-type'] !== 'application/json') return send(415, { error: 'JSON only' });
      try {
        body = JSON.parse(text);
      } catch {
        return send(400, { error: 'not JSON' });
      }
    }
    const answer = service.handle(req.method, req.url, token, body);
    return send(answer.status, answer.body);
  });
  server.requests = requests;
  return server;
}
