// Test certificates made at test time: one root and server certificates for
// loopback addresses, signed by it. The fake servers under tests/ serve them;
// the test host trusts the root through --config tls_roots=FILE, and only
// there: the application itself trusts nothing but its built-in roots.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A new root in a fresh folder: { dir, rootPem (path), rootCert (text), issue(names) }.
// issue(['127.0.0.41', 'localhost']) answers { cert, key } (PEM texts) for a server
// certificate whose subjectAltName holds those IP addresses and DNS names.
// `remove()` deletes the folder; tests call it from t.after.
export function makeTestRoot(name = 'Kelvory Test Root') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvory-tls-'));
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-keyout', 'root.key', '-out', 'root.pem', '-subj', `/CN=${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  let serial = 0;
  return {
    dir,
    rootPem: path.join(dir, 'root.pem'),
    rootCert: fs.readFileSync(path.join(dir, 'root.pem'), 'utf8'),
    issue(names) {
      serial += 1;
      const base = `server-${serial}`;
      const san = names
        .map((n) => (/^[0-9.]+$/.test(n) || n.includes(':') ? `IP:${n}` : `DNS:${n}`))
        .join(',');
      fs.writeFileSync(path.join(dir, `${base}.ext`),
        `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
      openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${base}.key`,
        '-out', `${base}.csr`, '-subj', `/CN=${names[0]}`], dir);
      openssl(['x509', '-req', '-in', `${base}.csr`, '-CA', 'root.pem', '-CAkey', 'root.key',
        '-set_serial', String(1000 + serial), '-days', '2', '-out', `${base}.pem`,
        '-extfile', `${base}.ext`], dir);
      return {
        cert: fs.readFileSync(path.join(dir, `${base}.pem`), 'utf8'),
        key: fs.readFileSync(path.join(dir, `${base}.key`), 'utf8'),
      };
    },
    remove() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// A loopback address of 127.<octet>.x.y that nothing listens on at port 443 yet,
// so parallel tests (and parallel checkouts) never share one. `listen(address)`
// must resolve once listening, or reject with the server's error; EADDRINUSE
// draws another address.
export async function listenOnFreeLoopback(octet, listen) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const address = `127.${octet}.${1 + Math.floor(Math.random() * 254)}.${1 + Math.floor(Math.random() * 254)}`;
    try {
      await listen(address);
      return address;
    } catch (err) {
      if (err && err.code === 'EADDRINUSE') continue;
      throw err;
    }
  }
  throw new Error('no free loopback address');
}

// An HTTPS server on port 443 of a free 127.<octet>.x.y address, with a
// certificate for that address from `root` (a makeTestRoot()). `handler(req, res)`
// is Node's request listener. Answers { address, origin, server, close() };
// close() also ends open connections, so a test's t.after never waits on a client.
export async function startHttpsServer(root, octet, handler) {
  const https = await import('node:https');
  let server;
  const address = await listenOnFreeLoopback(octet, (candidate) => new Promise((resolve, reject) => {
    const { cert, key } = root.issue([candidate]);
    server = https.createServer({ cert, key }, handler);
    server.once('error', reject);
    server.listen(443, candidate, () => { server.off('error', reject); resolve(); });
  }));
  return {
    address,
    origin: `https://${address}`,
    server,
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}
