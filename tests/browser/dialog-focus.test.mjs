// A dialog that opens puts the keyboard focus on its first field, not on its close button, so a
// user can type (or press Enter) at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const { open } = useBrowser();

const cases = [
  { opener: ['#newList'], dialog: 'listDialog', focus: 'listName' },
  { opener: ['#settings'], dialog: 'prefs', focus: 'export' },
  { opener: ['#aboutButton'], dialog: 'about', focus: 'supportRevolut' },
  { opener: ['#settings', '#msOpen'], dialog: 'msDialog', focus: 'msSignIn' },
  { opener: ['#sharedButton'], dialog: 'sharedDialog', focus: 'sharedJoinCode' },
];

test('each dialog opens with the focus on its first field', async () => {
  const app = await open();
  const { page } = app;
  for (const c of cases) {
    for (const selector of c.opener) await page.click(selector);
    await page.waitForFunction((id) => document.getElementById(id).open, c.dialog);
    // A dialog that loads first disables its fields meanwhile: a field keeps the
    // focus for a moment after that, so the focus counts only on an enabled field.
    await page.waitForFunction((id) => document.activeElement?.id === id && !document.activeElement.disabled,
      c.focus, { timeout: 2000 })
      .catch(() => { /* the assertion below says what has the focus */ });
    assert.equal(await page.evaluate(() => document.activeElement?.id || document.activeElement?.className),
      c.focus, c.dialog);
    await page.keyboard.press('Escape');
    await page.waitForFunction((id) => !document.getElementById(id).open, c.dialog);
  }
  await app.close();
});
