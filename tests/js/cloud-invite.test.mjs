// Invitation codes and device activation codes: what a pasted code may carry
// around it, and every way its inside can be wrong.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  decodeActivationCode, decodeInvitation, encodeInvitation, trimSpace,
} from '../../ui/cloud-invite.js';

const LIST_ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const TOKEN = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';
const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const INVITATION = { listId: LIST_ID, inviteToken: TOKEN, key: KEY };
const CODE = `QB1.${LIST_ID}.${TOKEN}.${KEY}`;

const DEVICE_ID = '16fd2706-8baf-433b-82eb-8c7fada847da';
const DEVICE_TOKEN = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const ACTIVATION = `KVD1.${DEVICE_ID}.${DEVICE_TOKEN}`;

// Every character that counts as white space at the ends of a pasted code.
const SPACES = [
  '\t', '\n', '\v', '\f', '\r', ' ', '\u0085', '\u00a0', '\u1680', '\u2000', '\u2005', '\u200a',
  '\u2028', '\u2029', '\u202f', '\u205f', '\u3000', '\ufeff',
];

test('trimSpace removes Unicode white space, the no-break space and the BOM at both ends only', () => {
  for (const space of SPACES) {
    const name = `U+${space.codePointAt(0).toString(16).padStart(4, '0')}`;
    assert.equal(trimSpace(`${space}${space}a${space}b${space}`), `a${space}b`, name);
  }
  assert.equal(trimSpace(SPACES.join('')), '');
  assert.equal(trimSpace(''), '');
  // Format characters and joiners are not white space.
  assert.equal(trimSpace('\u200bx\u200d'), '\u200bx\u200d');
  assert.equal(trimSpace('\u180ex'), '\u180ex');
});

test('an invitation code is "QB1", list id, token and key joined by "." in 149 characters', () => {
  const code = encodeInvitation(INVITATION);
  assert.equal(code, CODE);
  assert.equal(code.length, 149);
  assert.deepEqual(decodeInvitation(code), INVITATION);
});

test('writing an invitation refuses any part that breaks its rule', () => {
  const refused = [
    ['null', null],
    ['a text', CODE],
    ['no members', {}],
    ['no key', { listId: LIST_ID, inviteToken: TOKEN }],
    ['upper-case list id', { ...INVITATION, listId: LIST_ID.toUpperCase() }],
    ['upper-case token', { ...INVITATION, inviteToken: TOKEN.toUpperCase() }],
    ['63-digit token', { ...INVITATION, inviteToken: TOKEN.slice(1) }],
    ['42-character key', { ...INVITATION, key: KEY.slice(0, 42) }],
    ['key with spare bits set', { ...INVITATION, key: KEY.slice(0, 42) + '9' }],
    ['list id that is not a text', { ...INVITATION, listId: 1 }],
  ];
  for (const [name, invitation] of refused) {
    assert.throws(() => encodeInvitation(invitation), { message: 'Invalid invitation' }, name);
  }
});

test('a code surrounded by white space and line breaks is accepted', () => {
  const accepted = [
    `  ${CODE}  `,
    `\n${CODE}\r\n`,
    `\ufeff${CODE}`,
    `\u00a0${CODE}\u00a0`,
    `\t\u3000${CODE}\u2028`,
    `${CODE}\u0085`,
  ];
  for (const text of accepted) {
    assert.deepEqual(decodeInvitation(text), INVITATION, JSON.stringify(text));
  }
});

test('the 512-character limit counts the code before white space is removed', () => {
  const padded512 = CODE + ' '.repeat(512 - CODE.length);
  assert.deepEqual(decodeInvitation(padded512), INVITATION);
  const padded513 = ' ' + padded512;
  assert.equal(padded513.length, 513);
  assert.throws(() => decodeInvitation(padded513), { message: 'Invalid invitation' });
});

test('reading an invitation refuses every broken rule', () => {
  const upperId = `QB1.${LIST_ID.toUpperCase()}.${TOKEN}.${KEY}`;
  const refused = [
    ['not a text', 42],
    ['null', null],
    ['empty', ''],
    ['only white space', '   '],
    ['upper-case hex in the list id', upperId],
    ['one upper-case digit in the list id', `QB1.${LIST_ID.replace('f', 'F')}.${TOKEN}.${KEY}`],
    ['upper-case hex in the token', `QB1.${LIST_ID}.${TOKEN.toUpperCase()}.${KEY}`],
    ['a fifth part', `${CODE}.extra`],
    ['an empty fifth part', `${CODE}.`],
    ['an empty part', `QB1..${TOKEN}.${KEY}`],
    ['three parts', `QB1.${LIST_ID}.${TOKEN}`],
    ['the tag in lower case', `qb1.${LIST_ID}.${TOKEN}.${KEY}`],
    ['the tag in mixed case', `Qb1.${LIST_ID}.${TOKEN}.${KEY}`],
    ['another version', `QB2.${LIST_ID}.${TOKEN}.${KEY}`],
    ['the activation tag', `KVD1.${LIST_ID}.${TOKEN}.${KEY}`],
    ['white space inside', `QB1. ${LIST_ID}.${TOKEN}.${KEY}`],
    ['a 42-character key', `QB1.${LIST_ID}.${TOKEN}.${KEY.slice(0, 42)}`],
    ['a key with spare bits set', `QB1.${LIST_ID}.${TOKEN}.${KEY.slice(0, 42)}9`],
    ['list id and token swapped', `QB1.${TOKEN}.${LIST_ID}.${KEY}`],
  ];
  for (const [name, text] of refused) {
    assert.throws(() => decodeInvitation(text), { message: 'Invalid invitation' }, name);
  }
});

test('an activation code gives a registered device credential, also with a line break after it', () => {
  assert.equal(ACTIVATION.length, 106);
  const credential = { id: DEVICE_ID, token: DEVICE_TOKEN, registered: true };
  assert.deepEqual(decodeActivationCode(ACTIVATION), credential);
  assert.deepEqual(decodeActivationCode(`${ACTIVATION}\n`), credential);
  assert.deepEqual(decodeActivationCode(`\u00a0 ${ACTIVATION}\r\n`), credential);
  // No length limit of its own: the dialog's field limits what can be typed.
  assert.deepEqual(decodeActivationCode(`${' '.repeat(600)}${ACTIVATION}`), credential);
});

test('reading an activation code refuses every broken rule', () => {
  const refused = [
    ['not a text', undefined],
    ['empty', ''],
    ['the tag in lower case', `kvd1.${DEVICE_ID}.${DEVICE_TOKEN}`],
    ['another version', `KVD2.${DEVICE_ID}.${DEVICE_TOKEN}`],
    ['two parts', `KVD1.${DEVICE_ID}`],
    ['four parts', `${ACTIVATION}.x`],
    ['an empty fourth part', `${ACTIVATION}.`],
    ['an upper-case token', `KVD1.${DEVICE_ID}.${DEVICE_TOKEN.toUpperCase()}`],
    ['an upper-case device id', `KVD1.${DEVICE_ID.toUpperCase()}.${DEVICE_TOKEN}`],
    ['a short token', `KVD1.${DEVICE_ID}.${DEVICE_TOKEN.slice(2)}`],
    ['an invitation code', CODE],
  ];
  for (const [name, text] of refused) {
    assert.throws(() => decodeActivationCode(text), { message: 'Invalid device activation code' }, name);
  }
});
