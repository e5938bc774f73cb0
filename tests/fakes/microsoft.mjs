// A fake Microsoft identity platform and Microsoft Graph (To Do), one HTTPS
// server on port 443 of a free loopback address, for the import's tests.
// Its answers have the real services' shapes: token answers as the identity
// platform writes them, Graph collections under "value" with
// "@odata.context" and "@odata.nextLink", lists and tasks with their
// "@odata.etag", "isOwner", "wellknownListName", "categories", "body" and
// "dueDateTime" objects, and base64-like ids holding "=", "+" and "/".
//
//   import { makeTestRoot } from '../support/tls.mjs';
//   import { startMicrosoftFake } from '../fakes/microsoft.mjs';
//   const root = makeTestRoot();
//   const ms = await startMicrosoftFake(root, 10);  // 127.10.x.y:443
//   await Host.start(dir, { config: ms.config });   // ms_client_id, ms_authorize_url, ms_token_url, graph_base, tls_roots
//
// The user's data. Members given win over the filled-in defaults; "$omit"
// drops members; ids are made when missing. A task's "checklistItems" and a
// list's "tasks" are its children:
//   ms.setLists([{ displayName: 'Groceries', tasks: [
//     { title: 'Milk', importance: 'high', dueDateTime: { dateTime: '2024-05-17T00:00:00.0000000', timeZone: 'UTC' },
//       checklistItems: [{ displayName: '2 l', isChecked: true }] },
//     { title: 'Eggs', $omit: ['body'] } ] }]);
//   ms.lists        // the lists as served (ids filled in), children included
//   ms.pageSize = { lists: 100, tasks: 100, checklistItems: 100 };  // items per page
//
// Sign-in, with the test playing the browser:
//   const open = await host.event('open');               // the listener's authorization address
//   const callback = ms.authorize(open.url);             // checks the nine parameters like the real endpoint,
//                                                        // issues a code, answers the redirect address with
//                                                        // ?code=...&state=... (what its 302 Location holds)
//   ms.authorize(open.url, { error: 'access_denied' })   // a declined sign-in: ?error=...&error_description=...&state=...
//   await fetch(callback)                                // the listener's page
// authorize() throws when a parameter is wrong. A browser may also GET the
// authorization address itself: the answer is that 302 (or a 400 with the
// identity platform's error), declined when ms.declineNext is true.
// ms.issueCode(redirectUri)
// answers { code, codeVerifier, redirectUri } without a browser (for tests
// that start at the token exchange).
//
// The token endpoint checks the form (client id, grant type, the code once,
// the redirect address, the S256 verifier, the scope) and answers an access
// token; Graph checks the bearer token (401 otherwise). Pages are paged by
// "@odata.nextLink" ($skiptoken for lists, $top/$skip for the rest).
//
// Scripted answers take precedence, in the order added, each `times` times
// (default 1; Infinity for always):
//   ms.script({ kind: 'tasks' }, { status: 429, json: {...} });
//   ms.script({ kind: 'lists', query: '$skiptoken' }, { json: {...}, padTo: 1000, delayMs: 200 });
// match: { kind: 'token'|'lists'|'tasks'|'checklistItems', method, path (raw, exact), query (raw query contains) }
// answer: { status (200), json | body, headers, padTo (spaces after the JSON up to that many bytes),
//           delayMs, closeAfter (cut the connection after that many body bytes), times }.
//
// ms.requests: every request, { method, url (raw path and query), path, query, kind, headers ([[name, value]]
// in the order sent), form ([[name, value]] of a form body, in order), body }. ms.bytesServed: the 2xx body
// bytes sent so far. ms.close() ends the server and its connections.
import crypto from 'node:crypto';
import { startHttpsServer } from '../support/tls.mjs';

const CLIENT_ID = '2b8c4f1e-7d3a-4e59-9c61-0f5a8e2d7b34';
const USER_ID = '00000000-0000-0000-6c4f-5a8e2d7b3400';

function graphId(prefix, n) {
  // Graph's To Do ids are base64 with "+", "/" and "=" padding.
  const bytes = Buffer.from(`${prefix}-${n}-kelvory-fake`);
  return `AQMkADAwATM0MDAAMS1h${bytes.toString('base64').replace(/=+$/, '')}+/${n % 10}w==`;
}

function etag(n) { return `W/"vVwdQvxCiE6779iYhchMrAAA${String(n).padStart(6, '0')}+Q=="`; }

function stamp(n) {
  return new Date(Date.UTC(2024, 0, 1) + n * 60000).toISOString().replace('Z', '0000Z');
}

function applyOmit(object) {
  const { $omit = [], ...rest } = object;
  for (const key of $omit) delete rest[key];
  return rest;
}

