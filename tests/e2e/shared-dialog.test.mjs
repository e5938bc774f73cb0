// The sharing area in the real window: Web Crypto seals and opens envelopes
// in the page as it is served from the executable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataHome, webdriverSession } from './harness.mjs';

const LIST = '0f8fad5b-d9cb-469f-a165-70867728950e';
const DEVICE = '16fd2706-8baf-433b-82eb-8c7fada847da';

test('Web Crypto in the window seals and opens an envelope; a changed one does not open', async (t) => {
  const { home } = dataHome(t);
  const page = await webdriverSession(t, home);
  const outcome = await page.executeAsync(`
    const done = arguments[arguments.length - 1];
    import('./cloud-crypto.js').then(async (m) => {
      const key = m.newListKey();
      const eventId = crypto.randomUUID();
      const event = { v: 1, listId: '${LIST}', id: eventId, actor: '${DEVICE}', n: 1, kind: 'list', target: '${LIST}', patch: { title: 'Ünïcode ✓' } };
      const envelope = await m.sealEvent(key, '${LIST}', eventId, event);
      const again = await m.sealEvent(key, '${LIST}', eventId, event);
      const back = await m.openEvent(key, '${LIST}', eventId, envelope);
      const flipped = envelope.slice(0, 40) + (envelope[40] === 'A' ? 'B' : 'A') + envelope.slice(41);
      let refused = null;
      try { await m.openEvent(key, '${LIST}', eventId, flipped); } catch (e) { refused = e.name; }
      let otherId = null;
      try { await m.openEvent(key, '${LIST}', crypto.randomUUID(), envelope); } catch (e) { otherId = e.name; }
      done({ key, envelope, different: envelope !== again, same: JSON.stringify(back) === JSON.stringify(event), refused, otherId, secure: isSecureContext });
    }, (e) => done({ error: String(e) }));
  `);
  assert.equal(outcome.error, undefined);
  assert.equal(outcome.secure, true);
  assert.match(outcome.key, /^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$/);
  assert.match(outcome.envelope, /^[A-Za-z0-9_-]+$/);
  assert.equal(outcome.different, true, 'a new IV for every seal');
  assert.equal(outcome.same, true);
  assert.equal(outcome.refused, 'OperationError');
  assert.equal(outcome.otherId, 'OperationError');
});
