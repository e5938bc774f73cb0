// The helpers of the shared workspace engine's tests: installations of the
// engine on a memory disk with their road to the fake sharing server in the
// same process, owners with lists and invitations, stored documents, and the
// check that a failure leaves the adopted document and the saved file alone.
import assert from 'node:assert/strict';

import { SharedWorkspace, listRecord, empty } from '../../ui/shared-store.js';
import { directRequest } from '../fakes/sharing-server.mjs';
import { memoryDisk } from '../fakes/workspace-file.mjs';

export const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
export const OTHER_KEY = 'ZZECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
export const uuid = (n) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
export const DEVICE = { id: uuid(0xd1), token: 'ab'.repeat(32), registered: true };
export const UNAVAILABLE = 'Online sharing unavailable. Local edits are preserved.';

// One installation: its workspace file, its road to the server and its engine.
// `inst.tamper(path, answer, body)` may change the server's answers after the
// server has served the request; `inst.replace(path, token, body)` answers in
// place of the server, which then never sees the request (an answer of
// undefined passes the request on to the server).
export function installation(service, stored = null) {
  const disk = memoryDisk(stored);
  const inst = { disk, tamper: null, replace: null };
  const net = directRequest(service, { tamper: (path, answer, body) => (inst.tamper ? inst.tamper(path, answer, body) : answer) });
  inst.calls = net.calls;
  const request = async (path, token, body) => {
    const replaced = inst.replace ? await inst.replace(path, token, body) : undefined;
    if (replaced === undefined) return net.request(path, token, body);
    net.calls.push({ path, token, body });
    return replaced;
  };
  inst.ws = new SharedWorkspace({ load: disk.load, save: disk.save, request });
  return inst;
}

// Makes an owner's new list ready on the server and sends nothing else.
export async function makeReady(inst, listId) {
  inst.replace = async (path) => { if (path === '/v1/sync') throw UNAVAILABLE; };
  await assert.rejects(inst.ws.sync(listId), { message: UNAVAILABLE });
  inst.replace = null;
}

export async function owner(service) {
  const inst = installation(service);
  await inst.ws.init();
  inst.device = service.issueDevice();
  await inst.ws.activate(inst.device.code);
  return inst;
}

// Runs `op`, which must fail with `message`, and checks that neither the
// adopted document nor the saved file changed.
export async function failsUnchanged(inst, op, message, name = message) {
  const adopted = JSON.stringify(inst.ws.doc);
  const file = inst.disk.text;
  const saves = inst.disk.saves.length;
  await assert.rejects(op(), (error) => {
    assert.equal(error.message, message, name);
    return true;
  }, name);
  assert.equal(JSON.stringify(inst.ws.doc), adopted, `${name}: adopted document unchanged`);
  assert.equal(inst.disk.text, file, `${name}: saved file unchanged`);
  assert.equal(inst.disk.saves.length, saves, `${name}: nothing saved`);
}

export const paths = (inst) => inst.calls.map((c) => c.path);
export const listOf = (inst, id) => inst.ws.doc.lists.find((l) => l.id === id);
export const view = (inst, id) => inst.ws.view().lists.find((l) => l.id === id);
export const titles = (inst, id) => view(inst, id).tasks.map((t) => t.title);

// A valid stored document with a registered device and the given lists.
export function storedDoc(lists, device = DEVICE) {
  return { ...empty(), device: { ...device }, lists };
}

// A list record holding `count` task events with titles (ids from `base`).
export function filledList(id, role, count, { base = 0x10000, clockExtra = 0 } = {}) {
  const events = Array.from({ length: count }, (_, i) => ({
    v: 1, listId: id, id: uuid(base + i), actor: DEVICE.id, n: i + 1, kind: 'task', target: uuid(base + i),
    patch: { title: `Task ${i}` },
  }));
  return { ...listRecord(id, KEY, role, true), clock: count + clockExtra, events };
}

// An owner with one synchronised list and an invitation code for it.
export async function ownerWithInvite(service, title = 'Groceries') {
  const a = await owner(service);
  const listId = await a.ws.createList(title);
  await a.ws.sync(listId);
  const { code } = await a.ws.invite(listId);
  return { a, listId, code };
}