function sendJson(res, status, value, { headers = {}, padTo, closeAfter } = {}) {
  let text = value === undefined ? '' : (typeof value === 'string' ? value : JSON.stringify(value));
  if (padTo !== undefined) {
    if (Buffer.byteLength(text) > padTo) throw new Error(`answer of ${Buffer.byteLength(text)} bytes > padTo ${padTo}`);
    text += ' '.repeat(padTo - Buffer.byteLength(text));
  }
  const body = Buffer.from(text);
  res.writeHead(status, {
    'Content-Type': 'application/json; odata.metadata=minimal; odata.streaming=true; IEEE754Compatible=false; charset=utf-8',
    'Content-Length': body.length,
    'request-id': crypto.randomUUID(),
    ...headers,
  });
  if (closeAfter !== undefined) {
    // The declared length stays: the client sees the body cut off.
    res.write(body.subarray(0, closeAfter), () => res.socket.destroy());
    return closeAfter;
  }
  res.end(body);
  return body.length;
}

function identityError(error, code, description) {
  return {
    error,
    error_description: `AADSTS${code}: ${description} Trace ID: ${crypto.randomUUID()} Correlation ID: ${crypto.randomUUID()} Timestamp: ${new Date().toISOString()}`,
    error_codes: [code],
    timestamp: new Date().toISOString().replace('T', ' ').replace('Z', ''),
    trace_id: crypto.randomUUID(),
    correlation_id: crypto.randomUUID(),
  };
}

function graphError(code, message) {
  return {
    error: {
      code, message,
      innerError: { date: new Date().toISOString().slice(0, 19), 'request-id': crypto.randomUUID(), 'client-request-id': crypto.randomUUID() },
    },
  };
}

export function s256(verifier) {
  return crypto.createHash('sha256').update(verifier, 'ascii').digest('base64url');
}

