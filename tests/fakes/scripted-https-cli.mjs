// The scripted HTTPS server as a process, for tests written in C++:
//   node tests/fakes/scripted-https-cli.mjs OCTET
// makes a test root, starts the server on a free 127.OCTET.x.y address and
// writes one line {"origin":"https://...","rootPem":"/tmp/.../root.pem",
// "otherRootPem":"..."} (otherRootPem: a second root that signed nothing of
// this server). Answers come from scripts in the path (/script/...) or
// /echo. It runs until its stdin closes, then removes the roots.
import { makeTestRoot } from '../support/tls.mjs';
import { startScriptedServer } from './scripted-https.mjs';

const octet = Number(process.argv[2] ?? 12);
const root = makeTestRoot();
const other = makeTestRoot('Kelvory Other Root');
const fake = await startScriptedServer(root, octet);
process.stdout.write(JSON.stringify({ origin: fake.origin, rootPem: root.rootPem, otherRootPem: other.rootPem }) + '\n');
process.stdin.resume();
process.stdin.on('end', async () => {
  await fake.close();
  root.remove();
  other.remove();
  process.exit(0);
});
