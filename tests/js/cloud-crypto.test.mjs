// Envelopes, base64url and the text rules: published vectors first (RFC 4648,
// the AES-256 cases of McGrew and Viega's GCM paper), then the envelope's layout checked
// against Node's own OpenSSL-backed cipher, then the limits and refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';

import {
  APP_LABEL, from64, gcmOpen, gcmSeal, newListKey, openEvent, sealEvent, to64,
  validKey, validToken, validUuid,
} from '../../ui/cloud-crypto.js';

const hex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);
const bytesOf = (s) => Uint8Array.from(Buffer.from(s, 'latin1'));

const LIST_ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const EVENT_ID = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const ACTOR = '16fd2706-8baf-433b-82eb-8c7fada847da';
const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8'; // bytes 0..31

function event(patch, id = EVENT_ID) {
  return { v: 1, listId: LIST_ID, id, actor: ACTOR, n: 1, kind: 'list', target: LIST_ID, patch };
}

async function rejectsWith(promise, message) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.message, message);
    return true;
  });
}

// Node's cipher, written independently of the module, for the layout checks.
function nodeOpen(keyText, listId, eventId, envelope) {
  const bytes = Buffer.from(envelope, 'base64url');
  const decipher = nodeCrypto.createDecipheriv('aes-256-gcm', Buffer.from(keyText, 'base64url'), bytes.subarray(1, 13));
  decipher.setAAD(Buffer.from(JSON.stringify([APP_LABEL, 1, listId, eventId])));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([decipher.update(bytes.subarray(13, bytes.length - 16)), decipher.final()]);
}

function nodeSeal(keyBytes, iv, listId, eventId, plaintext, version = 1) {
  const cipher = nodeCrypto.createCipheriv('aes-256-gcm', keyBytes, iv);
  cipher.setAAD(Buffer.from(JSON.stringify([APP_LABEL, 1, listId, eventId])));
  const body = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  return Buffer.concat([Buffer.from([version]), iv, body]).toString('base64url');
}

// --- base64url ---------------------------------------------------------------

test('base64url matches the RFC 4648 test vectors, without padding', () => {
  const vectors = [
    ['f', 'Zg'], ['fo', 'Zm8'], ['foo', 'Zm9v'], ['foob', 'Zm9vYg'], ['fooba', 'Zm9vYmE'], ['foobar', 'Zm9vYmFy'],
  ];
  assert.equal(to64(new Uint8Array(0)), '');
  for (const [plain, encoded] of vectors) {
    assert.equal(to64(bytesOf(plain)), encoded, plain);
    assert.deepEqual(from64(encoded), bytesOf(plain), encoded);
  }
});

test('base64url uses "-" and "_" where standard base64 has "+" and "/"', () => {
  assert.equal(to64(hex('fbefff')), '--__');
  assert.equal(to64(hex('fbff')), '-_8');
  assert.deepEqual(from64('--__'), hex('fbefff'));
});

test('base64url round-trips every byte value and length 0..66 like Node\'s encoder', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.equal(to64(all), Buffer.from(all).toString('base64url'));
  for (let n = 0; n <= 66; n++) {
    const bytes = nodeCrypto.randomBytes(n);
    const text = to64(bytes);
    assert.equal(text, bytes.toString('base64url'), `length ${n}`);
    if (n > 0) assert.deepEqual(from64(text), Uint8Array.from(bytes), `length ${n}`);
  }
});

test('base64url reading refuses what is not canonical unpadded text', () => {
  const refused = [
    ['not a text', 42], ['null', null], ['undefined', undefined], ['an array', ['Zg']],
    ['empty', ''], ['one character', 'Z'], ['length 5', 'Zm9vY'], ['padding', 'Zg=='], ['one "="', 'Zm8='],
    ['a leading space', ' Zm8'], ['a line break', 'Zm8\n'], ['"+" of standard base64', 'Zm+v'],
    ['"/" of standard base64', 'Zm/v'], ['a non-ASCII letter', 'Zé8'],
  ];
  for (const [name, text] of refused) {
    assert.throws(() => from64(text), { message: 'Invalid base64url' }, name);
  }
});

