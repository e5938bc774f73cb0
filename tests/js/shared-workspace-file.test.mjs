// shared_save and shared_load through the real test host: the protected
// file "shared-v1.dpapi", its key in a key file (no session bus at all) or in
// a Secret Service of the test's own (gnome-keyring under dbus-run-session).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host, stopAll } from '../support/host.mjs';

const PROTECTION = 'Could not unlock or protect the shared workspace. Existing data was preserved.';
const SIZE_LIMIT = 'Shared storage size limit reached.';
const BINDING = 'app.kelvory.Kelvory/shared-v1.dpapi';
const sourceDir = process.env.KELVORY_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const withKeyring = path.join(sourceDir, 'tests/support/with-keyring');

after(() => stopAll());

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-workspace-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The environment without any session bus: no address, no display to
// autolaunch one from, a runtime folder without a bus socket.
function busless(dir) {
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir };
  for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[name];
  return env;
}

// A host with the key file (no bus).
async function fileHost(t, dir, app = 'app') {
  const host = await Host.start(path.join(dir, app), { env: busless(dir) });
  t.after(() => host.close());
  return host;
}

// A host on a bus of its own whose gnome-keyring keeps its files under `home`
// and is unlocked with `password` (undefined: no daemon started, so the bus
// activates one whose keyring is absent or locked). Answers the host and the
// bus address.
async function keyringHost(t, dir, { home, password, app = 'app' }) {
  fs.mkdirSync(home, { recursive: true });
  const busFile = path.join(dir, `bus-${path.basename(home)}-${app}`);
  // A runtime folder per host: a daemon that finds another's control socket
  // there defers to it and never answers on its own bus.
  const runtime = fs.mkdtempSync(path.join(dir, 'run-'));
  const env = { ...busless(runtime), HOME: home, XDG_DATA_HOME: path.join(home, 'data'), KELVORY_BUS_FILE: busFile };
  if (password !== undefined) env.KELVORY_KEYRING_PASSWORD = password;
  const host = await Host.start(path.join(dir, app), { env, wrapper: ['dbus-run-session', '--', withKeyring] });
  t.after(() => host.close());
  return { host, bus: fs.readFileSync(busFile, 'utf8') };
}

function lockLoginKeyring(bus) {
  execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path',
    '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.Lock',
    "['/org/freedesktop/secrets/collection/login']"], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus } });
}

// The process that holds the Secret Service's name on `bus`, once the daemon
// (which unlocks its keyring first) has taken the name.
async function secretServicePid(bus) {
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      const reply = execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
        '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', 'org.freedesktop.secrets'],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      return Number(/uint32 (\d+)/.exec(reply)[1]);
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

// Sends a call as a raw line, for arguments JSON.stringify cannot write (1.0, 1e0).
let rawId = 100000;
function rawCall(host, cmd, argsText) {
  const id = rawId++;
  host.child.stdin.write(`{"id":${id},"cmd":"${cmd}","args":${argsText}}\n`);
  return host.answer(id);
}

const fileOf = (dir, app = 'app') => path.join(dir, app, 'shared-v1.dpapi');
const keyFileOf = (dir, app = 'app') => path.join(dir, app, 'keys', 'shared-workspace.key');

function seal(key, store, plaintext) {
  const header = Buffer.from([1, store]);
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.concat([header, Buffer.from(BINDING)]));
  const body = Buffer.concat([cipher.update(Buffer.from(plaintext)), cipher.final()]);
  return Buffer.concat([header, nonce, body, cipher.getAuthTag()]);
}

function open(key, blob) {
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, blob.subarray(2, 14));
  decipher.setAAD(Buffer.concat([blob.subarray(0, 2), Buffer.from(BINDING)]));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([decipher.update(blob.subarray(14, blob.length - 16)), decipher.final()]).toString('utf8');
}

const documentInKeyOrder = () => ({
  version: 1,
  lists: [{ name: 'Einkäufe ✓', z: 1, a: 2 }],
  device: { token: 'secret-token-marker', id: 'd1' },
});
const compactSorted = '{"device":{"id":"d1","token":"secret-token-marker"},"lists":[{"a":2,"name":"Einkäufe ✓","z":1}],"version":1}';

// Whether this machine lets the test mount (CI must: it runs as root).
function canMount(dir) {
  const probe = path.join(dir, 'mount-probe');
  fs.mkdirSync(probe);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', probe], { stdio: 'ignore' });
    execFileSync('umount', [probe]);
    return true;
  } catch {
    return false;
  } finally {
    fs.rmSync(probe, { recursive: true, force: true });
  }
}

