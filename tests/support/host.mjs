// The one client for kelvory-ipc-host, the real back end without a window.
//
//   import { Host, runHost } from '../support/host.mjs';
//
//   const host = await Host.start(dataDir, { config: { support_url: 'https://x.test' } });
//   const answer = await host.call('get_state');     // { id, ok: true, value } or { id, ok: false, error }
//   const state = await host.ok('get_state');        // the value; throws with the error when ok is false
//   const error = await host.refused('import_backup');  // the error; throws when ok is true
//   host.dialog('/tmp/backup.json');                 // the next file dialog answers this path (null: cancelled)
//   host.openerFails();                              // the next open_url fails
//   const open = await host.event('open');           // waits for {"event":"open",...}; event(name, n) the nth
//   const { code, signal } = await host.close();     // ends stdin, waits for the exit
//
// Host.start(dataDir, options) spawns the binary with `--data-dir dataDir`,
// one `--config NAME=VALUE` per entry of options.config and options.args
// after them, then waits for {"ready":true}. Host.spawn(...) is the same
// without the wait (host.ready() waits). Other options: stderr: 'inherit'
// shows the host's stderr instead of capturing it into host.stderr;
// timeoutMs bounds every wait (default 30 s); wrapper: a command line that
// runs the host (the host's own command line is appended to it); env: the
// host's environment instead of this process's.
//
// host.lines is every stdout line, parsed, in order; host.events the event
// lines among them. host.start(cmd, args) sends a call and returns its id,
// host.answer(id) waits for that call's answer; call() is both. A call
// without args sends no "args" member. host.send(object) writes any line,
// host.control(name, fields) a control line. A wait that cannot be met (the
// host exited, or the time ran out) throws with what stdout and stderr held.
//
// pagePolicy() is what the window serves the page under, as the host's
// `--page-policy` tells it: { appId, version, pageFiles, csp, answerOrigin,
// contentTypes, headers } (read once per process).
//
// runHost(args) runs the binary with `args` and no input to its end and
// answers { code, signal, stdout, stderr }. stopAll() closes every host still
// running (call it after a file's tests); close() kills a host that does not
// exit within timeoutMs.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

const sourceDir = process.env.KELVORY_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const buildDir = process.env.KELVORY_BUILD_DIR || path.join(sourceDir, 'build');
export const HOST_BINARY = process.env.KELVORY_IPC_HOST || path.join(buildDir, 'kelvory-ipc-host');

const DEFAULT_TIMEOUT_MS = 30000;
const running = new Set();

function binary() {
  if (!fs.existsSync(HOST_BINARY)) throw new Error(`${HOST_BINARY} is missing: build the kelvory-ipc-host target`);
  return HOST_BINARY;
}

function commandLine(dataDir, { config = {}, args = [] }) {
  const line = dataDir === undefined ? [] : ['--data-dir', dataDir];
  for (const [name, value] of Object.entries(config)) line.push('--config', `${name}=${value}`);
  return [...line, ...args];
}

export class Host {
  static spawn(dataDir, options = {}) {
    return new this(commandLine(dataDir, options), options);
  }

  static async start(dataDir, options = {}) {
    const host = this.spawn(dataDir, options);
    await host.ready();
    return host;
  }