test('base64url reading ignores the spare bits of the last character', () => {
  assert.deepEqual(from64('Zh'), from64('Zg')); // "f" with a spare bit set
  assert.deepEqual(from64('Zm9'), from64('Zm8'));
  assert.equal(from64('Zm9vYg').length, 4);
  assert.equal(from64('Zm9vYmE').length, 5);
});

// --- text rules --------------------------------------------------------------

test('UUID, token and key rules', () => {
  const cases = [
    [validUuid, '0f8fad5b-d9cb-469f-a165-70867728950e', true],
    [validUuid, '00000000-0000-0000-0000-000000000000', true], // version and variant are not tested
    [validUuid, '0F8FAD5B-d9cb-469f-a165-70867728950e', false],
    [validUuid, '0f8fad5bd9cb469fa16570867728950e', false],
    [validUuid, '0f8fad5b-d9cb-469f-a165-70867728950', false],
    [validUuid, '0f8fad5b-d9cb-469f-a165-70867728950e\n', false],
    [validUuid, '{0f8fad5b-d9cb-469f-a165-70867728950e}', false],
    [validUuid, 7, false],
    [validToken, 'a'.repeat(64), true],
    [validToken, '0123456789abcdef'.repeat(4), true],
    [validToken, 'a'.repeat(63), false],
    [validToken, 'a'.repeat(65), false],
    [validToken, 'A'.repeat(64), false],
    [validToken, 'g'.repeat(64), false],
    [validKey, KEY, true],
    [validKey, 'A'.repeat(42) + '8', true],
    [validKey, '-'.repeat(42) + 'w', true],
    [validKey, KEY.slice(0, 42), false],
    [validKey, KEY + 'A', false],
    [validKey, KEY.slice(0, 42) + 'B', false], // spare bits set
    [validKey, KEY.slice(0, 42) + '_', false],
    [validKey, KEY.slice(0, 42) + '=', false],
    [validKey, null, false],
  ];
  for (const [rule, value, expected] of cases) {
    assert.equal(rule(value), expected, `${rule.name}(${JSON.stringify(value)})`);
  }
});

test('a new list key has 43 characters, passes the key rule and is 32 fresh random bytes', () => {
  const seen = new Set();
  for (let i = 0; i < 200; i++) {
    const key = newListKey();
    assert.equal(key.length, 43);
    assert.match(key.at(-1), /^[AEIMQUYcgkosw048]$/);
    assert.ok(validKey(key), key);
    assert.equal(from64(key).length, 32);
    seen.add(key);
  }
  assert.equal(seen.size, 200);
});

// --- AES-256-GCM known answers ------------------------------------------------

// McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)", test cases
// 13, 14 and 16 (256-bit keys, 96-bit IVs; case 16 with additional data).
const GCM_VECTORS = [
  {
    name: 'test case 13 (empty plaintext)',
    key: '00'.repeat(32), iv: '00'.repeat(12), aad: '', plain: '', cipher: '',
    tag: '530f8afbc74536b9a963b4f1c4cb738b',
  },
  {
    name: 'test case 14 (one zero block)',
    key: '00'.repeat(32), iv: '00'.repeat(12), aad: '', plain: '00'.repeat(16),
    cipher: 'cea7403d4d606b6e074ec5d3baf39d18', tag: 'd0d1c8a799996bf0265b98b5d48ab919',
  },
  {
    name: 'test case 16 (with additional data)',
    key: 'feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308',
    iv: 'cafebabefacedbaddecaf888',
    aad: 'feedfacedeadbeeffeedfacedeadbeefabaddad2',
    plain: 'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72'
      + '1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39',
    cipher: '522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa'
      + '8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662',
    tag: '76fc6ece0f4e1768cddf8853bb2d551b',
  },
];