// Runs `body` with `mountArgs` mounted, unmounting after it whatever happens.
async function mounted(mountArgs, body) {
  execFileSync('mount', mountArgs);
  try {
    await body();
  } finally {
    execFileSync('umount', [mountArgs[mountArgs.length - 1]]);
  }
}

function needMount(t, dir) {
  if (canMount(dir)) return true;
  if (process.env.CI) assert.fail('CI must be able to mount (it runs as root)');
  t.skip('mounting is not permitted here');
  return false;
}

test('key file: round trip with keys in byte order, a 0600 key in a 0700 folder, never the plaintext on disk', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  assert.equal(await host.ok('shared_load'), null);
  assert.equal(fs.existsSync(keyFileOf(dir)), false, 'no key is made by a load');

  assert.equal(await host.ok('shared_save', { state: documentInKeyOrder() }), null);
  const loaded = await host.ok('shared_load');
  assert.deepEqual(loaded, documentInKeyOrder());
  assert.deepEqual(Object.keys(loaded), ['device', 'lists', 'version']);

  const blob = fs.readFileSync(fileOf(dir));
  const key = fs.readFileSync(keyFileOf(dir));
  assert.equal(key.length, 32);
  assert.equal(fs.statSync(keyFileOf(dir)).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(keyFileOf(dir))).mode & 0o777, 0o700);
  assert.deepEqual([...blob.subarray(0, 2)], [1, 2], 'format 1, key file');
  assert.equal(blob.length, 2 + 12 + Buffer.byteLength(compactSorted) + 16);
  assert.equal(open(key, blob), compactSorted);
  assert.equal(blob.includes(Buffer.from('secret-token-marker')), false);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'app')).sort(), ['data.json', 'keys', 'shared-v1.dpapi']);

  // A second save keeps the key and draws a fresh nonce.
  assert.equal(await host.ok('shared_save', { state: documentInKeyOrder() }), null);
  const again = fs.readFileSync(fileOf(dir));
  assert.deepEqual(fs.readFileSync(keyFileOf(dir)), key);
  assert.notDeepEqual(again.subarray(2, 14), blob.subarray(2, 14));
  assert.equal(open(key, again), compactSorted);
});

test('only a "version" of the integer 1 is saved; every refusal leaves the file as it was', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  assert.equal(await host.ok('shared_save', { state: { version: 1 } }), null);
  assert.deepEqual(await host.ok('shared_load'), { version: 1 });
  const before = fs.readFileSync(fileOf(dir));
  const refused = ['{"version":2}', '{"version":1.0}', '{"version":1e0}', '{"version":"1"}', '{"version":true}',
    '{"other":1}', 'null', '[{"version":1}]', '1', '"x"'];
  for (const state of refused) {
    const answer = await rawCall(host, 'shared_save', `{"state":${state}}`);
    assert.deepEqual([answer.ok, answer.error], [false, 'Invalid shared workspace.'], state);
  }
  assert.deepEqual(fs.readFileSync(fileOf(dir)), before);
  assert.deepEqual(await host.ok('shared_load'), { version: 1 });
});

test('loading: null for the JSON text null, any JSON kind as it is, a plaintext that is not JSON refused', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  await host.ok('shared_save', { state: { version: 1 } });  // makes the key
  const key = fs.readFileSync(keyFileOf(dir));
  const cases = [
    ['null', { ok: true, value: null }],
    [' [1,"x"] ', { ok: true, value: [1, 'x'] }],
    ['{"version":7}', { ok: true, value: { version: 7 } }],
    ['{"version":', { ok: false, error: 'Invalid shared workspace. Existing data was preserved.' }],
    ['nul', { ok: false, error: 'Invalid shared workspace. Existing data was preserved.' }],
  ];
  for (const [plaintext, expected] of cases) {
    const blob = seal(key, 2, plaintext);
    fs.writeFileSync(fileOf(dir), blob);
    const { id, ...answer } = await host.call('shared_load');
    assert.deepEqual(answer, expected, plaintext);
    assert.deepEqual(fs.readFileSync(fileOf(dir)), blob, `${plaintext}: the file is left as it was`);
  }
});

