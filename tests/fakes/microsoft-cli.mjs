// The fake Microsoft services (microsoft.mjs) as a process, for tests written in C++:
//   node tests/fakes/microsoft-cli.mjs OCTET
// makes a test root, starts the fake on a free 127.OCTET.x.y address and
// writes one line {"origin":...,"rootPem":...,"config":{...}}. Then each
// stdin line is one command, answered by one stdout line {"ok":true,...} or
// {"ok":false,"error":"..."}:
//   {"op":"lists","lists":[...]}                  ms.setLists(lists); answers "lists" as served
//   {"op":"pageSize","lists":N,"tasks":N,"checklistItems":N}
//   {"op":"script","match":{...},"answer":{...}}  ms.script(match, answer) ("times": -1 for always)
//   {"op":"issueCode","redirectUri":"http://localhost:1"}  answers code, codeVerifier, redirectUri
//   {"op":"authorize","url":"...","error":null}   answers "redirect"
//   {"op":"requests"}                             answers "requests" (method, url, kind, headers, form) and "bytesServed"
//   {"op":"reset"}                                no lists, no scripts, no requests
// At the end of stdin it stops and removes the root.
import { createInterface } from 'node:readline';
import { makeTestRoot } from '../support/tls.mjs';
import { startMicrosoftFake } from './microsoft.mjs';

const octet = Number(process.argv[2] ?? 10);
const root = makeTestRoot();
const ms = await startMicrosoftFake(root, octet);
// A test that ended early closed our stdout: nothing is left to answer.
process.stdout.on('error', () => process.exit(0));
const out = (value) => process.stdout.write(JSON.stringify(value) + '\n');
out({ origin: ms.origin, rootPem: root.rootPem, config: ms.config });

const commands = {
  lists: ({ lists }) => ({ lists: ms.setLists(lists) }),
  pageSize: (sizes) => { Object.assign(ms.pageSize, Object.fromEntries(Object.entries(sizes).filter(([k]) => k !== 'op'))); return {}; },
  script: ({ match, answer }) => {
    ms.script(match, { ...answer, times: answer.times === -1 ? Infinity : answer.times });
    return {};
  },
  issueCode: ({ redirectUri }) => ms.issueCode(redirectUri),
  authorize: ({ url, error }) => ({ redirect: ms.authorize(url, error ? { error } : {}) }),
  requests: () => ({
    requests: ms.requests.map(({ method, url, kind, headers, form }) => ({ method, url, kind, headers, form })),
    bytesServed: ms.bytesServed,
  }),
  reset: () => {
    ms.setLists([]);
    ms.scripts.length = 0;
    ms.requests.length = 0;
    ms.bytesServed = 0;
    return {};
  },
};

createInterface({ input: process.stdin }).on('line', (line) => {
  try {
    const command = JSON.parse(line);
    const run = commands[command.op];
    if (!run) throw new Error(`unknown op ${command.op}`);
    out({ ok: true, ...run(command) });
  } catch (err) {
    out({ ok: false, error: String(err && err.message || err) });
  }
}).on('close', async () => {
  await ms.close();
  root.remove();
  process.exit(0);
});