test('the sealing primitive gives the published GCM ciphertexts and tags', async () => {
  for (const v of GCM_VECTORS) {
    const sealed = await gcmSeal(hex(v.key), hex(v.iv), hex(v.aad), hex(v.plain));
    assert.equal(Buffer.from(sealed).toString('hex'), v.cipher + v.tag, v.name);
    const opened = await gcmOpen(hex(v.key), hex(v.iv), hex(v.aad), sealed);
    assert.equal(Buffer.from(opened).toString('hex'), v.plain, v.name);
  }
});

test('the opening primitive refuses a changed tag, ciphertext or additional data', async () => {
  const v = GCM_VECTORS[2];
  const sealed = hex(v.cipher + v.tag);
  const changes = [
    ['tag', hex(v.aad), (b) => { b[b.length - 1] ^= 1; }],
    ['ciphertext', hex(v.aad), (b) => { b[0] ^= 0x80; }],
    ['additional data', hex(v.aad.slice(0, -2) + 'd3'), () => {}],
  ];
  for (const [name, aad, change] of changes) {
    const copy = sealed.slice();
    change(copy);
    await assert.rejects(gcmOpen(hex(v.key), hex(v.iv), aad, copy), name);
  }
});

// --- envelope layout -----------------------------------------------------------

// Sealed once with Node's cipher: key bytes 0..31, IV a0..ab. Opening it pins the
// layout and the additional data (label included) for every future version.
const FIXED_ENVELOPE = 'AaChoqOkpaanqKmqq506Cg9_-i6dDgz0p04e4uRSnD8o9NYmWf4jQr8cyVg15E8h0s4TZQhyqzTwP020y38ic3gH8jZc'
  + 'KDopZIZH5onRirNYCYjT1MbX0iy_qqmX9D-fxuikqU2IFg_8iKos8bimB4lizfv07Pk8crS-i0wWZ1GY8w35XUni6peHN99193TSUusht3FWPZ'
  + '-zJn31t6r1jwWc6sug36bUm8vlDgmqcWzFlEZiYuN4TEcb8IzDR0DF_mMCm1yv5k9aPq8rYQ1QYahR547AxG14-X4TAI1r3NSNHU_6yIy1O41_'
  + '_KFFHDhGTdxP4x0DNTI2IW4yFm6dMqASwFL6Fht9TOo7TvVs6-EKmqx1Yx8';

test('a fixed envelope opens to its event', async () => {
  assert.deepEqual(await openEvent(KEY, LIST_ID, EVENT_ID, FIXED_ENVELOPE), event({ title: 'Épicerie 🛒' }));
});

test('a sealed envelope is version 1, IV, ciphertext and tag over the event\'s compact UTF-8 JSON', async () => {
  const ev = event({ title: 'Épicerie 🛒 "x"\n' });
  const envelope = await sealEvent(KEY, LIST_ID, EVENT_ID, ev);
  const bytes = Buffer.from(envelope, 'base64url');
  const expectedJson = '{"v":1,"listId":"' + LIST_ID + '","id":"' + EVENT_ID + '","actor":"' + ACTOR
    + '","n":1,"kind":"list","target":"' + LIST_ID + '","patch":{"title":"Épicerie 🛒 \\"x\\"\\n"}}';
  assert.equal(bytes[0], 1);
  assert.equal(bytes.length, 1 + 12 + utf8(expectedJson).length + 16);
  assert.equal(nodeOpen(KEY, LIST_ID, EVENT_ID, envelope).toString('utf8'), expectedJson);
  assert.equal(envelope, to64(bytes)); // unpadded, spare bits zero
});

test('sealing twice draws a new IV; both envelopes open to the same value', async () => {
  const ev = event({ title: 'Groceries' });
  const a = await sealEvent(KEY, LIST_ID, EVENT_ID, ev);
  const b = await sealEvent(KEY, LIST_ID, EVENT_ID, ev);
  assert.notEqual(a, b);
  assert.notDeepEqual(Buffer.from(a, 'base64url').subarray(1, 13), Buffer.from(b, 'base64url').subarray(1, 13));
  assert.deepEqual(await openEvent(KEY, LIST_ID, EVENT_ID, a), ev);
  assert.deepEqual(await openEvent(KEY, LIST_ID, EVENT_ID, b), ev);
});

