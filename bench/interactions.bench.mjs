// The same four interactions at 10,000 tasks as interactions-webkit.bench.mjs,
// in Debian's chromium against the test host. Prints `MS <kind>_all_10k_chromium`
// and `MS search_10k_chromium` (medians of 7).
import { join } from 'node:path';
import { launchBrowser, openApp, startServer, tempDir } from '../tests/browser/harness.mjs';
import { installInteractionBench, KINDS, printInteraction } from './interactions.mjs';
import { writeStore } from '../tests/support/large-store.mjs';

const RUNS = 7;
const browser = await launchBrowser();
const server = await startServer();
try {
  const dataDir = tempDir('kelvory-bench-');
  writeStore(dataDir, 10000);
  const app = await openApp(browser, server, { width: 1200, height: 760, dataDir });
  await app.page.waitForFunction(() => state !== null && state.tasks.length > 0);
  await app.page.evaluate(installInteractionBench);
  for (const kind of KINDS) {
    const result = await app.page.evaluate(`interactionBench('${kind}', ${RUNS})`);
    printInteraction(kind, 'chromium', result);
  }
  await app.close();
} finally {
  await browser.close();
  server.close();
}
