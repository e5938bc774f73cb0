// A test host wired to its own fake Microsoft identity platform and Graph,
// with the test playing the user's browser during the sign-in.
//
//   const { host, ms, dataDir } = await startImportHost();
//   ms.setLists([{ displayName: 'Groceries', tasks: [{ title: 'Milk' }] }]);
//   const answer = await previewWithSignIn(host, ms);   // { ok, value } or { ok, error }
//   await closeImportHost({ host, ms, dataDir });   // also removes the data folder
//   removeTestRoot();                                  // once, after the file's last test
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startMicrosoftFake } from '../fakes/microsoft.mjs';
import { Host } from './host.mjs';
import { makeTestRoot } from './tls.mjs';

// Loopback addresses of this test area: 127.11.x.y.
export const OCTET = 11;

// One test root per process, made when first needed.
let root = null;
function testRoot() {
  if (!root) root = makeTestRoot();
  return root;
}

export function removeTestRoot() {
  root?.remove();
  root = null;
}

export async function startImportHost({ dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-import-')), HostClass = Host, config = {} } = {}) {
  const ms = await startMicrosoftFake(testRoot(), OCTET);
  const host = await HostClass.start(dataDir, { config: { ...ms.config, ...config } });
  return { host, ms, dataDir };
}

export async function closeImportHost({ host, ms, dataDir }) {
  await host.close();
  ms.close();
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
}

// Plays the browser once the host has asked to open the sign-in address:
// the fake signs the user in and the browser follows its redirect back to
// the program's listener. Answers the listener's page.
export async function playBrowser(host, ms, nth, { error } = {}) {
  const open = await host.event('open', nth);
  const back = ms.authorize(open.url, error ? { error } : {});
  const response = await fetch(back.replace('//localhost:', '//127.0.0.1:'));
  return response.text();
}

export function opensSoFar(host) {
  return host.events.filter((e) => e.event === 'open').length;
}

// microsoft_preview through the host with a successful sign-in.
export async function previewWithSignIn(host, ms) {
  const nth = opensSoFar(host) + 1;
  const id = host.start('microsoft_preview');
  await playBrowser(host, ms, nth);
  return host.answer(id);
}
