// The relay's TLS profile: TLS 1.3, and TLS 1.2 only with ECDHE and AEAD
// suites, for an ECDSA and for an RSA certificate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { promisify } from 'node:util';
import { startTestRelay, tempDir, testCertificate } from '../testing/peers.js';

const run = promisify(execFile);

async function rsaCertificate(t) {
  const dir = tempDir(t);
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { timeout: 30_000 });
  return { certPem: fs.readFileSync(cert), keyPem: fs.readFileSync(key) };
}

// Resolves to the negotiated protocol and cipher, or the handshake's error.
function handshake(relay, ca, options) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port: relay.port, ca, ...options }, () => {
      const result = { version: socket.getProtocol(), cipher: socket.getCipher().standardName };
      socket.destroy();
      resolve(result);
    });
    socket.on('error', (err) => resolve({ error: err.code ?? err.message }));
  });
}

const cbc = [
  'ECDHE-ECDSA-AES128-SHA256', 'ECDHE-RSA-AES128-SHA256', 'ECDHE-ECDSA-AES256-SHA384', 'ECDHE-RSA-AES256-SHA384',
  'ECDHE-ECDSA-AES128-SHA', 'ECDHE-RSA-AES128-SHA', 'ECDHE-ECDSA-AES256-SHA', 'ECDHE-RSA-AES256-SHA',
  'AES128-SHA256', 'AES256-SHA256', 'AES128-SHA', 'AES256-SHA',
].join(':');

const clients = [
  { name: 'TLS 1.2 with CBC suites only', options: { maxVersion: 'TLSv1.2', ciphers: cbc }, accepted: false },
  { name: 'TLS 1.2 with static RSA key exchange only', options: { maxVersion: 'TLSv1.2', ciphers: 'AES128-GCM-SHA256:AES256-GCM-SHA384' }, accepted: false },
  { name: 'TLS 1.1', options: { minVersion: 'TLSv1.1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' }, accepted: false },
  { name: 'TLS 1.2 with AES-GCM', options: { maxVersion: 'TLSv1.2', ciphers: 'ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256' }, accepted: true, version: 'TLSv1.2' },
  { name: 'TLS 1.2 with ChaCha20-Poly1305', options: { maxVersion: 'TLSv1.2', ciphers: 'ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305' }, accepted: true, version: 'TLSv1.2' },
  { name: 'TLS 1.3', options: { minVersion: 'TLSv1.3' }, accepted: true, version: 'TLSv1.3' },
];

for (const kind of ['ECDSA', 'RSA']) {
  test(`with an ${kind} certificate only TLS 1.3 and TLS 1.2 ECDHE with AEAD are accepted`, async (t) => {
    const c = kind === 'RSA' ? await rsaCertificate(t) : await testCertificate();
    const relay = await startTestRelay(t, { cert: c.certPem, key: c.keyPem });
    for (const client of clients) {
      const r = await handshake(relay, c.certPem, client.options);
      if (client.accepted) {
        assert.equal(r.version, client.version, `${client.name}: ${JSON.stringify(r)}`);
        assert.match(r.cipher, /_(GCM|CHACHA20_POLY1305)_/, client.name);
        if (r.version === 'TLSv1.2') assert.match(r.cipher, /^TLS_ECDHE_/, client.name);
      } else {
        assert.ok(r.error, `${client.name} was accepted: ${JSON.stringify(r)}`);
      }
    }
  });
}
