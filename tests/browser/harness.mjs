// Test harness for the page in a real browser against the real back end.
//
// The page files are served from a local HTTP server under one origin with
// the shell's content-security policy, content types and headers, as the test
// host reports them. Each test gets its own kelvory-ipc-host in
// a temporary data folder; the page's global invoke object is injected before
// its scripts run and routes every call to that process, so the page talks to
// the real store exactly as it does in the window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { Host, pagePolicy, stopAll } from '../support/host.mjs';

const sourceDir = process.env.KELVORY_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
export const uiDir = path.join(sourceDir, 'ui');

// The shell's policy (without the digests of the scripts the window injects).
export const CSP = pagePolicy().csp;

export function findChromium() {
  const candidates = [process.env.CHROMIUM, '/usr/bin/chromium'];
  for (const dir of (process.env.PATH || '').split(':')) {
    candidates.push(path.join(dir, 'chromium'), path.join(dir, 'chromium-browser'));
  }
  const found = candidates.find((p) => p && fs.existsSync(p));
  if (!found) throw new Error('chromium not found on PATH');
  return found;
}

export function launchBrowser() {
  return chromium.launch({ executablePath: findChromium(), headless: true });
}

export function tempDir(prefix = 'kelvory-page-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// ---- The back end ------------------------------------------------------------

// A test host that also stands between it and the page: it records every call
// the page made and can hold or refuse them.
export class Backend extends Host {
  constructor(args, options) {
    super(args, options);
    this.calls = []; // every call the page made, in arrival order
    this.holds = new Map();
    this.refusals = {}; // cmd -> message: the page's next calls of cmd fail with it, unsent
  }

  // The next call of `cmd` from the page waits until the returned function is called.
  hold(cmd) {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    this.holds.set(cmd, gate);
    return release;
  }

  async fromPage(cmd, args) {
    // arrived / settled are steps of one counter, so their order across calls can be compared.
    this.step = (this.step || 0) + 1;
    const entry = { cmd, args, arrived: this.step, settled: null };
    this.calls.push(entry);
    const gate = this.holds.get(cmd);
    if (gate) {
      this.holds.delete(cmd);
      await gate;
    }
    const refusal = this.refusals && this.refusals[cmd];
    const answer = refusal ? { ok: false, error: refusal } : await this.call(cmd, args);
    this.step += 1;
    entry.settled = this.step;
    entry.answer = answer;
    return answer;
  }

  // Calls of `cmd` only, for assertions on what the page sent.
  sent(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

// ---- The page's files ---------------------------------------------------------

export async function startServer() {
  const server = http.createServer((req, res) => {
    const { pageFiles, contentTypes, headers } = pagePolicy();
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(uiDir, name);
    if (!pageFiles.includes(name)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      ...headers,
      'Content-Type': contentTypes[path.extname(file)] || 'application/octet-stream',
      ...(path.extname(file) === '.html' ? { 'Content-Security-Policy': CSP } : {}),
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.origin = `http://127.0.0.1:${server.address().port}`;
  return server;
}

// ---- One page against one back end ----------------------------------------------

function injectShell({ rejectWith }) {
  // Calls in flight, so a test can wait until the page has nothing pending.
  window.__kelvoryInFlight = 0;
  window.__KELVORY__ = Object.freeze({
    core: Object.freeze({
      invoke(cmd, args) {
        window.__kelvoryInFlight += 1;
        return window.__kelvoryInvoke(cmd, args === undefined ? {} : args).then((text) => {
          const answer = JSON.parse(text);
          window.__kelvoryInFlight -= 1;
          if (answer.ok) return answer.value;
          // The real shell rejects with an Error carrying the text; some shells pass the text bare.
          throw rejectWith === 'string' ? answer.error : new Error(answer.error);
        });
      },
    }),
  });
}

// Opens the page in a fresh browser context. Returns { page, backend, dataDir,
// confirms, answerConfirms(...), errors, close() }.
export async function openApp(browser, server, options = {}) {
  const {
    width = 1200, height = 760, dataDir = tempDir(), rejectWith = 'error', load = true, backend: given,
    inject = true,
  } = options;
  const backend = given || await Backend.start(dataDir);
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const app = {
    page, context, backend, dataDir, confirms: [], answers: [], errors: [], cspViolations: [],
    // Queues answers for the next native confirm and prompt boxes: true accepts,
    // a text accepts a prompt with that text, false and unqueued ones decline.
    answerConfirms(...answers) { this.answers.push(...answers); },
    async close() {
      await context.close();
      if (!given) await backend.close();
    },
  };
  page.on('pageerror', (error) => app.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content.Security.Policy/i.test(message.text())) app.cspViolations.push(message.text());
  });
  page.on('dialog', async (dialog) => {
    app.confirms.push(dialog.message());
    const answer = app.answers.length ? app.answers.shift() : false;
    if (typeof answer === 'string') await dialog.accept(answer);
    else if (answer) await dialog.accept();
    else await dialog.dismiss();
  });
  // The answer crosses as JSON text that the page parses once, as in the window's bridge: the
  // binding's own conversion of a large answer object costs many times more.
  await page.exposeBinding('__kelvoryInvoke', async (_source, cmd, args) => JSON.stringify(await backend.fromPage(cmd, args)));
  if (inject) await page.addInitScript(injectShell, { rejectWith });
  if (load) {
    await page.goto(`${server.origin}/index.html`);
    if (inject) await page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
  }
  return app;
}

// Test-side helpers that write through the back end directly (not through the page).
export async function seed(backend, kind, patch, id = null) {
  const answer = await backend.call('edit_item', { kind, id, patch });
  if (!answer.ok) throw new Error(answer.error);
  return answer.value;
}

// Waits until the page has no call in flight. The poll runs as a task of its
// own, so every reaction to the last answer (the redraw included) has run.
export async function settled(app) {
  await app.page.waitForFunction(() => window.__kelvoryInFlight === 0);
}

// Right-clicks `selector` after scrolling it into view and letting the scroll's
// event pass (it comes a frame late and would close the menu just opened).
export async function rightClick(page, selector) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.click(selector, { button: 'right' });
}

export const rowTitles = (page) => page.$$eval('#tasks article.task .tasktitle', (n) => n.map((x) => x.textContent));
export const text = (page, selector) => page.$eval(selector, (n) => n.textContent);

// The local calendar date as the page computes it (same machine, same zone).
export function localDate(offsetDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// Clicks the sidebar button of a view or list by its visible name.
export async function selectView(page, name) {
  await page.locator('#views button, #lists button').filter({ has: page.locator(`span:text-is(${JSON.stringify(name)})`) }).click();
}

// { name: count } of every sidebar button.
export function sidebarCounts(page) {
  return page.$$eval('#views button, #lists button', (buttons) => Object.fromEntries(
    buttons.map((b) => [b.children[1].textContent, b.querySelector('.count').textContent])));
}

export const rowIds = (page) => page.$$eval('#tasks article.task', (n) => n.map((x) => x.dataset.id));

// The browser and page server of one test file, started before its first test
// and stopped after its last. open(options) is openApp on them;
// openSeeded(items, options) starts a back end on a fresh folder, writes
// `items` ([kind, id, patch]) through it and opens the page, and its close()
// also checks that no script failed and that the policy refused nothing.
export function useBrowser() {
  const shared = {};
  before(async () => {
    shared.browser = await launchBrowser();
    shared.server = await startServer();
  });
  after(async () => {
    await stopAll();
    await shared.browser.close();
    shared.server.close();
  });
  const open = (options = {}) => openApp(shared.browser, shared.server, options);
  async function openSeeded(items, options = {}) {
    const dataDir = options.dataDir || tempDir();
    const backend = await Backend.start(dataDir);
    for (const [kind, id, patch] of items) await seed(backend, kind, patch, id);
    const app = await open({ ...options, backend, dataDir });
    const close = app.close.bind(app);
    app.close = async () => {
      assert.deepEqual(app.errors, [], 'no script errors');
      assert.deepEqual(app.cspViolations, [], 'nothing refused by the policy');
      await close();
      await backend.close();
    };
    return app;
  }
  return { open, openSeeded, origin: () => shared.server.origin };
}
