// A self-signed certificate for running the relay on this machine only.
// Node can sign nothing itself, so the openssl command makes it; it runs
// without a shell and with fixed arguments.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import path from 'node:path';

const run = promisify(execFile);

// Writes a key and a certificate for localhost, 127.0.0.1 and ::1 into dir,
// the key readable by the owner only.
export async function makeCertificate(dir, { days = 825, name = 'localhost' } = {}) {
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const cert = path.join(dir, 'dev-cert.pem');
  const key = path.join(dir, 'dev-key.pem');
  await run('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', String(days), '-subj', `/CN=${name}`,
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-keyout', key, '-out', cert,
  ], { timeout: 30_000 });
  await fs.chmod(key, 0o600);
  return { cert, key };
}

// Reuses the development certificate of an earlier run when both files exist.
export async function devCertificate(dataDir) {
  const cert = path.join(dataDir, 'dev-cert.pem');
  const key = path.join(dataDir, 'dev-key.pem');
  try {
    await Promise.all([fs.access(cert), fs.access(key)]);
    return { cert, key, created: false };
  } catch {
    return { ...(await makeCertificate(dataDir)), created: true };
  }
}