export async function startMicrosoftFake(root, octet, { clientId = CLIENT_ID } = {}) {
  const fake = {
    clientId,
    lists: [],
    pageSize: { lists: 100, tasks: 100, checklistItems: 100 },
    requests: [],
    bytesServed: 0,
    scripts: [],
    codes: new Map(),  // code -> { challenge, redirectUri, used }
    tokens: new Set(),
  };
  let counter = 0;

  fake.setLists = (lists) => {
    fake.lists = lists.map((list) => {
      const n = ++counter;
      const { tasks = [], ...members } = list;
      return {
        ...applyOmit({
          '@odata.etag': etag(n), displayName: `List ${n}`, isOwner: true, isShared: false,
          wellknownListName: n === 1 ? 'defaultList' : 'none', id: graphId('list', n), ...members,
        }),
        tasks: tasks.map((task) => {
          const t = ++counter;
          const { checklistItems = [], ...taskMembers } = task;
          return {
            ...applyOmit({
              '@odata.etag': etag(t), importance: 'normal', isReminderOn: false, status: 'notStarted',
              title: `Task ${t}`, createdDateTime: stamp(t), lastModifiedDateTime: stamp(t + 1),
              hasAttachments: false, categories: [], id: graphId('task', t),
              body: { content: '', contentType: 'text' }, ...taskMembers,
            }),
            checklistItems: checklistItems.map((item) => {
              const c = ++counter;
              return applyOmit({ displayName: `Step ${c}`, createdDateTime: stamp(c), isChecked: false, id: graphId('item', c), ...item });
            }),
          };
        }),
      };
    });
    return fake.lists;
  };

  fake.script = (match, answer) => { fake.scripts.push({ match, answer, left: answer.times ?? 1 }); };

  fake.issueCode = (redirectUri, challenge) => {
    const codeVerifier = challenge ? undefined : crypto.randomBytes(32).toString('hex');
    const code = `M.C5${crypto.randomBytes(18).toString('base64')}_${crypto.randomUUID()}`;  // "+", "/", "=" like the real ones
    fake.codes.set(code, { challenge: challenge ?? s256(codeVerifier), redirectUri, used: false });
    return { code, codeVerifier, redirectUri };
  };

  // What the real endpoint checks before it lets the user sign in.
  fake.authorize = (address, { error } = {}) => {
    const url = new URL(address);
    if (url.origin !== fake.origin || url.pathname !== '/common/oauth2/v2.0/authorize') throw new Error(`not the authorization endpoint: ${address}`);
    const names = [...url.searchParams.keys()];
    const expected = ['client_id', 'response_type', 'redirect_uri', 'response_mode', 'scope', 'state', 'code_challenge',
      'code_challenge_method', 'prompt'];
    if (names.join() !== expected.join()) throw new Error(`parameters ${names.join()} instead of ${expected.join()}`);
    const p = Object.fromEntries(url.searchParams);
    if (p.client_id !== fake.clientId) throw new Error(`client_id ${p.client_id}`);
    if (p.response_type !== 'code' || p.response_mode !== 'query' || p.code_challenge_method !== 'S256'
      || p.prompt !== 'select_account') throw new Error(`bad parameters ${url.search}`);
    if (p.scope !== `${fake.origin}/Tasks.Read`) throw new Error(`scope ${p.scope}`);
    if (!/^http:\/\/localhost:[0-9]+$/.test(p.redirect_uri)) throw new Error(`redirect_uri ${p.redirect_uri}`);
    if (!/^[A-Za-z0-9_-]{43}$/.test(p.code_challenge)) throw new Error(`code_challenge ${p.code_challenge}`);
    const back = new URL(p.redirect_uri);
    if (error) {
      back.search = new URLSearchParams({ error, error_description: 'AADSTS65004: User declined to consent to access the app.', state: p.state }).toString();
    } else {
      const { code } = fake.issueCode(p.redirect_uri, p.code_challenge);
      back.search = new URLSearchParams({ code, state: p.state, session_state: crypto.randomUUID() }).toString();
    }
    return back.toString();
  };

  function scripted(request) {
    for (const entry of fake.scripts) {
      const { match } = entry;
      if (entry.left <= 0) continue;
      if (match.kind && match.kind !== request.kind) continue;
      if (match.method && match.method !== request.method) continue;
      if (match.path !== undefined && match.path !== request.path) continue;
      if (match.query !== undefined && !request.query.includes(match.query)) continue;
      entry.left -= 1;
      return entry.answer;
    }
    return null;
  }

  function token(request, res) {
    const form = Object.fromEntries(request.form);
    const type = (request.headers.find(([n]) => n.toLowerCase() === 'content-type') ?? [])[1] ?? '';
    if (request.method !== 'POST' || !type.startsWith('application/x-www-form-urlencoded')) {
      return sendJson(res, 400, identityError('invalid_request', 900144, "The request body must contain the following parameter: 'grant_type'."));
    }
    if (form.client_id !== fake.clientId) {
      return sendJson(res, 400, identityError('unauthorized_client', 700016, `Application with identifier '${form.client_id}' was not found in the directory.`));
    }
    if (form.grant_type !== 'authorization_code') {
      return sendJson(res, 400, identityError('unsupported_grant_type', 70003, 'The app requested an unsupported grant type.'));
    }
    const issued = fake.codes.get(form.code);
    if (!issued) return sendJson(res, 400, identityError('invalid_grant', 70000, 'The provided authorization code is invalid.'));
    if (issued.used) return sendJson(res, 400, identityError('invalid_grant', 54005, 'OAuth2 Authorization code was already redeemed.'));
    if (form.redirect_uri !== issued.redirectUri) {
      return sendJson(res, 400, identityError('invalid_grant', 50148, 'The redirect_uri does not match the one of the authorization request.'));
    }
    if (!form.code_verifier || s256(form.code_verifier) !== issued.challenge) {
      return sendJson(res, 400, identityError('invalid_grant', 501481, 'The Code_Verifier does not match the code_challenge supplied in the authorization request.'));
    }
    if (form.scope !== `${fake.origin}/Tasks.Read`) {
      return sendJson(res, 400, identityError('invalid_scope', 70011, `The provided value for the input parameter 'scope' is not valid.`));
    }
    issued.used = true;
    const accessToken = `eyJ0eXAiOiJKV1QiLCJub25jZSI6${crypto.randomBytes(24).toString('base64url')}.${crypto.randomBytes(48).toString('base64url')}`;
    fake.tokens.add(accessToken);
    return sendJson(res, 200, {
      token_type: 'Bearer', scope: `${fake.origin}/Tasks.Read`, expires_in: 4383, ext_expires_in: 4383, access_token: accessToken,
    });
  }

  function page(request, res, items, size, context, paging) {
    const offset = paging.read(request.params);
    const slice = items.slice(offset, offset + size);
    const answer = { '@odata.context': context, value: slice };
    if (offset + size < items.length) answer['@odata.nextLink'] = `${fake.origin}${request.path}?${paging.next(offset + size, size)}`;
    return sendJson(res, 200, answer);
  }

  const skipToken = {
    read: (params) => (params.get('$skiptoken') ? Number(Buffer.from(params.get('$skiptoken'), 'base64url').toString().split('=')[1]) : 0),
    next: (offset) => `$skiptoken=${Buffer.from(`RowIndex=${offset}`).toString('base64url')}`,
  };
  const skip = {
    read: (params) => Number(params.get('$skip') ?? 0),
    next: (offset, size) => `$top=${size}&$skip=${offset}`,
  };
  const strip = ({ tasks, checklistItems, ...members }) => members;

  function graph(request, res) {
    const auth = (request.headers.find(([n]) => n.toLowerCase() === 'authorization') ?? [])[1] ?? '';
    if (!auth.startsWith('Bearer ') || !fake.tokens.has(auth.slice(7))) {
      return sendJson(res, 401, graphError('InvalidAuthenticationToken', 'Access token validation failure. Invalid audience.'));
    }
    const segments = request.path.split('/').slice(1).map((s) => decodeURIComponent(s));
    const base = `${fake.origin}/v1.0/$metadata#users('${USER_ID}')/todo/lists`;
    const notFound = () => sendJson(res, 404, graphError('ErrorItemNotFound', 'The specified object was not found in the store.'));
    if (request.kind === 'lists') return page(request, res, fake.lists.map(strip), fake.pageSize.lists, base, skipToken);
    const list = fake.lists.find((l) => l.id === segments[4]);
    if (!list) return notFound();
    if (request.kind === 'tasks') {
      return page(request, res, list.tasks.map(strip), fake.pageSize.tasks, `${base}('${list.id}')/tasks`, skip);
    }
    const task = list.tasks.find((t) => t.id === segments[6]);
    if (!task) return notFound();
    return page(request, res, task.checklistItems, fake.pageSize.checklistItems,
      `${base}('${list.id}')/tasks('${task.id}')/checklistItems`, skip);
  }

  function kindOf(method, path) {
    if (path === '/common/oauth2/v2.0/token') return 'token';
    if (path === '/common/oauth2/v2.0/authorize' && method === 'GET') return 'authorize';
    const s = path.split('/');
    if (method !== 'GET' || s[1] !== 'v1.0' || s[2] !== 'me' || s[3] !== 'todo' || s[4] !== 'lists') return 'other';
    if (s.length === 5) return 'lists';
    if (s.length === 7 && s[6] === 'tasks') return 'tasks';
    if (s.length === 9 && s[6] === 'tasks' && s[8] === 'checklistItems') return 'checklistItems';
    return 'other';
  }

  async function handle(req, res) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks).toString();
    const question = req.url.indexOf('?');
    const path = question < 0 ? req.url : req.url.slice(0, question);
    const query = question < 0 ? '' : req.url.slice(question + 1);
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const request = {
      method: req.method, url: req.url, path, query, kind: kindOf(req.method, path), headers, body,
      form: [...new URLSearchParams(body)], params: new URLSearchParams(query),
    };
    fake.requests.push(request);
    const answer = scripted(request);
    let sent;
    if (answer) {
      if (answer.delayMs) await new Promise((resolve) => setTimeout(resolve, answer.delayMs));
      sent = sendJson(res, answer.status ?? 200, answer.json ?? answer.body, { headers: answer.headers, padTo: answer.padTo, closeAfter: answer.closeAfter });
    } else if (request.kind === 'token') {
      sent = token(request, res);
    } else if (request.kind === 'authorize') {
      // A browser that signs in at once: the 302 back to the redirect address.
      let location;
      try {
        location = fake.authorize(`${fake.origin}${req.url}`, fake.declineNext ? { error: 'access_denied' } : {});
      } catch (err) {
        sent = sendJson(res, 400, identityError('invalid_request', 900144, String(err.message)));
      }
      if (location) {
        res.writeHead(302, { Location: location, 'Content-Length': 0 });
        res.end();
        sent = 0;
      }
    } else if (request.kind === 'other') {
      sent = sendJson(res, 400, graphError('BadRequest', `Resource not found for the segment '${path.split('/').pop()}'.`));
    } else {
      sent = graph(request, res);
    }
    if (res.statusCode >= 200 && res.statusCode < 300) fake.bytesServed += sent;
  }

  const server = await startHttpsServer(root, octet, (req, res) => {
    handle(req, res).catch((err) => {
      if (!res.headersSent) sendJson(res, 500, graphError('generalException', String(err)));
      else res.destroy();
    });
  });
  Object.assign(fake, {
    address: server.address,
    origin: server.origin,
    config: {
      ms_client_id: clientId,
      ms_authorize_url: `${server.origin}/common/oauth2/v2.0/authorize`,
      ms_token_url: `${server.origin}/common/oauth2/v2.0/token`,
      graph_base: server.origin,
      tls_roots: root.rootPem,
    },
    close: () => server.close(),
  });
  return fake;
}
