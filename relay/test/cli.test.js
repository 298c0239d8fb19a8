// The relay as a program: flags, the ready line, generated development
// certificate and secret, and refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnRelay, stopRelay } from '../testing/process.js';
import { connectAgent, connectTech, tempDir, testCertificate } from '../testing/peers.js';

function peerRelay(port, ca) {
  return { base: `wss://127.0.0.1:${port}`, ca };
}

test('starts with explicit settings, reports its port, and keeps known IDs', async (t) => {
  const dir = tempDir(t);
  const cert = await testCertificate();
  const secretFile = path.join(dir, 'secret');
  fs.writeFileSync(secretFile, 'from-a-file\n');
  const dataDir = path.join(dir, 'data');
  const relay = await spawnRelay(['--port', '0', '--cert', cert.cert, '--key', cert.key, '--secret-file', secretFile, '--data-dir', dataDir]);
  t.after(() => stopRelay(relay.child));
  assert.ok(relay.port > 0);

  const agent = await connectAgent(peerRelay(relay.port, cert.certPem));
  assert.match(agent.id, /^[0-9]{9}$/);
  const tech = await connectTech(peerRelay(relay.port, cert.certPem), agent.id, 'from-a-file');
  assert.equal((await tech.nextJson('waiting')).state, 'waiting');

  assert.doesNotMatch(relay.stderr(), /from-a-file/);
  assert.equal(fs.readFileSync(path.join(dataDir, 'agent-ids.txt'), 'utf8'), agent.id + '\n');
  assert.equal(await stopRelay(relay.child), 0);
});

test('on loopback it makes a development certificate and a secret for the run', async (t) => {
  const dir = tempDir(t);
  const relay = await spawnRelay(['--port', '0', '--data-dir', dir], { env: { VELASTRO_RELAY_SECRET: '' } });
  t.after(() => stopRelay(relay.child));
  const secret = relay.stderr().match(/"secret":"([^"]+)"/)?.[1];
  assert.ok(secret && secret.length >= 20, relay.stderr());
  const certPem = fs.readFileSync(path.join(dir, 'dev-cert.pem'));
  assert.equal(fs.statSync(path.join(dir, 'dev-key.pem')).mode & 0o077, 0);

  const agent = await connectAgent(peerRelay(relay.port, certPem));
  const tech = await connectTech(peerRelay(relay.port, certPem), agent.id, secret);
  assert.equal((await tech.nextJson('waiting')).state, 'waiting');
  await stopRelay(relay.child);

  // The next run keeps the certificate but not the secret.
  const again = await spawnRelay(['--port', '0', '--data-dir', dir], { env: { VELASTRO_RELAY_SECRET: '' } });
  t.after(() => stopRelay(again.child));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'dev-cert.pem')), certPem);
  const secondSecret = again.stderr().match(/"secret":"([^"]+)"/)?.[1];
  assert.ok(secondSecret);
  assert.notEqual(secondSecret, secret);
});

test('refuses to start when the settings are unsafe or wrong', async (t) => {
  const dir = tempDir(t);
  const cases = [
    { name: 'public host', args: ['--host', '0.0.0.0', '--data-dir', dir], stderr: /refusing to listen on 0\.0\.0\.0/ },
    { name: 'public host without accounts or secret', args: ['--host', '0.0.0.0', '--cert', path.join(dir, 'c'), '--key', path.join(dir, 'k'), '--data-dir', dir], stderr: /without technician accounts .* or a technician secret/ },
    { name: 'secret flag', args: ['--secret', 'abc', '--data-dir', dir], stderr: /--secret is not accepted/ },
    { name: 'missing secret file', args: ['--secret-file', path.join(dir, 'none'), '--data-dir', dir], stderr: /cannot read the secret file/ },
    { name: 'missing certificate', args: ['--cert', path.join(dir, 'c'), '--key', path.join(dir, 'k'), '--data-dir', dir], stderr: /cannot read the certificate/ },
  ];
  for (const c of cases) {
    await assert.rejects(spawnRelay(c.args, { env: { VELASTRO_RELAY_SECRET: '' } }), (err) => {
      assert.equal(err.code, 2, c.name);
      assert.match(err.stderr, c.stderr, c.name);
      return true;
    }, c.name);
  }
});
