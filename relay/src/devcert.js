// A self-signed certificate for running the relay on this machine only.
// Node can sign nothing itself, so the openssl command makes it; it runs
// without a shell and with fixed arguments.
//
// It is a leaf, not a CA: whoever trusts it (the README shows how, on a Mac
// in the keychain) trusts this one certificate for localhost, 127.0.0.1 and
// ::1, never a key that could sign certificates for any other host. macOS
// also refuses a TLS server certificate without the server-authentication
// usage or valid for more than 825 days.
import { execFile } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import path from 'node:path';

const run = promisify(execFile);

export const maxDays = 825;

// Writes a key and a certificate for localhost, 127.0.0.1 and ::1 into dir,
// the key readable by the owner only. The key is EC, so the key usage is
// digitalSignature alone (keyEncipherment belongs to RSA key exchange).
export async function makeCertificate(dir, { days = maxDays, name = 'localhost' } = {}) {
  if (!(days >= 1 && days <= maxDays)) throw new RangeError(`days must be 1 to ${maxDays}`);
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const cert = path.join(dir, 'dev-cert.pem');
  const key = path.join(dir, 'dev-key.pem');
  await run('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', String(days), '-subj', `/CN=${name}`,
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
    '-addext', 'basicConstraints=critical,CA:FALSE',
    '-addext', 'keyUsage=critical,digitalSignature',
    '-addext', 'extendedKeyUsage=serverAuth',
    '-keyout', key, '-out', cert,
  ], { timeout: 30_000 });
  await fs.chmod(key, 0o600);
  return { cert, key };
}

// Why the certificate of an earlier run must not be used again, or null.
// Earlier versions made a CA; one that cannot be read is no use either.
async function reasonToReplace(certFile) {
  let x509;
  try {
    x509 = new X509Certificate(await fs.readFile(certFile));
  } catch {
    return 'it could not be read';
  }
  return x509.ca ? 'it was a CA certificate' : null;
}

// Reuses the development certificate of an earlier run when both files exist
// and it is a leaf; makes a new one otherwise. `replaced` says why an earlier
// one was not kept.
export async function devCertificate(dataDir) {
  const cert = path.join(dataDir, 'dev-cert.pem');
  const key = path.join(dataDir, 'dev-key.pem');
  let replaced = null;
  try {
    await Promise.all([fs.access(cert), fs.access(key)]);
    replaced = await reasonToReplace(cert);
    if (replaced === null) return { cert, key, created: false, replaced };
  } catch {
    // missing: make one
  }
  return { ...(await makeCertificate(dataDir)), created: true, replaced };
}
