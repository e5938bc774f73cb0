// What a user waits for at 10,000 tasks (about 57,000 operations, 14 MB) in
// the real window (WebKitGTK, driven through WebKitWebDriver). Run inside
// tests/e2e/with-display. Prints `MS <kind>_all_10k_webkit` for a tick, an
// add, a search keystroke and the switch to "All tasks" (medians of 7), and
// `MS get_state_10k_bridge`, the bridge's round trip of one get_state.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appId, sleep, webdriverSession } from '../tests/e2e/harness.mjs';
import { installInteractionBench, KINDS, printInteraction } from './interactions.mjs';
import { writeStore } from '../tests/support/large-store.mjs';

const RUNS = 7;
const home = mkdtempSync(join(tmpdir(), 'kelvory-bench-'));
const cleanups = [];
try {
  writeStore(join(home, appId), 10000);
  const page = await webdriverSession({ after: (fn) => cleanups.push(fn) }, home);
  let loaded = false;
  for (let i = 0; i < 300 && !loaded; i += 1) {
    loaded = await page.execute("return typeof state !== 'undefined' && state !== null && state.tasks.length > 0;");
    if (!loaded) await sleep(100);
  }
  if (!loaded) throw new Error('the page never showed the store');
  await page.execute(installInteractionBench);
  const bridge = await page.executeAsync(`bridgeBench(${RUNS}).then(arguments[arguments.length - 1]);`);
  console.log(`MS get_state_10k_bridge ${bridge.median.toFixed(1)}`);
  for (const kind of KINDS) {
    const result = await page.executeAsync(`interactionBench('${kind}', ${RUNS}).then(arguments[arguments.length - 1],
      (e) => arguments[arguments.length - 1]({ error: String(e) }));`);
    if (result.error) throw new Error(`${kind}: ${result.error}`);
    printInteraction(kind, 'webkit', result);
  }
} finally {
  for (const fn of cleanups.reverse()) await fn();
  rmSync(home, { recursive: true, force: true });
}
