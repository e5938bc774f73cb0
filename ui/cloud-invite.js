// Invitation codes and device activation codes: the two texts that people
// copy and paste to bring a list key or a device credential to another
// installation.
//
//   invitation code  "QB1.<list id>.<invite token>.<list key>"   (149 characters)
//   activation code  "KVD1.<device id>.<device token>"          (106 characters)
//
// A code is usually pasted from a mail or a chat, so white space at both ends
// is dropped before it is read; everything inside must be exact. Both readers
// are synchronous and keep no state.

import { validKey, validToken, validUuid } from './cloud-crypto.js';

const INVITATION_TAG = 'QB1';
const ACTIVATION_TAG = 'KVD1';
export const MAX_INVITATION_CHARS = 512;

// JavaScript's own white space (which already holds the no-break space and the
// byte-order mark) lacks U+0085, the one Unicode white-space character it
// does not know.
const SPACE = /[\s\u0085]/;

/** Removes Unicode white space and line breaks (no-break space and BOM included) at both ends. */
export function trimSpace(text) {
  let start = 0;
  let end = text.length;
  while (start < end && SPACE.test(text[start])) start++;
  while (end > start && SPACE.test(text[end - 1])) end--;
  return text.slice(start, end);
}

function invitationParts(listId, inviteToken, key) {
  return validUuid(listId) && validToken(inviteToken) && validKey(key);
}

/** Writes the invitation code of {listId, inviteToken, key}; throws "Invalid invitation" when a part breaks its rule. */
export function encodeInvitation(invitation) {
  if (typeof invitation !== 'object' || invitation === null) throw new Error('Invalid invitation');
  const { listId, inviteToken, key } = invitation;
  if (!invitationParts(listId, inviteToken, key)) throw new Error('Invalid invitation');
  return [INVITATION_TAG, listId, inviteToken, key].join('.');
}

/**
 * Reads a typed or pasted invitation code into {listId, inviteToken, key}.
 * The 512-character limit counts the text as given, before trimming. Throws
 * "Invalid invitation" for any broken rule.
 */
export function decodeInvitation(text) {
  if (typeof text !== 'string' || text.length > MAX_INVITATION_CHARS) throw new Error('Invalid invitation');
  const parts = trimSpace(text).split('.');
  if (parts.length !== 4 || parts[0] !== INVITATION_TAG) throw new Error('Invalid invitation');
  const [, listId, inviteToken, key] = parts;
  if (!invitationParts(listId, inviteToken, key)) throw new Error('Invalid invitation');
  return { listId, inviteToken, key };
}

/**
 * Reads a device activation code into a registered DeviceCredential
 * {id, token, registered: true}. The caller saves it only after the sharing
 * server has confirmed it. Throws "Invalid device activation code".
 */
export function decodeActivationCode(text) {
  if (typeof text !== 'string') throw new Error('Invalid device activation code');
  const parts = trimSpace(text).split('.');
  if (parts.length !== 3 || parts[0] !== ACTIVATION_TAG || !validUuid(parts[1]) || !validToken(parts[2])) {
    throw new Error('Invalid device activation code');
  }
  return { id: parts[1], token: parts[2], registered: true };
}
