// shared_request through the real test host against a scripted HTTPS fake of
// the sharing server (a test root made for this run): what the relay sends,
// what it refuses unsent, and how it judges each kind of answer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host } from '../support/host.mjs';
import { makeTestRoot } from '../support/tls.mjs';
import { startScriptedServer } from '../fakes/scripted-https.mjs';

const OCTET = 12;
const TOKEN = '0123456789abcdef'.repeat(4);
const UNAVAILABLE = 'Online sharing unavailable. Local edits are preserved.';
const INTERRUPTED = 'Connection interrupted. Changes remain saved locally.';

let root;
let fake;
let host;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-relay-'));
  root = makeTestRoot();
  fake = await startScriptedServer(root, OCTET);
  host = await Host.start(path.join(dir, 'app'), {
    config: { sharing_base: fake.origin, tls_roots: root.rootPem },
    timeoutMs: 40000,
  });
});

after(async () => {
  await host?.close();
  await fake?.close();
  root?.remove();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Calls shared_request; answers the host's answer line and the requests that
// reached the server meanwhile.
async function relay(args) {
  const seen = fake.requests.length;
  const answer = await host.call('shared_request', args);
  return { answer, arrived: fake.requests.slice(seen) };
}

test('every row of the route table goes out with its method, headers and compact sorted body', async () => {
  const body = { z: 1, a: { y: [true, null], b: 'é ✓' } };
  const sent = '{"a":{"b":"é ✓","y":[true,null]},"z":1}';
  const rows = [
    { path: '/v1/lists', token: TOKEN, body: null, method: 'GET' },
    { path: '/v1/lists', token: TOKEN, body, method: 'POST' },
    { path: '/v1/sync', token: TOKEN, body, method: 'POST' },
    { path: '/v1/invite', token: TOKEN, body, method: 'POST' },
    { path: '/v1/members', token: TOKEN, body, method: 'POST' },
    { path: '/v1/join', token: TOKEN, body, method: 'POST' },
    { path: '/v1/register-invite', token: null, body, method: 'POST' },
  ];
  for (const row of rows) {
    fake.answer({ json: { b: 2, a: 1 } });
    const args = { path: row.path };
    if (row.token !== null) args.token = row.token;
    if (row.body !== null) args.body = row.body;
    const { answer, arrived } = await relay(args);
    const name = `${row.method} ${row.path}`;
    assert.equal(answer.ok, true, `${name}: ${answer.error}`);
    assert.deepEqual(Object.keys(answer.value), ['a', 'b'], name);
    assert.equal(arrived.length, 1, name);
    const [request] = arrived;
    assert.equal(request.method, row.method, name);
    assert.equal(request.path, row.path, name);
    assert.equal(request.httpVersion, '1.1', name);
    const headers = [['Host', fake.address]];
    if (row.token) headers.push(['Authorization', `Bearer ${row.token}`]);
    if (row.body) headers.push(['Content-Type', 'application/json'], ['Content-Length', String(Buffer.byteLength(sent))]);
    assert.deepEqual(request.headers, headers, name);
    assert.equal(request.body.toString('utf8'), row.body ? sent : '', name);
  }
});

test('requests outside the route table are refused and nothing is sent', async () => {
  const cases = [
    ['token of 63 characters', { path: '/v1/sync', token: TOKEN.slice(1), body: {} }],
    ['token of 65 characters', { path: '/v1/sync', token: `${TOKEN}0`, body: {} }],
    ['upper-case token', { path: '/v1/lists', token: TOKEN.toUpperCase() }],
    ['token with a non-hex letter', { path: '/v1/join', token: `${TOKEN.slice(1)}g`, body: {} }],
    ['no token', { path: '/v1/sync', body: {} }],
    ['null token', { path: '/v1/members', token: null, body: {} }],
    ['valid token on register-invite', { path: '/v1/register-invite', token: TOKEN, body: {} }],
    ['empty token on register-invite', { path: '/v1/register-invite', token: '', body: {} }],
    ['trailing slash', { path: '/v1/sync/', token: TOKEN, body: {} }],
    ['upper case path', { path: '/V1/sync', token: TOKEN, body: {} }],
    ['query', { path: '/v1/sync?x=1', token: TOKEN, body: {} }],
    ['unknown path', { path: '/v1/delete', token: TOKEN, body: {} }],
    ['empty path', { path: '', token: TOKEN, body: {} }],
    ['array body on lists', { path: '/v1/lists', token: TOKEN, body: [] }],
    ['string body', { path: '/v1/sync', token: TOKEN, body: 'x' }],
    ['number body', { path: '/v1/invite', token: TOKEN, body: 1 }],
    ['boolean body', { path: '/v1/lists', token: TOKEN, body: true }],
    ['no body on sync', { path: '/v1/sync', token: TOKEN }],
    ['no body on register-invite', { path: '/v1/register-invite', body: null }],
  ];
  for (const [name, args] of cases) {
    const { answer, arrived } = await relay(args);
    assert.deepEqual({ ok: answer.ok, error: answer.error }, { ok: false, error: 'Invalid shared request.' }, name);
    assert.equal(arrived.length, 0, name);
  }
});

test('a body of 96,000 bytes is sent, one of 96,001 is refused unsent', async () => {
  const wrapped = (n) => ({ d: 'x'.repeat(n - '{"d":""}'.length) });
  const { answer, arrived } = await relay({ path: '/v1/sync', token: TOKEN, body: wrapped(96000) });
  assert.equal(answer.ok, true, answer.error);
  assert.equal(arrived[0].body.length, 96000);
  const refused = await relay({ path: '/v1/sync', token: TOKEN, body: wrapped(96001) });
  assert.equal(refused.answer.error, 'Shared request is too large.');
  assert.equal(refused.arrived.length, 0);
  // Bytes count, not characters: 32,000 three-byte characters come to 96,008.
  const wide = await relay({ path: '/v1/sync', token: TOKEN, body: { d: '✓'.repeat(32000) } });
  assert.equal(wide.answer.error, 'Shared request is too large.');
});

test('an answer of 524,288 bytes is taken, one of 524,289 refused, declared or not', async () => {
  const jsonString = (n) => `"${'a'.repeat(n - 2)}"`;
  const cases = [
    ['declared, at the limit', 524288, undefined, true],
    ['chunked, at the limit', 524288, null, true],
    ['declared, one over', 524289, undefined, false],
    ['chunked, one over', 524289, null, false],
  ];
  for (const [name, size, length, ok] of cases) {
    fake.answer({ body: jsonString(size), length, chunkSize: 16384 });
    const { answer } = await relay({ path: '/v1/lists', token: TOKEN });
    if (ok) assert.equal(answer.value, 'a'.repeat(size - 2), name);
    else assert.equal(answer.error, 'Invalid shared response.', name);
  }
  // A declared length above the limit is refused before a body byte is read.
  fake.answer({ body: '{}', length: 10_000_000, stallMs: 30000 });
  const started = Date.now();
  const { answer } = await relay({ path: '/v1/lists', token: TOKEN });
  assert.equal(answer.error, 'Invalid shared response.');
  assert.ok(Date.now() - started < 5000);
});

test('statuses: 2xx bodies are read as JSON, the others answer their messages unread', async () => {
  const cases = [
    ['200 null', { json: null }, { ok: true, value: null }],
    ['201 array', { status: 201, body: ' [1,2]\n' }, { ok: true, value: [1, 2] }],
    ['200 string', { body: '"x"' }, { ok: true, value: 'x' }],
    ['204 empty', { status: 204 }, { ok: false, error: 'Invalid shared response.' }],
    ['200 not JSON', { body: 'nope' }, { ok: false, error: 'Invalid shared response.' }],
    ['200 JSON with more after it', { body: '{} {}' }, { ok: false, error: 'Invalid shared response.' }],
    ['302', { status: 302, headers: { Location: '/v1/lists' }, json: {} }, { ok: false, error: UNAVAILABLE }],
    ['401', { status: 401, json: {} }, { ok: false, error: 'Device access denied.' }],
    ['403', { status: 403, json: {} }, { ok: false, error: 'List access denied or sharing paused.' }],
    ['409', { status: 409, json: {} },
      { ok: false, error: 'Invitation expired, already used, or pilot capacity reached.' }],
    ['429', { status: 429, json: {} }, { ok: false, error: 'Daily pilot limit reached. Changes remain saved locally.' }],
    ['400', { status: 400, json: {} }, { ok: false, error: UNAVAILABLE }],
    ['500', { status: 500, json: {} }, { ok: false, error: UNAVAILABLE }],
    // A refused status's body is not read: a stalling one does not hold the answer.
    ['503 stalling', { status: 503, json: {}, stallMs: 30000 }, { ok: false, error: UNAVAILABLE }],
  ];
  for (const [name, script, expected] of cases) {
    fake.answer(script);
    const { answer, arrived } = await relay({ path: '/v1/lists', token: TOKEN });
    const { id, ...outcome } = answer;
    assert.deepEqual(outcome, expected, name);
    assert.equal(arrived.length, 1, `${name}: only one request (no redirect followed)`);
  }
});

test('a server that closes in the middle of the body answers the interruption', async () => {
  for (const length of [undefined, null]) {
    fake.answer({ body: `"${'a'.repeat(5000)}"`, length, closeAfter: 1000 });
    const { answer } = await relay({ path: '/v1/lists', token: TOKEN });
    assert.equal(answer.error, INTERRUPTED, `length ${length}`);
  }
});

test('a body that stalls past the 20 s total time-out answers the interruption', async () => {
  fake.answer({ json: { late: true }, stallMs: 26000 });
  const started = Date.now();
  const { answer } = await relay({ path: '/v1/sync', token: TOKEN, body: {} });
  const took = Date.now() - started;
  assert.equal(answer.error, INTERRUPTED);
  assert.ok(took >= 19500 && took < 23000, `took ${took} ms`);
});

test('no answer at all: an address nothing serves, plain http, an untrusted certificate', async (t) => {
  const cases = [
    ['nothing listens', { sharing_base: `https://127.${OCTET}.0.1:9`, tls_roots: root.rootPem }],
    ['plain http', { sharing_base: `${fake.origin.replace('https:', 'http:')}:443`, tls_roots: root.rootPem }],
    ['built-in roots only', { sharing_base: fake.origin }],
  ];
  for (const [index, [name, config]] of cases.entries()) {
    const other = await Host.start(path.join(dir, `app-${index}`), { config });
    t.after(() => other.close());
    const seen = fake.requests.length;
    const answer = await other.call('shared_request', { path: '/v1/lists', token: TOKEN });
    assert.equal(answer.error, UNAVAILABLE, name);
    assert.equal(fake.requests.length, seen, name);
  }
});

test('a client that cannot be built answers that sharing is unavailable', async (t) => {
  const other = await Host.start(path.join(dir, 'app-roots'), {
    config: { sharing_base: fake.origin, tls_roots: path.join(dir, 'no-such-roots.pem') },
  });
  t.after(() => other.close());
  const answer = await other.call('shared_request', { path: '/v1/lists', token: TOKEN });
  assert.equal(answer.error, 'Online sharing unavailable.');
  // The route table is still checked first.
  const refused = await other.call('shared_request', { path: '/v1/lists' });
  assert.equal(refused.error, 'Invalid shared request.');
});
