// The development certificate as a TLS client meets it: what the relay
// presents after replacing the CA certificate that earlier runs made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { X509Certificate as X509 } from 'node:crypto';
import { promisify } from 'node:util';
import { spawnRelay, stopRelay } from '../testing/process.js';
import { tempDir } from '../testing/peers.js';

const run = promisify(execFile);
const dayMs = 24 * 60 * 60 * 1000;

// The certificate the relay on `port` presents, as PEM, read without
// trusting it.
function presentedCertificate(port) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', rejectUnauthorized: false }, () => {
      const x509 = socket.getPeerX509Certificate();
      socket.end();
      resolve(x509);
    });
    socket.once('error', reject);
  });
}

// Extension text as `openssl x509 -text` prints it: Node reports neither the
// key usage nor whether an extension is critical.
function extensionText(pem, names) {
  return new Promise((resolve, reject) => {
    const child = execFile('openssl', ['x509', '-noout', '-ext', names], { timeout: 10_000 },
      (err, stdout) => (err ? reject(err) : resolve(stdout)));
    child.stdin.end(pem);
  });
}

test('an earlier CA certificate is replaced by a server leaf for localhost', async (t) => {
  const dir = tempDir(t);
  // What earlier versions made: a self-signed CA.
  await run('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '825',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-keyout', path.join(dir, 'dev-key.pem'), '-out', path.join(dir, 'dev-cert.pem'),
  ]);
  const relay = await spawnRelay(['--port', '0', '--data-dir', dir], { env: { VELASTRO_RELAY_SECRET: '' } });
  t.after(() => stopRelay(relay.child));
  assert.match(relay.stderr(), /replaced the development certificate of an earlier run \(it was a CA certificate;/);

  const x509 = await presentedCertificate(relay.port);
  assert.equal(x509.raw.equals(new X509(fs.readFileSync(path.join(dir, 'dev-cert.pem'))).raw), true);
  assert.equal(x509.ca, false);
  assert.deepEqual(x509.keyUsage, ['1.3.6.1.5.5.7.3.1']);  // extended key usage: serverAuth only
  assert.deepEqual(x509.subjectAltName.split(', ').sort(),
    ['DNS:localhost', 'IP Address:0:0:0:0:0:0:0:1', 'IP Address:127.0.0.1']);
  const days = (Date.parse(x509.validTo) - Date.parse(x509.validFrom)) / dayMs;
  assert.ok(days > 0 && days <= 825, `valid for ${days} days`);
  const ext = await extensionText(x509.toString(), 'basicConstraints,keyUsage');
  assert.match(ext, /Basic Constraints: critical\s+CA:FALSE/);
  assert.match(ext, /Key Usage: critical\s+Digital Signature\s*$/m);
  assert.doesNotMatch(ext, /Certificate Sign/);
});
