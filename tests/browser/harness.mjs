// Test harness for the page in a real browser against the real back end.
//
// The page files are served from a local HTTP server under one origin with
// the shell's content-security policy, content types and headers, as the test
// host reports them. Each test gets its own kelvory-ipc-host in
// a temporary data folder; the page's global invoke object is injected before
// its scripts run and routes every call to that process, so the page talks to
// the real store exactly as it does in the window. As in the window, the
// answer's JSON text comes from an origin of the calls' own and is parsed
// once: the page posts each call to a second server here, which the policy
// admits in connect-src where the window's admits the window's answer origin,
// and gets the answer line's text back. Handing megabytes through the
// browser's automation channel instead costs about ten times as much.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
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

// The policy as the harness serves it: the window's answer origin replaced by
// the harness's own.
function servedPolicy(answerOrigin) {
  const { answerOrigin: windowOrigin } = pagePolicy();
  if (!CSP.includes(windowOrigin)) throw new Error(`the policy ${CSP} does not admit ${windowOrigin}`);
  return CSP.split(windowOrigin).join(answerOrigin);
}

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
    this.texts = new Map(); // id -> the answer line's text, until the page's call takes it
    this.textOf = new WeakMap(); // answer -> its line's text, for passing it on without writing it again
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

  // Only the newest few are kept: calls that do not come from the page (seed()) never take theirs.
  answerText(id, text) {
    if (!this.texts) return;
    this.texts.set(id, text);
    if (this.texts.size > 16) this.texts.delete(this.texts.keys().next().value);
  }

  // The page's call, made; answers the answer line ({ id, ok, value } or { id, ok, error }).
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
    // The line's own text, when the answer is the host's line (a test may stand in for call()).
    if (answer.id !== undefined && this.answers.get(answer.id) === answer && this.texts.has(answer.id)) {
      this.textOf.set(answer, this.texts.get(answer.id));
      this.texts.delete(answer.id);
    }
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

// ---- The page's files and the answers ------------------------------------------

// Where the page's calls go: a POST to <origin>/call/<key> with {cmd, args}
// as its text is answered with the text of the answer line of the back end
// registered under that key. The body is plain text, so that the browser
// sends the call as it is, with no preflight of its own first.
function callServer(pageOrigin) {
  const backends = new Map();
  const server = http.createServer(async (req, res) => {
    const cors = { 'Access-Control-Allow-Origin': pageOrigin, 'Cache-Control': 'no-store' };
    const refuse = (status, text) => {
      res.writeHead(status, { ...cors, 'Content-Type': 'text/plain' });
      res.end(text);
    };
    const key = new URL(req.url, 'http://x').pathname.replace(/^\/call\//, '');
    const backend = backends.get(key);
    if (req.method !== 'POST' || !backend) return refuse(404, 'not found');
    let body = '';
    req.setEncoding('utf8');
    for await (const chunk of req) body += chunk;
    let call;
    try {
      call = JSON.parse(body);
    } catch {
      return refuse(400, 'not a call');
    }
    const answer = await backend.fromPage(call.cmd, call.args);
    // A test may hand the page an answer of its own making.
    const text = backend.textOf.get(answer) ?? JSON.stringify(answer);
    if (res.destroyed) return undefined;  // the page went meanwhile
    res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
    return res.end(text);
  });
  // Routes calls to `backend`; answers the address the page posts them to.
  server.register = (backend) => {
    const key = randomUUID();
    backends.set(key, backend);
    return { address: `${server.origin}/call/${key}`, unregister: () => backends.delete(key) };
  };
  return server;
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.origin = `http://127.0.0.1:${server.address().port}`;
}

// The page's server; server.calls is the call server beside it, and
// server.close() closes both.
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
      ...(path.extname(file) === '.html' ? { 'Content-Security-Policy': server.policy } : {}),
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  await listen(server);
  server.calls = callServer(server.origin);
  await listen(server.calls);
  server.policy = servedPolicy(server.calls.origin);
  const closePages = server.close.bind(server);
  server.close = (done) => {
    server.calls.close();
    return closePages(done);
  };
  return server;
}

// ---- One page against one back end ----------------------------------------------

function injectShell({ rejectWith, address }) {
  // Calls in flight, so a test can wait until the page has nothing pending.
  window.__kelvoryInFlight = 0;
  // Taken before any page script runs, as the window's bridge does.
  const post = window.fetch.bind(window);
  const { stringify } = JSON;
  window.__KELVORY__ = Object.freeze({
    core: Object.freeze({
      invoke(cmd, args) {
        window.__kelvoryInFlight += 1;
        const call = stringify({ cmd, args: args === undefined ? {} : args });
        return post(address, { method: 'POST', body: call, cache: 'no-store' }).then((response) => {
          if (!response.ok) throw new Error('The answer of the call was lost.');
          return response.text();
        }).then((text) => {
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
  const route = server.calls.register(backend);
  context.on('close', route.unregister);
  if (inject) await page.addInitScript(injectShell, { rejectWith, address: route.address });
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
