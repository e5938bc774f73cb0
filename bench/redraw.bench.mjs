// Redraw time of the page in Debian's chromium with 1,000 and 5,000 tasks.
// Prints `MS redraw_<n>_chromium <ms>`: the redraw after one task changed, until
// the view is on screen; `..._complete_...` until every row is in the page;
// `..._fresh_...` the same when every row is drawn into an empty task area.
import { launchBrowser, openApp, startServer } from '../tests/browser/harness.mjs';
import { installBench } from './redraw-state.mjs';

const browser = await launchBrowser();
const server = await startServer();
try {
  const app = await openApp(browser, server, { width: 1200, height: 760 });
  await app.page.evaluate(installBench);
  for (const count of [1000, 5000]) {
    const { edit, fresh, rows } = await app.page.evaluate(`redrawBench(${count}, 11)`);
    if (rows !== count) throw new Error(`expected ${count} rows, drew ${rows}`);
    console.log(`MS redraw_${count}_chromium ${edit.shown.toFixed(1)}`);
    console.log(`MS redraw_${count}_complete_chromium ${edit.complete.toFixed(1)}`);
    console.log(`MS redraw_${count}_fresh_chromium ${fresh.shown.toFixed(1)}`);
    console.log(`MS redraw_${count}_fresh_complete_chromium ${fresh.complete.toFixed(1)}`);
  }
  await app.close();
} finally {
  await browser.close();
  server.close();
}
