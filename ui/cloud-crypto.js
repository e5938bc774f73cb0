// Shared-event envelopes and the text rules of the sharing area.
//
// An envelope is one shared event sealed with its list's key: the byte 1, a
// 12-byte random IV, then the AES-256-GCM ciphertext of the event's compact
// JSON followed by its 128-bit tag, all written as unpadded base64url. The
// additional data binds the envelope to its list id and event id, so it opens
// only under the pair it was sealed for. Nothing here keeps state; every
// failure is an Error whose message the "Shared lists" dialog shows as it is.
//
// Only Web Crypto (crypto.subtle) and crypto.getRandomValues are used, so the
// module runs unchanged in the webview and under `node --test`.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const DIGIT = new Map([...ALPHABET].map((c, i) => [c, i]));

// Part of every envelope's additional data. Changing it makes every envelope
// ever sealed unreadable, and installations with different labels cannot
// share lists: it must stay the same forever.
export const APP_LABEL = 'kelvory-shared';

export const ENVELOPE_VERSION = 1;
export const MAX_ENVELOPE_CHARS = 4096;
const IV_BYTES = 12;
const TAG_BYTES = 16;
const HEADER_BYTES = 1 + IV_BYTES;
const MIN_ENVELOPE_BYTES = HEADER_BYTES + TAG_BYTES;
const KEY_BYTES = 32;

const UUID_RULE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TOKEN_RULE = /^[0-9a-f]{64}$/;
// 32 bytes are 256 bits; the 43rd character carries the last 4 of them and
// two zero bits, so only every fourth digit of the alphabet can end a key.
const KEY_RULE = /^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$/;
const BASE64URL_TEXT = /^[A-Za-z0-9_-]*$/;

/** UUID rule: hyphenated lower-case hex in groups of 8-4-4-4-12 (version and variant not tested). */
export function validUuid(value) {
  return typeof value === 'string' && UUID_RULE.test(value);
}

/** Token rule: exactly 64 lower-case hexadecimal digits (device and invite tokens). */
export function validToken(value) {
  return typeof value === 'string' && TOKEN_RULE.test(value);
}

/** Key rule: the canonical unpadded base64url text of exactly 32 bytes. */
export function validKey(value) {
  return typeof value === 'string' && KEY_RULE.test(value);
}

/** True when every character of the text is in the base64url alphabet (no "=", no white space). */
export function base64urlText(value) {
  return typeof value === 'string' && BASE64URL_TEXT.test(value);
}

/** Writes bytes as unpadded base64url; the bits past the data in the last character are zero. */
export function to64(bytes) {
  let out = '';
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[v >> 18] + ALPHABET[(v >> 12) & 63] + ALPHABET[(v >> 6) & 63] + ALPHABET[v & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const v = bytes[i] << 16;
    out += ALPHABET[v >> 18] + ALPHABET[(v >> 12) & 63];
  } else if (rest === 2) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += ALPHABET[v >> 18] + ALPHABET[(v >> 12) & 63] + ALPHABET[(v >> 6) & 63];
  }
  return out;
}

/**
 * Reads unpadded base64url into a Uint8Array. Throws "Invalid base64url" for a
 * value that is not a text, an empty text, any character outside the alphabet
 * ("=" and white space included) or a length that leaves 1 when divided by 4.
 * Bits past the data in the last character are ignored.
 */
export function from64(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length % 4 === 1) {
    throw new Error('Invalid base64url');
  }
  const full = Math.floor(text.length / 4);
  const rest = text.length % 4;
  const out = new Uint8Array(full * 3 + (rest === 0 ? 0 : rest - 1));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (const c of text) {
    const d = DIGIT.get(c);
    if (d === undefined) throw new Error('Invalid base64url');
    acc = ((acc << 6) | d) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o < out.length) out[o++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

function randomBytes(count) {
  return globalThis.crypto.getRandomValues(new Uint8Array(count));
}

/** A new list key: 32 random bytes as 43 characters of base64url; always passes the key rule. */
export function newListKey() {
  return to64(randomBytes(KEY_BYTES));
}

function additionalData(listId, eventId) {
  return new TextEncoder().encode(JSON.stringify([APP_LABEL, 1, listId, eventId]));
}

function readKey(keyText) {
  const raw = from64(keyText);
  if (raw.length !== KEY_BYTES) throw new Error('Invalid key');
  return raw;
}

async function importKey(raw, usage) {
  return globalThis.crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, [usage]);
}

