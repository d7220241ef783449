'use strict';
// Makes a throwaway CA and a server certificate for localhost, 127.0.0.1,
// ::ffff:127.0.0.1 (the same host, but not a loopback name to a client),
// lobby.test and f*.lobby.test (a partial wildcard, which a client must not
// take for fx.lobby.test) in the folder given: ca.pem, server.pem,
// server.key. Beside them, one folder per certificate a client must refuse,
// each with server.pem and server.key for lobby.js: wrong-name (names only
// other.test), unknown-ca-sent (from another CA, which the server sends
// along), unknown-ca-unsent (from another CA, which the server keeps to
// itself) and expired. Made in Node (node-forge), so that every system the
// tests run on makes them alike. Tests running side by side may call it at
// once: the files are made in a folder of their own and moved into place in
// one step, and the first to arrive wins.
//
//   node make_certs.js DIR        or   require('./make_certs').makeCerts(DIR)
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const forge = require('node-forge');

const { pki } = forge;
const day = 24 * 3600 * 1000;
const refused = ['wrong-name', 'unknown-ca-sent', 'unknown-ca-unsent', 'expired'];

// An RSA key made by Node's own crypto (forge's is slow in plain JavaScript).
function newKey() {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
  return { pem, forge: pki.privateKeyFromPem(pem) };
}

// ::ffff:127.0.0.1 as the 16 bytes of an iPAddress name.
const mappedLoopback = String.fromCharCode(...Array(10).fill(0), 0xff, 0xff, 127, 0, 0, 1);

function serverNames(dnsNames) {
  return [
    ...dnsNames.map((value) => ({ type: 2, value })),
    ...(dnsNames.includes('localhost') ? [{ type: 7, ip: '127.0.0.1' }, { type: 7, value: mappedLoopback }] : []),
  ];
}

function certificate({ subject, key, issuer, issuerKey, notBefore, notAfter, ca = false, altNames }) {
  const cert = pki.createCertificate();
  cert.publicKey = pki.setRsaPublicKey(key.forge.n, key.forge.e);
  cert.serialNumber = '01' + crypto.randomBytes(15).toString('hex');
  cert.validity.notBefore = notBefore;
  cert.validity.notAfter = notAfter;
  cert.setSubject([{ name: 'commonName', value: subject }]);
  cert.setIssuer([{ name: 'commonName', value: issuer ? issuer.subject.getField('CN').value : subject }]);
  const issuerPublic = issuer ? issuer.publicKey : cert.publicKey;
  const extensions = ca
    ? [{ name: 'basicConstraints', critical: true, cA: true },
      { name: 'keyUsage', critical: true, keyCertSign: true, cRLSign: true }]
    : [{ name: 'subjectAltName', altNames },
      { name: 'basicConstraints', cA: false },
      { name: 'keyUsage', digitalSignature: true, keyEncipherment: true },
      { name: 'extKeyUsage', serverAuth: true }];
  extensions.push({ name: 'subjectKeyIdentifier' });
  extensions.push({ name: 'authorityKeyIdentifier',
    keyIdentifier: pki.getPublicKeyFingerprint(issuerPublic).getBytes() });
  cert.setExtensions(extensions);
  cert.sign((issuerKey || key).forge, forge.md.sha256.create());
  return cert;
}

// Whether the certificates in dir are still good for a day and name every address.
function stillGood(dir) {
  try {
    if (!refused.every((d) => fs.statSync(path.join(dir, d, 'server.pem')).size > 0)) return false;
    const cert = pki.certificateFromPem(fs.readFileSync(path.join(dir, 'server.pem'), 'utf8'));
    pki.certificateFromPem(fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8'));
    const names = cert.getExtension('subjectAltName').altNames;
    return cert.validity.notAfter.getTime() > Date.now() + day &&
      names.some((n) => n.type === 7 && n.value === mappedLoopback) &&
      names.some((n) => n.type === 2 && n.value === 'f*.lobby.test');
  } catch {
    return false;
  }
}

function makeCerts(dir) {
  if (stillGood(dir)) return dir;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  const tmp = fs.mkdtempSync(dir + '.');
  try {
    const now = Date.now();
    const valid = { notBefore: new Date(now - 3600 * 1000), notAfter: new Date(now + 30 * day) };
    const pem = (c) => pki.certificateToPem(c);
    const write = (name, text) => fs.writeFileSync(path.join(tmp, name), text);

    const caKey = newKey();
    const ca = certificate({ subject: 'Kestrune test CA', key: caKey, ca: true, ...valid });
    const otherKey = newKey();
    const other = certificate({ subject: 'Unknown test CA', key: otherKey, ca: true, ...valid });
    const serverKey = newKey();
    const names = serverNames(['localhost', 'lobby.test', 'f*.lobby.test']);
    const server = (issuer, issuerKey, extra = {}) => pem(certificate({
      subject: 'localhost', key: serverKey, issuer, issuerKey, altNames: names, ...valid, ...extra,
    }));

    write('ca.pem', pem(ca));
    write('server.key', serverKey.pem);
    write('server.pem', server(ca, caKey));
    for (const d of refused) {
      fs.mkdirSync(path.join(tmp, d));
      write(path.join(d, 'server.key'), serverKey.pem);
    }
    write('wrong-name/server.pem', server(ca, caKey, { altNames: serverNames(['other.test']) }));
    const unsent = server(other, otherKey);
    write('unknown-ca-unsent/server.pem', unsent);
    write('unknown-ca-sent/server.pem', unsent + pem(other));
    write('expired/server.pem', server(ca, caKey, {
      notBefore: new Date(Date.UTC(2020, 0, 1)), notAfter: new Date(Date.UTC(2020, 1, 1)),
    }));
    try {
      fs.renameSync(tmp, dir);
    } catch {
      // Another run got there first; its certificates serve as well.
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return dir;
}

module.exports = { makeCerts };

if (require.main === module) {
  if (process.argv.length !== 3) {
    console.error('usage: make_certs.js DIR');
    process.exit(2);
  }
  makeCerts(path.resolve(process.argv[2]));
}