test('an envelope opens to any JSON value that was sealed', async () => {
  for (const value of [null, 0, 'text', [1, { a: 'ü' }], { nested: { deep: [true, false] } }]) {
    const envelope = await sealEvent(KEY, LIST_ID, EVENT_ID, value);
    assert.deepEqual(await openEvent(KEY, LIST_ID, EVENT_ID, envelope), value);
  }
});

test('sealing refuses a value that has no JSON text', async () => {
  await assert.rejects(sealEvent(KEY, LIST_ID, EVENT_ID, undefined), TypeError);
});

// Pads the notes so that the event's JSON takes exactly `bytes` UTF-8 bytes;
// the "é" characters take two bytes each, so a length in characters would differ.
function eventOfBytes(bytes) {
  const base = utf8(JSON.stringify(event({ notes: '' }))).length;
  const room = bytes - base;
  const wide = Math.floor(room / 2);
  const ev = event({ notes: 'é'.repeat(wide) + 'x'.repeat(room - 2 * wide) });
  assert.equal(utf8(JSON.stringify(ev)).length, bytes);
  return ev;
}

test('a 3043-byte plaintext seals to exactly 4096 characters; 3044 bytes exceed the limit', async () => {
  const fits = await sealEvent(KEY, LIST_ID, EVENT_ID, eventOfBytes(3043));
  assert.equal(fits.length, 4096);
  assert.deepEqual(await openEvent(KEY, LIST_ID, EVENT_ID, fits), eventOfBytes(3043));
  await rejectsWith(sealEvent(KEY, LIST_ID, EVENT_ID, eventOfBytes(3044)), 'Encrypted event exceeds pilot limit');
});

test('an envelope opens only under its own key, list id and event id', async () => {
  const envelope = await sealEvent(KEY, LIST_ID, EVENT_ID, event({ title: 'Groceries' }));
  const otherId = '7c9e6679-7425-40de-944b-e07fc1f90ae8';
  const otherKey = newListKey();
  await assert.rejects(openEvent(KEY, otherId, EVENT_ID, envelope), 'other list id');
  await assert.rejects(openEvent(KEY, LIST_ID, otherId, envelope), 'other event id');
  await assert.rejects(openEvent(KEY, EVENT_ID, LIST_ID, envelope), 'ids swapped');
  await assert.rejects(openEvent(otherKey, LIST_ID, EVENT_ID, envelope), 'other key');
});

test('changing any one character of an envelope makes it fail to open', async () => {
  const envelope = await sealEvent(KEY, LIST_ID, EVENT_ID, event({ title: 'Groceries' }));
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  for (let i = 0; i < envelope.length; i++) {
    // Flipping the digit's top bit always changes a data bit, also in the last
    // character, whose low bits are spare.
    const flipped = alphabet[alphabet.indexOf(envelope[i]) ^ 32];
    const changed = envelope.slice(0, i) + flipped + envelope.slice(i + 1);
    await assert.rejects(openEvent(KEY, LIST_ID, EVENT_ID, changed), `character ${i}`);
  }
});

test('an envelope whose last character has its spare bits set still opens', async () => {
  const envelope = nodeSeal(Buffer.from(KEY, 'base64url'), nodeCrypto.randomBytes(12), LIST_ID, EVENT_ID,
    Buffer.from('{"ab":1}')); // 37 bytes: the last character carries 4 spare bits
  assert.notEqual(envelope.length % 4, 0);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const loose = envelope.slice(0, -1) + alphabet[alphabet.indexOf(envelope.at(-1)) | 1];
  assert.notEqual(loose, envelope);
  assert.deepEqual(await openEvent(KEY, LIST_ID, EVENT_ID, loose), { ab: 1 });
});

