// The broker with the real stand-ins: dialogs answered from standard input,
// the order in which open dialogs are shown, giving up, and a stand-in that
// goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tool = path.resolve(here, '..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let dir;
let broker;
let screen = '';

async function until(pred, what, ms = 10_000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; broker printed:\n${screen}`);
    await sleep(20);
  }
}

// Waits until the broker has printed `text` since `from`, then a little longer
// than it ignores typing after a dialog comes up.
async function showing(text, from) {
  await until(() => screen.indexOf(text, from) >= 0, text);
  await sleep(700);
}

function standIn(name, args, input) {
  const child = spawn(path.join(tool, 'bin', name), args, {
    env: { ...process.env, VELASTRO_RUN_BROKER: path.join(dir, 'broker.sock') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  child.stdin.end(input ?? '');
  child.done = new Promise((r) => child.on('exit', (code) => r({ code, output })));
  return child;
}

const osascript = (script) => standIn('osascript', ['-e', script]);
const type = (line) => broker.stdin.write(line + '\n');

const idWindow = 'display dialog "Bağlantı ID\'niz:\n\n          123 456 789\n" with title "Velastro" '
  + 'with icon note buttons {"Oturumu Bitir", "ID\'yi Kopyala"} default button "ID\'yi Kopyala"';
const consent = (n) => 'display dialog "Teknisyen bağlanmak istiyor." with title "Velastro - Bağlantı İsteği" '
  + `with icon caution buttons {"Hayır", "Evet"} default button "Hayır" giving up after ${n}`;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velastro-broker-'));
  fs.writeFileSync(path.join(dir, 'events'), '');
  broker = spawn(process.execPath, [path.join(tool, 'broker.js'), '--socket', path.join(dir, 'broker.sock'),
    '--events', path.join(dir, 'events')], { stdio: ['pipe', 'pipe', 'inherit'] });
  broker.stdout.setEncoding('utf8');
  broker.stdout.on('data', (d) => { screen += d; });
  await until(() => fs.existsSync(path.join(dir, 'broker.sock')), 'the socket');
});

after(() => {
  broker.kill();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a consent prompt comes over the ID window and the ID window comes back', async () => {
  let from = screen.length;
  const id = osascript(idWindow);
  await showing('123 456 789', from);

  from = screen.length;
  const ask = osascript(consent(120));
  await showing('Teknisyen bağlanmak istiyor.', from);
  from = screen.length;
  type('2');
  assert.deepEqual(await ask.done, { code: 0, output: 'button returned:Evet, gave up:false\n' });

  // Back to the ID window; Enter takes its default.
  await showing('123 456 789', from);
  type('');
  assert.deepEqual(await id.done, { code: 0, output: "button returned:ID'yi Kopyala\n" });
});

test('a consent prompt stays on top when the ID window shows again', async () => {
  let from = screen.length;
  const ask = osascript(consent(120));
  await showing('Teknisyen', from);
  from = screen.length;
  const id = osascript(idWindow);
  await sleep(800);
  assert.ok(!screen.includes('123 456 789', from), 'the ID window was drawn over the consent prompt');
  type('hayır');
  assert.deepEqual(await ask.done, { code: 0, output: 'button returned:Hayır, gave up:false\n' });
  await showing('123 456 789', from);
  type('1');
  assert.deepEqual(await id.done, { code: 0, output: 'button returned:Oturumu Bitir\n' });
});

test('a prompt nobody answers gives up by itself; a bad choice is asked again', async () => {
  const from = screen.length;
  // Long enough that the bad choice is surely read before the prompt gives up.
  const ask = osascript(consent(5));
  await showing('Teknisyen', from);
  type('7');
  await until(() => screen.includes('Bir düğmenin numarasını', from), 'the hint');
  assert.deepEqual(await ask.done, { code: 0, output: 'button returned:, gave up:true\n' });
});

test('a dialog whose program went away is dropped', async () => {
  let from = screen.length;
  const id = osascript(idWindow);
  await showing('123 456 789', from);
  from = screen.length;
  const ask = osascript(consent(120));
  await showing('Teknisyen', from);
  from = screen.length;
  ask.kill('SIGKILL');
  await until(() => screen.includes('kapandı', from), 'the dropped dialog');
  await showing('123 456 789', from);
  type('2');
  assert.equal((await id.done).output, "button returned:ID'yi Kopyala\n");
});

test('an unreadable script fails as osascript does', async () => {
  const r = await osascript('display dialog "never closed').done;
  assert.equal(r.code, 1);
  assert.match(r.output, /syntax error/);
});

test('copy, open and event lines are printed', async () => {
  const from = screen.length;
  assert.equal((await standIn('pbcopy', [], '123456789').done).code, 0);
  assert.equal((await standIn('open', ['https://localhost:8443/watch/abc']).done).code, 0);
  fs.appendFileSync(path.join(dir, 'events'), 'mouse 1 0 720 450 1\ntext 1 "ğü"\n');
  await until(() => screen.includes('text 1 "ğü"', from), 'the event lines');
  const printed = screen.slice(from);
  assert.match(printed, /Panoya kopyalandı: 123456789/);
  assert.match(printed, /https:\/\/localhost:8443\/watch\/abc/);
  assert.match(printed, /mouse 1 0 720 450 1/);
});