test('sizes on disk: 0 bytes and 33,554,433 bytes are refused, 33,554,432 bytes are read', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  const cases = [
    [0, SIZE_LIMIT],
    [33554433, SIZE_LIMIT],        // refused on its size: nothing read, so no unlock attempted
    [33554432, PROTECTION],        // read whole; zeros are no blob of ours
  ];
  for (const [size, message] of cases) {
    fs.writeFileSync(fileOf(dir), '');
    fs.truncateSync(fileOf(dir), size);
    assert.equal(await host.refused('shared_load'), message, `${size} bytes`);
    assert.equal(fs.statSync(fileOf(dir)).size, size);
  }
  // A folder in the file's place cannot be read.
  fs.rmSync(fileOf(dir));
  fs.mkdirSync(fileOf(dir));
  assert.equal(await host.refused('shared_load'), 'Could not read shared storage.');
  // Inspecting fails (the path runs through a regular file): not taken for absent.
  fs.rmSync(path.join(dir, 'app'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'app'), 'a file where the folder was');
  assert.equal(await host.refused('shared_load'), 'Could not inspect shared storage.');
});

test('saving at the size limits: the document and the protected file each hold at most 33,554,432 bytes', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  await host.ok('shared_save', { state: { version: 1 } });
  const before = fs.readFileSync(fileOf(dir));
  // A document whose compact text is `n` bytes; its protected file is 30 bytes longer.
  const documentOf = (n) => ({ d: 'x'.repeat(n - '{"d":"","version":1}'.length), version: 1 });
  const refused = [
    [33554433, SIZE_LIMIT],
    [33554403, PROTECTION],  // the text fits, its protected file of 33,554,433 bytes would not
  ];
  for (const [n, message] of refused) {
    assert.equal(await host.refused('shared_save', { state: documentOf(n) }), message, `${n} bytes`);
    assert.deepEqual(fs.readFileSync(fileOf(dir)), before, `${n} bytes`);
  }
  assert.equal(await host.ok('shared_save', { state: documentOf(33554402) }), null);
  assert.equal(fs.statSync(fileOf(dir)).size, 33554432);
  assert.equal((await host.ok('shared_load')).d.length, 33554402 - '{"d":"","version":1}'.length);
});

test('a damaged blob, or one of another key file, is refused and kept; no key is made for it', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  await host.ok('shared_save', { state: documentInKeyOrder() });
  const good = fs.readFileSync(fileOf(dir));
  const damage = (index, change = (b) => b ^ 1) => {
    const copy = Buffer.from(good);
    copy[index] = change(copy[index]);
    return copy;
  };
  const cases = [
    ['format version 2', damage(0, () => 2)],
    ['the key store said to be the Secret Service', damage(1, () => 1)],
    ['an unknown key store', damage(1, () => 9)],
    ['a nonce bit', damage(5)],
    ['a ciphertext bit', damage(20)],
    ['a tag bit', damage(good.length - 1)],
    ['cut short', good.subarray(0, good.length - 1)],
    ['only header, nonce and tag', good.subarray(0, 30)],
    ['one byte', good.subarray(0, 1)],
  ];
  for (const [name, blob] of cases) {
    fs.writeFileSync(fileOf(dir), blob);
    assert.equal(await host.refused('shared_load'), PROTECTION, name);
    assert.deepEqual(fs.readFileSync(fileOf(dir)), blob, name);
  }

  // Another installation's key file: one that has no key yet does not make
  // one to try, nor to save over the file; its own key does not open it.
  const other = await fileHost(t, dir, 'other');
  fs.writeFileSync(fileOf(dir, 'other'), good);
  assert.equal(await other.refused('shared_load'), PROTECTION);
  assert.equal(await other.refused('shared_save', { state: { version: 1 } }), PROTECTION);
  assert.equal(fs.existsSync(keyFileOf(dir, 'other')), false);
  assert.deepEqual(fs.readFileSync(fileOf(dir, 'other')), good);
  fs.rmSync(fileOf(dir, 'other'));
  await other.ok('shared_save', { state: { version: 1 } });
  fs.writeFileSync(fileOf(dir, 'other'), good);
  assert.equal(await other.refused('shared_load'), PROTECTION);
  assert.deepEqual(fs.readFileSync(fileOf(dir, 'other')), good);
});

