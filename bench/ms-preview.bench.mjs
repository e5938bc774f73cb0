// A whole Microsoft import preview of 5000 tasks (50 lists of 100), each task
// with one page of checklist items, read from the local fake Microsoft
// services by the test host: sign-in, token exchange, 5051 Graph requests
// over TLS, the previews counted. Report only.
//
// Prints `MS preview_5000_fake <ms>`: the median of a few runs, from the
// call to its answer, the test's part of the sign-in included.
import {
  closeImportHost, previewWithSignIn, removeTestRoot, startImportHost,
} from '../tests/support/microsoft-import.mjs';

const RUNS = 3;
const lists = Array.from({ length: 50 }, (_, l) => ({
  displayName: `List ${l}`,
  tasks: Array.from({ length: 100 }, (_, t) => ({
    title: `Task ${l}.${t}`,
    body: { content: 'Some notes that came with the task.', contentType: 'text' },
    checklistItems: [{ displayName: 'first step', isChecked: true }, { displayName: 'second step' }],
  })),
}));

const ctx = await startImportHost();
ctx.ms.setLists(lists);
const times = [];
for (let run = 0; run < RUNS; run++) {
  const start = performance.now();
  const answer = await previewWithSignIn(ctx.host, ctx.ms);
  times.push(performance.now() - start);
  if (!answer.ok) throw new Error(answer.error);
  const tasks = answer.value.reduce((sum, p) => sum + p.total, 0);
  if (tasks !== 5000) throw new Error(`${tasks} tasks previewed`);
}
await closeImportHost(ctx);
removeTestRoot();
times.sort((a, b) => a - b);
console.log(`MS preview_5000_fake ${times[Math.floor(RUNS / 2)].toFixed(1)}`);
