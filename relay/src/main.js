#!/usr/bin/env node
// Command-line entry of the relay. Operator messages go to standard error;
// standard output carries one JSON line, {"event":"ready",...}, once the
// relay listens, so that scripts and tests can learn the actual port.
import fs from 'node:fs';
import { randomBytes } from 'node:crypto';
import { parseSettings, usage } from './settings.js';
import { devCertificate } from './devcert.js';
import { IdStore } from './ids.js';
import { startRelay } from './server.js';

function fail(message) {
  process.stderr.write(`velastro-relay: ${message}\n`);
  process.exit(2);
}

function readSecretFile(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    fail(`cannot read the secret file ${file}: ${err.code ?? err.message}`);
  }
  // Editors leave a line end; a secret never ends in whitespace.
  const secret = text.replace(/\s+$/, '');
  if (secret === '') fail(`the secret file ${file} is empty`);
  return secret;
}

function readPem(file, what) {
  try {
    return fs.readFileSync(file);
  } catch (err) {
    fail(`cannot read the ${what} ${file}: ${err.code ?? err.message}`);
  }
}

async function main() {
  const parsed = parseSettings(process.argv.slice(2), process.env);
  if (parsed.help) {
    process.stdout.write(usage + '\n');
    return;
  }
  if (parsed.error) fail(`${parsed.error}\n\n${usage}`);
  const s = parsed.settings;

  try {
    fs.mkdirSync(s.dataDir, { recursive: true, mode: 0o700 });
  } catch (err) {
    fail(`cannot create the data directory ${s.dataDir}: ${err.code ?? err.message}`);
  }

  let secret = s.secret;
  if (secret === null && s.secretFile !== null) secret = readSecretFile(s.secretFile);
  let generatedSecret = false;
  if (secret === null) {
    // Only reached on loopback (settings refuse otherwise). Shown once, kept
    // nowhere.
    secret = randomBytes(18).toString('base64url');
    generatedSecret = true;
  }

  let certFile = s.cert;
  let keyFile = s.key;
  if (certFile === null) {
    try {
      const dev = await devCertificate(s.dataDir);
      certFile = dev.cert;
      keyFile = dev.key;
      process.stderr.write(`velastro-relay: ${dev.created ? 'made' : 'using'} the development certificate ${certFile} (trusted nowhere until you add it)\n`);
    } catch (err) {
      fail(`cannot make a development certificate (is the openssl command installed?): ${err.message}`);
    }
  }

  let relay;
  try {
    relay = await startRelay({
      host: s.host,
      port: s.port,
      cert: readPem(certFile, 'certificate'),
      key: readPem(keyFile, 'key'),
      secret,
      ids: IdStore.inDir(s.dataDir),
      pingIntervalMs: s.pingIntervalMs,
      silenceMs: s.silenceMs,
      helloTimeoutMs: s.helloTimeoutMs,
    });
  } catch (err) {
    fail(`cannot start: ${err.code === 'EADDRINUSE' ? `${s.host}:${s.port} is in use` : err.message}`);
  }

  const hostInUrl = s.host.includes(':') && !s.host.startsWith('[') ? `[${s.host}]` : s.host;
  if (generatedSecret) {
    process.stderr.write(`velastro-relay: technician secret for this run: ${secret}\n`);
  }
  process.stderr.write(`velastro-relay: console at https://${hostInUrl}:${relay.port}/, agents at wss://${hostInUrl}:${relay.port}/ws/agent\n`);
  process.stdout.write(JSON.stringify({ event: 'ready', host: s.host, port: relay.port }) + '\n');

  const stop = () => {
    relay.close().then(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
