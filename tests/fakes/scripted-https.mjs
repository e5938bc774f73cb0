// A scripted HTTPS server for client tests: it records every request that
// arrives (method, path, raw headers in the order sent, body bytes) and
// answers each one from a script: a status, headers, a body sent whole or in
// chunks, a declared length that may lie, a stall, or a close in the middle.
//
//   const fake = await startScriptedServer(root, octet);
//   fake.answer({ status: 200, json: { b: 1, a: 2 } });   // the next request's answer
//   ... the client sends ...
//   fake.requests[0]  -> { method, path, headers: [[name, value], ...], body: Buffer }
//
// Answers are used in the order queued; without one queued the default
// answer is used (200, {"ok":true}). A script:
//   status          the status code (default 200)
//   headers         extra answer headers, { name: value }
//   json / body     the body: a value sent as JSON, or a string / Buffer
//   size, fill      the body: `size` bytes of the character `fill` (default "a")
//   length          Content-Length to declare: a number, or null for none
//                   (chunked); default the body's real length
//   chunkSize       send the body in writes of this many bytes
//   stallMs         wait this long after the headers before the body
//   closeAfter      end the connection after this many body bytes
// A script in the path: a request for /script/<base64url of the script's
// JSON> is answered by that script (programs that cannot queue, the C++
// tests, use it). A request for /echo answers what arrived, as JSON.
import { startHttpsServer } from '../support/tls.mjs';

function bodyOf(script) {
  if (script.size !== undefined) return Buffer.alloc(script.size, script.fill ?? 'a');
  if (script.json !== undefined) return Buffer.from(JSON.stringify(script.json));
  if (script.body === undefined) return Buffer.alloc(0);
  return Buffer.isBuffer(script.body) ? script.body : Buffer.from(script.body);
}

function rawHeaders(req) {
  const pairs = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return pairs;
}

async function play(script, req, res) {
  const body = bodyOf(script);
  const headers = { ...(script.headers ?? {}) };
  if (script.length === undefined) headers['Content-Length'] = String(body.length);
  else if (script.length !== null) headers['Content-Length'] = String(script.length);
  res.writeHead(script.status ?? 200, headers);
  res.flushHeaders();
  // Unref'd: a stall still pending when a test ends does not hold the process.
  if (script.stallMs) await new Promise((resolve) => setTimeout(resolve, script.stallMs).unref());
  if (res.destroyed) return;
  let sent = 0;
  const limit = script.closeAfter ?? body.length;
  const step = script.chunkSize ?? (body.length || 1);
  while (sent < Math.min(limit, body.length)) {
    const end = Math.min(sent + step, limit, body.length);
    const ok = res.write(body.subarray(sent, end));
    sent = end;
    if (!ok) await new Promise((resolve) => res.once('drain', resolve));
    if (script.chunkSize) await new Promise((resolve) => setImmediate(resolve));
    if (res.destroyed) return;
  }
  if (script.closeAfter !== undefined) {
    // Let the bytes go out, then cut the connection without ending the body.
    await new Promise((resolve) => setTimeout(resolve, 50));
    req.socket.destroy();
    return;
  }
  res.end();
}

export async function startScriptedServer(root, octet) {
  const queued = [];
  const requests = [];
  const fake = await startHttpsServer(root, octet, (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const record = {
        method: req.method,
        path: req.url,
        httpVersion: req.httpVersion,
        headers: rawHeaders(req),
        body: Buffer.concat(chunks),
      };
      requests.push(record);
      let script;
      if (req.url === '/echo') {
        script = { json: { method: record.method, path: record.path, httpVersion: record.httpVersion,
          headers: record.headers, body: record.body.toString('latin1') } };
      } else if (req.url.startsWith('/script/')) {
        script = JSON.parse(Buffer.from(req.url.slice('/script/'.length), 'base64url').toString('utf8'));
      } else {
        script = queued.length ? queued.shift() : { json: { ok: true } };
      }
      play(script, req, res).catch(() => req.socket.destroy());
    });
  });
  return {
    ...fake,
    requests,
    answer(script) { queued.push(script); },
  };
}