/**
 * AES-256-GCM with a 128-bit tag: answers the ciphertext followed by the tag.
 * The sealing primitive under `sealEvent`, kept separate so that it can be
 * checked against published vectors with a chosen IV.
 */
export async function gcmSeal(rawKey, iv, aad, plaintext) {
  const key = await importKey(rawKey, 'encrypt');
  const sealed = await globalThis.crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: aad, tagLength: TAG_BYTES * 8 }, key, plaintext);
  return new Uint8Array(sealed);
}

/** The inverse of `gcmSeal`; rejects with the crypto facility's error when authentication fails. */
export async function gcmOpen(rawKey, iv, aad, sealed) {
  const key = await importKey(rawKey, 'decrypt');
  const plain = await globalThis.crypto.subtle.decrypt(
    { name: 'AES-GCM', iv, additionalData: aad, tagLength: TAG_BYTES * 8 }, key, sealed);
  return new Uint8Array(plain);
}

/**
 * Seals one event (any JSON value; written as compact JSON in its own member
 * order) for its list and event id. Rejects with "Invalid base64url" or
 * "Invalid key" for a bad key text, "Encrypted event exceeds pilot limit" when
 * the envelope would pass 4096 characters, or the cipher's own failure.
 */
export async function sealEvent(keyText, listId, eventId, event) {
  const iv = randomBytes(IV_BYTES);
  const json = JSON.stringify(event);
  // JSON.stringify answers undefined for undefined or a function; sealing the
  // empty text would give an envelope that no one can ever open.
  if (typeof json !== 'string') throw new TypeError('Event is not a JSON value');
  const plaintext = new TextEncoder().encode(json);
  const aad = additionalData(listId, eventId);
  const raw = readKey(keyText);
  const sealed = await gcmSeal(raw, iv, aad, plaintext);
  const bytes = new Uint8Array(HEADER_BYTES + sealed.length);
  bytes[0] = ENVELOPE_VERSION;
  bytes.set(iv, 1);
  bytes.set(sealed, HEADER_BYTES);
  const text = to64(bytes);
  if (text.length > MAX_ENVELOPE_CHARS) throw new Error('Encrypted event exceeds pilot limit');
  return text;
}

/**
 * Opens an envelope sealed for this list and event id and answers the JSON
 * value inside (the caller validates it as a shared event). Rejects, in this
 * order of checks, with "Invalid envelope", "Invalid base64url", "Unsupported
 * envelope", "Invalid base64url" or "Invalid key" for the key, then the crypto
 * facility's failure (wrong key, altered byte, other list or event id), a
 * UTF-8 decoding failure or the JSON reader's failure.
 */
export async function openEvent(keyText, listId, eventId, envelope) {
  if (typeof envelope !== 'string' || envelope.length > MAX_ENVELOPE_CHARS) {
    throw new Error('Invalid envelope');
  }
  const bytes = from64(envelope);
  if (bytes.length < MIN_ENVELOPE_BYTES || bytes[0] !== ENVELOPE_VERSION) {
    throw new Error('Unsupported envelope');
  }
  const aad = additionalData(listId, eventId);
  const raw = readKey(keyText);
  const plain = await gcmOpen(raw, bytes.subarray(1, HEADER_BYTES), aad, bytes.subarray(HEADER_BYTES));
  // ignoreBOM keeps a leading byte-order mark in the text, so that JSON.parse
  // refuses it instead of the decoder dropping it silently.
  const text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(plain);
  return JSON.parse(text);
}
