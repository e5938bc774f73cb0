// Redraw time of the page in the real window (WebKitGTK, driven through
// WebKitWebDriver) with 1,000 and 5,000 tasks. Run inside tests/e2e/with-display.
// Prints `MS redraw_<n>_webkit <ms>`: the redraw after one task changed, until
// the view is on screen; `..._complete_...` until every row is in the page;
// `..._fresh_...` the same when every row is drawn into an empty task area.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sleep, webdriverSession } from '../tests/e2e/harness.mjs';
import { installBench } from './redraw-state.mjs';

const home = mkdtempSync(join(tmpdir(), 'kelvory-bench-'));
const cleanups = [];
try {
  const page = await webdriverSession({ after: (fn) => cleanups.push(fn) }, home);
  for (let i = 0; i < 100; i += 1) {
    if (await page.execute("return typeof state !== 'undefined' && state !== null;")) break;
    await sleep(100);
  }
  await page.execute(installBench);
  for (const count of [1000, 5000]) {
    const { edit, fresh, rows } = await page.executeAsync(
      `redrawBench(${count}, 11).then(arguments[arguments.length - 1]);`);
    if (rows !== count) throw new Error(`expected ${count} rows, drew ${rows}`);
    console.log(`MS redraw_${count}_webkit ${edit.shown.toFixed(1)}`);
    console.log(`MS redraw_${count}_complete_webkit ${edit.complete.toFixed(1)}`);
    console.log(`MS redraw_${count}_fresh_webkit ${fresh.shown.toFixed(1)}`);
    console.log(`MS redraw_${count}_fresh_complete_webkit ${fresh.complete.toFixed(1)}`);
  }
} finally {
  for (const fn of cleanups.reverse()) await fn();
  rmSync(home, { recursive: true, force: true });
}
