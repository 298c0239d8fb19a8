// What an installation uses: the velastro-relay command and the systemd unit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { tempDir } from '../testing/peers.js';

const run = promisify(execFile);
const relayDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const unitFile = path.join(relayDir, 'deploy', 'velastro-relay.service');

function systemdAnalyze() {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const file = path.join(dir, 'systemd-analyze');
    if (fs.existsSync(file)) return file;
  }
  return null;
}

test('the bin entry runs as a command of its own', async () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(relayDir, 'package.json'), 'utf8'));
  const bin = path.join(relayDir, pkg.bin['velastro-relay']);
  const { stdout } = await run(bin, ['--help']);
  assert.match(stdout, /^Usage: velastro-relay \[options\] +run the relay/);
  const { stdout: list } = await run(bin, ['technician', 'list', '--data-dir', '/nonexistent/velastro']);
  assert.equal(list, '');
});

const analyze = systemdAnalyze();
test('the systemd unit passes systemd-analyze verify', { skip: analyze === null && 'systemd-analyze is not installed, so the unit is not verified' }, async (t) => {
  // verify wants the program to exist; the unit is checked with it pointing
  // at this checkout, every other line as shipped.
  const dir = tempDir(t);
  const unit = fs.readFileSync(unitFile, 'utf8');
  assert.match(unit, /^ExecStart=\/usr\/local\/bin\/velastro-relay /m);
  const here = unit.replace(/^ExecStart=\/usr\/local\/bin\/velastro-relay /m, `ExecStart=${process.execPath} ${path.join(relayDir, 'src', 'main.js')} `);
  fs.writeFileSync(path.join(dir, 'velastro-relay.service'), here);
  const { stderr } = await run(analyze, ['verify', '--man=no', path.join(dir, 'velastro-relay.service')]);
  assert.equal(stderr, '');
});