test('a file whose key is lost is never saved over under a new key', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  await host.ok('shared_save', { state: { version: 1, old: true } });
  const blob = fs.readFileSync(fileOf(dir));
  fs.rmSync(keyFileOf(dir));
  assert.equal(await host.refused('shared_save', { state: { version: 1, old: false } }), PROTECTION);
  assert.equal(fs.existsSync(keyFileOf(dir)), false);
  assert.deepEqual(fs.readFileSync(fileOf(dir)), blob);
  // Once the user has removed the file, a save starts afresh under a new key.
  fs.rmSync(fileOf(dir));
  assert.equal(await host.ok('shared_save', { state: { version: 1, fresh: true } }), null);
  assert.deepEqual(await host.ok('shared_load'), { version: 1, fresh: true });
});

test('a key file that cannot be used is a failure and is never replaced', async (t) => {
  const dir = scratch(t);
  const host = await fileHost(t, dir);
  await host.ok('shared_save', { state: { version: 1 } });
  const blob = fs.readFileSync(fileOf(dir));
  const cases = [
    ['a short key file', () => fs.writeFileSync(keyFileOf(dir), Buffer.alloc(31))],
    ['a folder in its place', () => { fs.rmSync(keyFileOf(dir)); fs.mkdirSync(keyFileOf(dir)); }],
    ['a link in its place', () => { fs.rmSync(keyFileOf(dir), { recursive: true }); fs.symlinkSync('/dev/zero', keyFileOf(dir)); }],
  ];
  for (const [name, spoil] of cases) {
    spoil();
    assert.equal(await host.refused('shared_save', { state: { version: 1 } }), PROTECTION, name);
    assert.equal(await host.refused('shared_load'), PROTECTION, name);
    assert.deepEqual(fs.readFileSync(fileOf(dir)), blob, name);
  }
});

test('a replace that fails keeps the old file readable and leaves no temporary file', async (t) => {
  const dir = scratch(t);
  if (!needMount(t, dir)) return;
  const host = await fileHost(t, dir);
  await host.ok('shared_save', { state: { version: 1, kept: true } });
  const before = fs.readFileSync(fileOf(dir));
  // A mount point cannot be renamed over (EBUSY), whoever asks.
  await mounted(['--bind', fileOf(dir), fileOf(dir)], async () => {
    assert.equal(await host.refused('shared_save', { state: { version: 1, kept: false } }),
      'Could not replace shared storage; existing data was preserved.');
    assert.deepEqual(fs.readFileSync(fileOf(dir)), before);
    assert.deepEqual(await host.ok('shared_load'), { version: 1, kept: true });
    assert.deepEqual(fs.readdirSync(path.join(dir, 'app')).sort(), ['data.json', 'keys', 'shared-v1.dpapi']);
  });
});

test('Secret Service: round trip with the key in the keyring; another keyring cannot open it', async (t) => {
  const dir = scratch(t);
  const { host } = await keyringHost(t, dir, { home: path.join(dir, 'home-a'), password: 'pass-a' });
  assert.equal(await host.ok('shared_load'), null);
  assert.equal(await host.ok('shared_save', { state: documentInKeyOrder() }), null);
  assert.deepEqual(Object.keys(await host.ok('shared_load')), ['device', 'lists', 'version']);
  const blob = fs.readFileSync(fileOf(dir));
  assert.deepEqual([...blob.subarray(0, 2)], [1, 1], 'format 1, Secret Service');
  assert.equal(blob.includes(Buffer.from('secret-token-marker')), false);
  assert.equal(fs.existsSync(path.join(dir, 'app', 'keys')), false, 'no key file beside a Secret Service');
  await host.close();

  // The same keyring again (a new bus, the same files): the key is found.
  const { host: same } = await keyringHost(t, dir, { home: path.join(dir, 'home-a'), password: 'pass-a' });
  assert.deepEqual(await same.ok('shared_load'), documentInKeyOrder());
  await same.close();

  // Another user's keyring: no key there, and none made to load or to save over the file.
  const { host: stranger } = await keyringHost(t, dir, { home: path.join(dir, 'home-b'), password: 'pass-b' });
  assert.equal(await stranger.refused('shared_load'), PROTECTION);
  assert.equal(await stranger.refused('shared_save', { state: { version: 1 } }), PROTECTION);
  assert.deepEqual(fs.readFileSync(fileOf(dir)), blob);
  await stranger.close();
  const { host: owner } = await keyringHost(t, dir, { home: path.join(dir, 'home-a'), password: 'pass-a' });
  assert.deepEqual(await owner.ok('shared_load'), documentInKeyOrder(), 'the owner\'s key was not replaced');
});

