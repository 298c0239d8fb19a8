// The relay as a program: flags, the ready line, generated development
// certificate and secret, and refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnRelay, stopRelay } from '../testing/process.js';
import { agentKey, connectAgent, connectTech, tempDir, testCertificate } from '../testing/peers.js';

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

  const agent = await connectAgent(peerRelay(relay.port, cert.certPem), '', { key: await agentKey(0) });
  assert.match(agent.id, /^[0-9]{9}$/);
  const tech = await connectTech(peerRelay(relay.port, cert.certPem), agent.id, 'from-a-file');
  assert.equal((await tech.nextJson('waiting')).state, 'waiting');

  assert.doesNotMatch(relay.stderr(), /from-a-file/);
  const store = path.join(dataDir, 'agent-id-keys.txt');
  assert.match(fs.readFileSync(store, 'utf8'), new RegExp(`^${agent.id} [A-Za-z0-9_-]{43} [0-9]+\n$`));
  assert.equal(fs.statSync(store).mode & 0o077, 0);
  assert.equal(await stopRelay(relay.child), 0);

  // After a restart the agent with the same key gets its ID back.
  const again = await spawnRelay(['--port', '0', '--cert', cert.cert, '--key', cert.key, '--secret-file', secretFile, '--data-dir', dataDir]);
  t.after(() => stopRelay(again.child));
  const back = await connectAgent(peerRelay(again.port, cert.certPem), agent.id, { key: await agentKey(0) });
  assert.equal(back.id, agent.id);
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
  const cert = await testCertificate();
  const shortSecret = path.join(dir, 'short-secret');
  fs.writeFileSync(shortSecret, '1234\n');
  const corrupt = path.join(dir, 'corrupt');
  fs.mkdirSync(corrupt);
  fs.writeFileSync(path.join(corrupt, 'agent-id-keys.txt'), 'this is not\nan ID store\n');
  const publicHost = ['--host', '0.0.0.0', '--port', '0', '--cert', cert.cert, '--key', cert.key, '--data-dir', dir];
  const cases = [
    { name: 'short secret file on a public host', args: [...publicHost, '--secret-file', shortSecret], stderr: /secret shorter than 20 characters/ },
    { name: 'short secret in the environment on a public host', args: publicHost, env: { VELASTRO_RELAY_SECRET: 'x'.repeat(19) }, stderr: /secret shorter than 20 characters/ },
    { name: 'corrupt ID store', args: ['--port', '0', '--data-dir', corrupt], stderr: /agent ID store .* is corrupt at line 1/ },
    { name: 'public host', args: ['--host', '0.0.0.0', '--data-dir', dir], stderr: /refusing to listen on 0\.0\.0\.0/ },
    { name: 'public host without accounts or secret', args: ['--host', '0.0.0.0', '--cert', path.join(dir, 'c'), '--key', path.join(dir, 'k'), '--data-dir', dir], stderr: /without technician accounts .* or a technician secret/ },
    { name: 'secret flag', args: ['--secret', 'abc', '--data-dir', dir], stderr: /--secret is not accepted/ },
    { name: 'missing secret file', args: ['--secret-file', path.join(dir, 'none'), '--data-dir', dir], stderr: /cannot read the secret file/ },
    { name: 'missing certificate', args: ['--cert', path.join(dir, 'c'), '--key', path.join(dir, 'k'), '--data-dir', dir], stderr: /cannot read the certificate/ },
  ];
  for (const c of cases) {
    await assert.rejects(spawnRelay(c.args, { env: { VELASTRO_RELAY_SECRET: '', ...c.env } }), (err) => {
      assert.equal(err.code, 2, c.name);
      assert.match(err.stderr, c.stderr, c.name);
      return true;
    }, c.name);
  }
});
