// Helpers for the real-process tests: start build/kelvory in a fresh data
// folder, find its X windows, and drive it through WebKitWebDriver.
// Every test runs inside tests/e2e/with-display (Xvfb + its own D-Bus).
import { spawn, execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { pagePolicy } from '../support/host.mjs';

const run = promisify(execFile);
const buildDir = process.env.KELVORY_BUILD_DIR ?? join(process.cwd(), 'build');
export const kelvory = join(buildDir, 'kelvory');
// Screenshots go under the build folder (never into the checkout).
export const artifacts = process.env.KELVORY_ARTIFACTS_DIR ?? join(buildDir, 'test-artifacts');
export const { appId } = pagePolicy();

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fresh XDG_DATA_HOME; the program folder is <home>/<app id>.
// Its removal first stops every program launched over it and every WebDriver
// session on it, and waits for their helper processes too, so no web or network
// process is still writing into the folder while it goes (nor left running after
// a failed test).
// The homes live in the build folder, not in the shared temporary folder: paths
// in them are typed into file dialogs, whose completion crawls through a
// temporary folder crowded with other runs' folders and loses keys meanwhile.
const homesRoot = join(buildDir, 'test-homes');
export function dataHome(t) {
  mkdirSync(homesRoot, { recursive: true });
  const home = mkdtempSync(join(homesRoot, 'e2e-'));
  t.after(async () => {
    await Promise.all((stoppersOver.get(home) ?? []).map((halt) => halt()));
    stoppersOver.delete(home);
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  });
  return { home, folder: join(home, appId) };
}

const stoppersOver = new Map();  // data home -> what stops each program started over it
function stopsWith(home, halt) {
  if (!stoppersOver.has(home)) stoppersOver.set(home, []);
  stoppersOver.get(home).push(halt);
}

// Starts the program; `done` settles with {code, signal, stdout, stderr}.
export function launch(home, args = [], extraEnv = {}) {
  const child = spawn(kelvory, args, {
    env: { ...process.env, XDG_DATA_HOME: home, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const done = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  const app = { child, done, stderr: () => stderr };
  stopsWith(home, () => stop(app));
  return app;
}

// Ends the program and waits for it and for its helper processes (WebKit's web
// and network processes) to be gone.
export async function stop(app) {
  const helpers = descendantsOf(app.child.pid);
  if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill('SIGTERM');
  const result = await app.done;
  await helpersGone(helpers);
  return result;
}

function helpersGone(pids) {
  return until(async () => pids.filter(running), (left) => left.length === 0, 'the helper processes to end');
}

// Resolves `value` or rejects after `ms` with `what` in the message.
export function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function xdotool(...args) {
  try {
    const { stdout } = await run('xdotool', args);
    return stdout.trim();
  } catch (error) {
    return null;  // xdotool exits 1 when a search finds nothing
  }
}

// The visible windows whose title is exactly `title`.
export async function windowsNamed(title) {
  const out = await xdotool('search', '--onlyvisible', '--name', `^${title}$`);
  return out ? out.split('\n').filter(Boolean) : [];
}

export async function waitForWindow(title, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const found = await windowsNamed(title);
    if (found.length) return found[0];
    await sleep(100);
  }
  throw new Error(`no window named ${title}`);
}

export async function geometry(win) {
  const out = await xdotool('getwindowgeometry', '--shell', win);
  return Object.fromEntries(out.split('\n').map((line) => line.split('=')));
}

export const focusedWindow = () => xdotool('getwindowfocus');

// Gives window `win` the keyboard focus and waits until it holds it (there is no window manager to
// give it), then sends `keys` to it.
export async function keysTo(win, ...keys) {
  await run('xdotool', ['windowfocus', '--sync', win]);
  await until(focusedWindow, (focused) => focused === win, `the focus on window ${win}`);
  if (keys.length) await run('xdotool', ['key', '--delay', '40', ...keys]);
}

// A press and release of the left mouse button at (x, y) in window `win`'s coordinates, after
// giving it the keyboard focus, as a person's click would.
export async function clickAt(win, x, y) {
  await keysTo(win);
  await run('xdotool', ['mousemove', '--window', win, '--sync', String(Math.round(x)), String(Math.round(y)), 'click', '1']);
}

// Types `path` into the open or save dialog `dialog`, accepts it and waits until it has closed.
// Ctrl+L opens the location field first: a typed "/" would open it too, but the key after the "/"
// can be lost while the field comes up. The field completes what is typed in the background; a
// Return that lands while its completion list is up picks the completion instead of accepting, so
// Return is pressed again while the dialog is still there.
export async function chooseInDialog(dialog, path) {
  await keysTo(dialog, 'ctrl+l', 'ctrl+a');
  await run('xdotool', ['type', '--delay', '20', path]);
  const open = async () => ((await xdotool('search', '--onlyvisible', '--name', '.')) ?? '').split('\n').includes(dialog);
  for (let tries = 0; ; tries += 1) {
    await run('xdotool', ['key', 'Return']);
    try {
      await until(open, (still) => !still, 'the dialog to close', 2000);
      return;
    } catch (error) {
      if (tries === 2) {
        await screenshot('dialog-still-open');
        throw error;
      }
      await keysTo(dialog);
    }
  }
}

// Asks window `win` to close as a window manager's close button does.
export const closeWindow = (win) => run(join(buildDir, 'kelvory-test-close-window'), [win]);

// Drags `type`, `data` (pairs; the types the drag offers, each with its bytes) from outside the
// program onto the middle of window `win` and drops it there. Answers what the window did:
// { accepted, action, requested: the types whose data it read, finished, dropped }.
export async function dropOn(win, ...offer) {
  const { WIDTH, HEIGHT } = await geometry(win);
  const { stdout } = await run(join(buildDir, 'kelvory-test-drop'),
    [win, String(Math.floor(WIDTH / 2)), String(Math.floor(HEIGHT / 2)), ...offer]);
  return JSON.parse(stdout);
}

// The window `win` is transient for (its owner), as a decimal id like xdotool's; null for none.
export async function ownerOf(win) {
  const { stdout } = await run('xprop', ['-id', win, 'WM_TRANSIENT_FOR']);
  const id = stdout.match(/window id # (0x[0-9a-f]+)/);
  return id ? String(Number.parseInt(id[1], 16)) : null;
}

// Waits for a visible window titled `title` other than those in `known`.
export const newWindowNamed = (title, known) => until(
  () => windowsNamed(title), (found) => found.some((w) => !known.includes(w)), `a new window named ${title}`,
).then((found) => found.find((w) => !known.includes(w)));
export const pressReturn = (win) => xdotool('windowfocus', '--sync', win, 'key', 'Return');

// The whole screen as artifacts/<name>.png; answers the file's path.
export async function screenshot(name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  await run('import', ['-window', 'root', file]);
  return file;
}

// Resolves once the page has drawn a frame after everything it was asked to change so far.
export const painted = (page) => page.executeAsync(
  'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');

// Polls `probe` (async, answers a value) until `ok(value)`; fails after `ms` with the last value seen.
export async function until(probe, ok, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (ok(last)) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: last seen ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

// The ids of the running (not zombie) child processes of `pid`.
function childrenOf(pid) {
  const found = [];
  let tasks = [];
  try { tasks = readdirSync(`/proc/${pid}/task`); } catch { return found; }
  for (const task of tasks) {
    try {
      found.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    } catch { /* the task ended */ }
  }
  return found;
}

function descendantsOf(pid) {
  const found = [];
  for (let next = childrenOf(pid); next.length;) {
    found.push(...next);
    next = next.flatMap(childrenOf);
  }
  return found;
}

export function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// One WebKitWebDriver session on the real program (started with
// --automation in the data folder `home`). Closes itself after the test.
export async function webdriverSession(t, home, extraEnv = {}) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, XDG_DATA_HOME: home, ...extraEnv },
    stdio: ['ignore', 'ignore', process.env.KELVORY_E2E_DEBUG ? 'inherit' : 'ignore'],
  });
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  let started = false;
  for (let i = 0; i < 100 && !started; ++i) {
    try {
      await request('GET', '/status');
      started = true;
    } catch {
      await sleep(100);
    }
  }
  if (!started) throw new Error('WebKitWebDriver did not start');
  const session = await request('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: kelvory, args: ['--automation'] },
      },
    },
  });
  const id = session.sessionId;
  const app = childrenOf(driver.pid).find((pid) => running(pid));
  if (!app) throw new Error('WebKitWebDriver has no program running for the session');
  const driverGone = new Promise((resolve) => driver.on('exit', resolve));
  const ended = { value: false };
  // Ends the session and waits until the program has exited, so that a next launch finds no
  // first instance still closing.
  const end = async () => {
    if (ended.value) return;
    ended.value = true;
    const helpers = descendantsOf(app);
    try {
      await within(10000, request('DELETE', `/session/${id}`), 'the session to end');
    } catch { /* the app may be gone already, and the driver then may not answer */ }
    await until(async () => running(app), (alive) => !alive, 'the program to exit');
    await helpersGone(helpers);
    driver.kill('SIGTERM');
    await driverGone;
  };
  stopsWith(home, end);
  t.after(end);
  return {
    end,
    pid: app,
    url: () => request('GET', `/session/${id}/url`),
    timeouts: (values) => request('POST', `/session/${id}/timeouts`, values),
    navigate: (url) => request('POST', `/session/${id}/url`, { url }),
    // `body` is a function body; `args` its arguments.
    execute: (body, args = []) => request('POST', `/session/${id}/execute/sync`, { script: body, args }),
    // The body ends by calling arguments[arguments.length - 1](value).
    executeAsync: (body, args = []) => request('POST', `/session/${id}/execute/async`, { script: body, args }),
  };
}