  constructor(args, { stderr = 'capture', timeoutMs = DEFAULT_TIMEOUT_MS, wrapper = [], env } = {}) {
    const [program, ...line] = [...wrapper, binary(), ...args];
    this.child = spawn(program, line, { stdio: ['pipe', 'pipe', stderr === 'inherit' ? 'inherit' : 'pipe'], env });
    this.timeoutMs = timeoutMs;
    this.lines = [];
    this.events = [];
    this.answers = new Map();  // id -> the first answer line with that id
    this.stderr = '';
    this.nextId = 1;
    this.waiters = new Set();
    this.exit = null;
    this.child.stderr?.setEncoding('utf8').on('data', (chunk) => { this.stderr += chunk; });
    // Writes after the host has gone fail with EPIPE; the waits report the exit instead.
    this.child.stdin.on('error', () => {});
    createInterface({ input: this.child.stdout }).on('line', (text) => {
      // Every stdout line is one whole JSON value: one that is not fails the test here.
      let line;
      try {
        line = JSON.parse(text);
      } catch (error) {
        throw new Error(`kelvory-ipc-host wrote a line that is not JSON: ${JSON.stringify(text)} (${error.message})`);
      }
      this.lines.push(line);
      if (line && typeof line === 'object') {
        if ('event' in line) this.events.push(line);
        if ('ok' in line && !this.answers.has(line.id)) {
          this.answers.set(line.id, line);
          this.answerText(line.id, text);
        }
      }
      this.wake();
    });
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        this.exit = { code, signal };
        running.delete(this);
        this.wake();
        resolve(this.exit);
      });
    });
    running.add(this);
  }

  // Sees the text of each answer line as it came; a subclass that passes
  // answers on as text keeps it (see Backend in tests/browser/harness.mjs).
  answerText() {}

  wake() {
    for (const waiter of this.waiters) waiter();
  }

  // The first stdout line `match` accepts, waiting for it.
  line(match, what = 'a line') { return this.until(() => this.lines.find(match), what); }

  // What `find` answers once it answers something, waiting for it.
  until(find, what) {
    return new Promise((resolve, reject) => {
      const done = (settle) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        settle();
        return true;
      };
      const check = () => {
        const found = find();
        if (found !== undefined) return done(() => resolve(found));
        if (this.exit) return done(() => reject(this.failure(`no ${what}: the host exited (${JSON.stringify(this.exit)})`)));
        return false;
      };
      const timer = setTimeout(() => done(() => reject(this.failure(`no ${what} within ${this.timeoutMs} ms`))), this.timeoutMs);
      if (!check()) this.waiters.add(check);
    });
  }

  failure(message) {
    return new Error(`${message}; stdout: ${JSON.stringify(this.lines)} stderr: ${this.stderr}`);
  }

  ready() { return this.line((l) => l.ready === true, 'ready line'); }

  send(object) { this.child.stdin.write(`${JSON.stringify(object)}\n`); }

  start(cmd, args) {
    const id = this.nextId++;
    this.send(args === undefined ? { id, cmd } : { id, cmd, args });
    return id;
  }

  answer(id) { return this.until(() => this.answers.get(id), `answer ${id}`); }

  call(cmd, args) { return this.answer(this.start(cmd, args)); }

  async ok(cmd, args) {
    const answer = await this.call(cmd, args);
    if (answer.ok !== true) throw new Error(`${cmd} failed: ${answer.error}`);
    return answer.value;
  }

  async refused(cmd, args) {
    const answer = await this.call(cmd, args);
    if (answer.ok !== false) throw new Error(`${cmd} answered ${JSON.stringify(answer.value)}`);
    return answer.error;
  }

  control(name, fields = {}) { this.send({ control: name, ...fields }); }

  dialog(answer) { this.control('dialog', { answer }); }

  openerFails() { this.control('opener-fails'); }

  // The nth event line named `name` (the first by default), waiting for it.
  event(name, nth = 1) {
    return this.until(() => this.events.filter((e) => e.event === name)[nth - 1], `event ${name} #${nth}`);
  }

  async close() {
    if (this.exit) return this.exit;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), this.timeoutMs);
    const exit = await this.exited;
    clearTimeout(timer);
    return exit;
  }

  kill() {
    if (!this.exit) this.child.kill('SIGKILL');
    return this.exited;
  }
}

export async function stopAll() {
  await Promise.all([...running].map((host) => host.close()));
}

let policy;
export function pagePolicy() {
  policy ??= JSON.parse(execFileSync(binary(), ['--page-policy'], { encoding: 'utf8' }));
  return policy;
}

export function runHost(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary(), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (c) => { stdout += c; });
    child.stderr.setEncoding('utf8').on('data', (c) => { stderr += c; });
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}