test('opening checks the envelope text, then its bytes, then the key, in that order', async () => {
  const key = Buffer.from(KEY, 'base64url');
  const iv = Buffer.alloc(12, 7);
  const good = nodeSeal(key, iv, LIST_ID, EVENT_ID, Buffer.from('{}'));
  const cases = [
    ['not a text', KEY, 123, 'Invalid envelope'],
    ['null', KEY, null, 'Invalid envelope'],
    ['4097 characters, before decoding', KEY, 'A'.repeat(4097), 'Invalid envelope'],
    ['4097 characters and a bad key', 'bad', 'A'.repeat(4097), 'Invalid envelope'],
    ['ends with "="', KEY, good + '=', 'Invalid base64url'],
    ['length leaves 1', KEY, good.slice(0, 4 * 10 + 1), 'Invalid base64url'],
    ['empty', KEY, '', 'Invalid base64url'],
    ['28 bytes', KEY, to64(new Uint8Array(28).fill(1)), 'Unsupported envelope'],
    ['28 bytes and a bad key', 'A'.repeat(42), to64(new Uint8Array(28).fill(1)), 'Unsupported envelope'],
    ['version 2', KEY, nodeSeal(key, iv, LIST_ID, EVENT_ID, Buffer.from('{}'), 2), 'Unsupported envelope'],
    ['version 0', KEY, nodeSeal(key, iv, LIST_ID, EVENT_ID, Buffer.from('{}'), 0), 'Unsupported envelope'],
    ['key of 42 characters (31 bytes)', KEY.slice(0, 42), good, 'Invalid key'],
    ['key of 44 characters (33 bytes)', KEY + 'A', good, 'Invalid key'],
    ['key with padding', KEY + '=', good, 'Invalid base64url'],
    ['key that is not a text', null, good, 'Invalid base64url'],
  ];
  for (const [name, keyText, envelope, message] of cases) {
    await assert.rejects(openEvent(keyText, LIST_ID, EVENT_ID, envelope), { message }, name);
  }
});

test('sealing refuses a bad key text', async () => {
  const cases = [
    ['42 characters (31 bytes)', KEY.slice(0, 42), 'Invalid key'],
    ['44 characters (33 bytes)', KEY + 'A', 'Invalid key'],
    ['empty', '', 'Invalid base64url'],
    ['standard base64', KEY.slice(0, 42).replace(/A/g, '+') + 'A', 'Invalid base64url'],
    ['not a text', undefined, 'Invalid base64url'],
  ];
  for (const [name, keyText, message] of cases) {
    await assert.rejects(sealEvent(keyText, LIST_ID, EVENT_ID, event({ title: 'x' })), { message }, name);
  }
});

test('a 43-character key with spare bits set seals and opens, but fails the key rule', async () => {
  const loose = KEY.slice(0, 42) + '9'; // '8' with its spare bit set: the same 32 bytes
  assert.equal(validKey(loose), false);
  assert.deepEqual(from64(loose), from64(KEY));
  const envelope = await sealEvent(loose, LIST_ID, EVENT_ID, event({ title: 'x' }));
  assert.deepEqual(await openEvent(loose, LIST_ID, EVENT_ID, envelope), event({ title: 'x' }));
  assert.deepEqual(await openEvent(KEY, LIST_ID, EVENT_ID, envelope), event({ title: 'x' }));
});

test('a plaintext that is not UTF-8, carries a BOM or is not JSON fails with its decoder\'s error', async () => {
  const key = Buffer.from(KEY, 'base64url');
  const seal = (plain) => nodeSeal(key, nodeCrypto.randomBytes(12), LIST_ID, EVENT_ID, plain);
  const cases = [
    ['an invalid UTF-8 sequence', Buffer.from([0x7b, 0xc3, 0x28, 0x7d]), TypeError],
    ['a lone surrogate encoded as bytes', Buffer.from([0x22, 0xed, 0xa0, 0x80, 0x22]), TypeError],
    ['a byte-order mark before the JSON', Buffer.from('\ufeff{}'), SyntaxError],
    ['the empty plaintext (29 bytes)', Buffer.alloc(0), SyntaxError],
    ['text that is not JSON', Buffer.from('{"a":}'), SyntaxError],
  ];
  for (const [name, plain, type] of cases) {
    await assert.rejects(openEvent(KEY, LIST_ID, EVENT_ID, seal(plain)), type, name);
  }
});