test('Secret Service: a locked keyring answers the message at once and writes nothing', async (t) => {
  const dir = scratch(t);
  const { host, bus } = await keyringHost(t, dir, { home: path.join(dir, 'home'), password: 'pass' });
  await host.ok('shared_save', { state: { version: 1, before: true } });
  const blob = fs.readFileSync(fileOf(dir));
  lockLoginKeyring(bus);
  const started = Date.now();
  assert.equal(await host.refused('shared_save', { state: { version: 1, before: false } }), PROTECTION);
  assert.equal(await host.refused('shared_load'), PROTECTION);
  assert.ok(Date.now() - started < 5000, 'no prompt was waited for');
  assert.deepEqual(fs.readFileSync(fileOf(dir)), blob);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'app')).sort(), ['data.json', 'shared-v1.dpapi']);

  // A keyring that nobody unlocked (the bus starts the daemon on demand).
  const { host: fresh } = await keyringHost(t, dir, { home: path.join(dir, 'home'), app: 'fresh' });
  assert.equal(await fresh.refused('shared_save', { state: { version: 1 } }), PROTECTION);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'fresh')).sort(), ['data.json']);
});

test('Secret Service: one that holds its name but never answers fails within 5 s, and works again once it answers', async (t) => {
  const dir = scratch(t);
  const { host, bus } = await keyringHost(t, dir, { home: path.join(dir, 'home'), password: 'pass' });
  const pid = await secretServicePid(bus);
  const frozen = (yes) => process.kill(pid, yes ? 'SIGSTOP' : 'SIGCONT');
  t.after(() => frozen(false));
  // Stopped before this host has asked anything, and again once it knows the service.
  for (const when of ['before the first call', 'after a save']) {
    const kept = fs.existsSync(fileOf(dir)) ? fs.readFileSync(fileOf(dir)) : null;
    frozen(true);
    for (const [cmd, args] of [['shared_save', { state: { version: 1, when } }], ['shared_load', undefined]]) {
      if (cmd === 'shared_load' && !kept) continue;
      const started = Date.now();
      assert.equal(await host.refused(cmd, args), PROTECTION, `${when}: ${cmd}`);
      const took = Date.now() - started;
      assert.ok(took < 8000, `${when}: ${cmd} took ${took} ms`);
    }
    assert.deepEqual(fs.existsSync(fileOf(dir)) ? fs.readFileSync(fileOf(dir)) : null, kept, when);
    frozen(false);
    assert.equal(await host.ok('shared_save', { state: { version: 1, when } }), null, when);
    assert.deepEqual(await host.ok('shared_load'), { version: 1, when }, when);
  }
});

test('Secret Service: a file whose key is in the key file still opens; save failures keep the old file', async (t) => {
  const dir = scratch(t);
  const plain = await fileHost(t, dir);
  await plain.ok('shared_save', { state: { version: 1, from: 'key file' } });
  await plain.close();
  const { host } = await keyringHost(t, dir, { home: path.join(dir, 'home'), password: 'pass' });
  assert.deepEqual(await host.ok('shared_load'), { version: 1, from: 'key file' });
  await host.ok('shared_save', { state: { version: 1, from: 'keyring' } });
  assert.equal(fs.readFileSync(fileOf(dir))[1], 1, 'a new save keys it in the Secret Service');
  const blob = fs.readFileSync(fileOf(dir));

  // The folder turned into a file: no temporary file can be made there.
  const app = path.join(dir, 'app');
  fs.renameSync(app, path.join(dir, 'moved'));
  fs.writeFileSync(app, 'a file where the folder was');
  assert.equal(await host.refused('shared_save', { state: { version: 1 } }), 'Could not create shared storage.');
  fs.rmSync(app);
  fs.renameSync(path.join(dir, 'moved'), app);

  // A full disk: the write fails, the temporary file goes, the old file stays.
  if (!needMount(t, dir)) return;
  await mounted(['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', app], async () => {
    fs.writeFileSync(fileOf(dir), blob);
    const filler = path.join(app, 'filler');
    try { fs.writeFileSync(filler, Buffer.alloc(60 * 1024)); } catch {}
    const big = { version: 1, text: 'x'.repeat(40 * 1024) };
    assert.equal(await host.refused('shared_save', { state: big }), 'Could not save shared storage.');
    assert.deepEqual(fs.readFileSync(fileOf(dir)), blob);
    assert.deepEqual(fs.readdirSync(app).sort(), ['filler', 'shared-v1.dpapi']);
    assert.deepEqual(await host.ok('shared_load'), { version: 1, from: 'keyring' });
  });
});
