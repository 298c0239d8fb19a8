#!/usr/bin/env node
// The simulated Mac's face in the terminal, for scripts/run. The osascript,
// pbcopy and open stand-ins (bin/) send their requests over a unix socket;
// this shows each dialog, reads the person's choice from the terminal and
// answers, so the person running the agent consents themselves. It also
// prints every line the simulated Mac appends to its events file.
//
//   node broker.js --socket FILE [--events FILE] [--agent-pid N] [--relay-pid N]
//
// Ends when the agent or the relay ends, on Ctrl-C, or when standard input
// closes.
import fs from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';
import { StringDecoder } from 'node:string_decoder';
import { parseArgs } from 'node:util';
import { ScriptError, answerOf, parseDialog } from './applescript.js';

const { values: opt } = parseArgs({
  options: {
    socket: { type: 'string' },
    events: { type: 'string' },
    'agent-pid': { type: 'string' },
    'relay-pid': { type: 'string' },
  },
});
if (!opt.socket) {
  process.stderr.write('usage: broker.js --socket FILE [--events FILE] [--agent-pid N] [--relay-pid N]\n');
  process.exit(2);
}

const tty = process.stdin.isTTY && process.stdout.isTTY;
const rl = readline.createInterface({ input: process.stdin, output: process.stdout, terminal: tty });
rl.setPrompt('');
let inputClosed = false;

// A keypress meant for one dialog must not answer the one that replaced it.
const settleMs = 500;

// Control characters from the other side would drive the terminal.
const clean = (s) => String(s).replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, '\uFFFD');

// Prints above the prompt and puts the prompt, with what was typed, back.
function out(text) {
  if (tty) process.stdout.write('\r\x1b[K');
  process.stdout.write(text + '\n');
  if (shown && !inputClosed) rl.prompt(true);
}

// ---- dialogs ---------------------------------------------------------------

const open = []; // { sock, dialog, timer }, oldest first
let shown = null;
let shownAt = 0;

// The newest dialog is on top, except that one which gives up by itself
// (the consent prompt) goes before those that do not: the ID window comes
// back after every answer and would otherwise bury it.
function current() {
  const timed = open.filter((e) => e.dialog.givingUpAfter !== null);
  return (timed.length ? timed : open).at(-1) ?? null;
}

function render({ dialog: d }) {
  const width = 66;
  const head = `┌─ ${clean(d.title) || 'Dialog'} `;
  const lines = ['', head + '─'.repeat(Math.max(3, width - head.length))];
  for (const l of d.text.split(/\r\n?|\n/)) lines.push(`│ ${clean(l)}`.trimEnd());
  lines.push('│');
  d.buttons.forEach((b, i) => {
    lines.push(`│   ${i + 1}) ${clean(b)}${b === d.defaultButton ? '   (Enter)' : ''}`);
  });
  if (d.givingUpAfter !== null) {
    lines.push('│', `│ ${d.givingUpAfter} saniye içinde yanıt verilmezse kendiliğinden kapanır.`);
  }
  lines.push('└' + '─'.repeat(width - 1));
  return lines.join('\n');
}

function promptOf({ dialog: d }) {
  const range = d.buttons.length > 1 ? `1-${d.buttons.length}` : '1';
  const def = d.defaultButton === null ? '' : `, Enter: ${clean(d.defaultButton)}`;
  return `Seçiminiz (${range}${def}): `;
}

function clearTyped() {
  if (!tty) return;
  rl.write(null, { ctrl: true, name: 'e' });
  rl.write(null, { ctrl: true, name: 'u' });
}

function refresh() {
  const top = current();
  if (top === shown) return;
  shown = top;
  shownAt = Date.now();
  clearTyped();
  if (!top) {
    rl.setPrompt('');
    return;
  }
  rl.setPrompt(promptOf(top));
  out(render(top));
}

function reply(sock, answer) {
  if (!sock.destroyed) sock.end(JSON.stringify(answer) + '\n');
}

function close(entry, answer) {
  const at = open.indexOf(entry);
  if (at < 0) return;
  open.splice(at, 1);
  clearTimeout(entry.timer);
  if (answer) reply(entry.sock, answer);
  refresh();
}

function showDialog(sock, script) {
  let dialog;
  try {
    dialog = parseDialog(script);
  } catch (err) {
    if (!(err instanceof ScriptError)) throw err;
    out(`A dialog script could not be read (${err.message}); it was refused.`);
    reply(sock, { code: 1, output: `syntax error: ${err.message}` });
    return;
  }
  const entry = { sock, dialog, timer: null };
  if (dialog.givingUpAfter !== null) {
    entry.timer = setTimeout(() => {
      if (entry === shown) out(`(${dialog.givingUpAfter} saniye doldu; pencere kendiliğinden kapandı.)`);
      close(entry, answerOf(dialog, null));
    }, dialog.givingUpAfter * 1000);
  }
  open.push(entry);
  refresh();
}

// A stand-in whose agent has gone away closes its connection; its dialog goes.
function dropConnection(sock) {
  const entry = open.find((e) => e.sock === sock);
  if (!entry) return;
  if (entry === shown) out('(Bu pencere kapandı: onu açan program sona erdi.)');
  close(entry, null);
}

rl.on('line', (line) => {
  const top = shown;
  if (!top) return;
  if (Date.now() - shownAt < settleMs) {
    out('Yeni bir pencere açıldı; seçiminizi yeniden yapın.');
    return;
  }
  const d = top.dialog;
  const choice = line.trim();
  let button;
  if (choice === '') {
    button = d.defaultButton ?? undefined;
  } else if (/^[0-9]+$/.test(choice)) {
    button = d.buttons[Number(choice) - 1];
  } else {
    button = d.buttons.find((b) => b.toLocaleLowerCase('tr') === choice.toLocaleLowerCase('tr'));
  }
  if (button === undefined) {
    out(`Bir düğmenin numarasını yazın (${promptOf(top).slice('Seçiminiz '.length, -2)}).`);
    return;
  }
  out(`→ ${clean(button)}`);
  close(top, answerOf(d, button));
});

// ---- the stand-ins' socket ---------------------------------------------------

const maxRequest = 1 << 20;

function handle(sock, line) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    reply(sock, { code: 1, output: 'unreadable request' });
    return;
  }
  if (req?.t === 'dialog' && typeof req.script === 'string') {
    showDialog(sock, req.script);
  } else if (req?.t === 'copy' && typeof req.text === 'string') {
    out(`Panoya kopyalandı: ${clean(req.text)}`);
    reply(sock, { code: 0, output: '' });
  } else if (req?.t === 'open' && typeof req.url === 'string') {
    out(`Tarayıcıda açılacak (burada açılmaz): ${clean(req.url)}`);
    reply(sock, { code: 0, output: '' });
  } else {
    reply(sock, { code: 1, output: 'unknown request' });
  }
}

const server = net.createServer((sock) => {
  let buf = '';
  let handled = false;
  sock.setEncoding('utf8');
  sock.on('data', (chunk) => {
    if (handled) return;
    buf += chunk;
    const nl = buf.indexOf('\n');
    if (nl < 0) {
      if (buf.length > maxRequest) sock.destroy();
      return;
    }
    handled = true;
    handle(sock, buf.slice(0, nl));
  });
  sock.on('error', () => {});
  sock.on('close', () => dropConnection(sock));
});

try {
  fs.unlinkSync(opt.socket);
} catch { /* no stale socket */ }
server.on('error', (err) => {
  process.stderr.write(`broker: cannot listen on ${opt.socket}: ${err.message}\n`);
  process.exit(1);
});
server.listen(opt.socket);

// ---- the simulated Mac's event lines ----------------------------------------

function followEvents(file) {
  let offset = 0;
  let partial = '';
  let decoder = new StringDecoder('utf8');
  setInterval(() => {
    let size;
    try {
      size = fs.statSync(file).size;
    } catch {
      return;
    }
    if (size < offset) {
      offset = 0;
      partial = '';
      decoder = new StringDecoder('utf8');
    }
    if (size === offset) return;
    const buf = Buffer.alloc(Math.min(size - offset, 1 << 20));
    let got;
    try {
      const fd = fs.openSync(file, 'r');
      got = fs.readSync(fd, buf, 0, buf.length, offset);
      fs.closeSync(fd);
    } catch {
      return;
    }
    offset += got;
    const lines = (partial + decoder.write(buf.subarray(0, got))).split('\n');
    partial = lines.pop();
    for (const l of lines) if (l) out(`  · ${clean(l)}`);
  }, 100);
}

if (opt.events) followEvents(opt.events);

// ---- the end ------------------------------------------------------------------

let ending = false;

function shutdown(code) {
  if (ending) return;
  ending = true;
  for (const e of open) e.sock.destroy();
  server.close();
  try {
    fs.unlinkSync(opt.socket);
  } catch { /* already gone */ }
  if (tty) process.stdout.write('\r\x1b[K');
  rl.close();
  process.exit(code);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (err) {
    return err.code === 'EPERM';
  }
  // An ended child stays a zombie until its parent collects it.
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return true;
  }
}

function watch(pid, onEnd) {
  const n = Number(pid);
  if (!Number.isInteger(n) || n <= 0) return;
  const timer = setInterval(() => {
    if (alive(n)) return;
    clearInterval(timer);
    onEnd();
  }, 250);
}

watch(opt['agent-pid'], () => {
  out('The agent has ended.');
  shutdown(0);
});
watch(opt['relay-pid'], () => {
  out('The relay has stopped.');
  shutdown(1);
});

rl.on('SIGINT', () => shutdown(130)); // Ctrl-C while the terminal is in raw mode
rl.on('close', () => {
  inputClosed = true;
  if (!ending) out('Input has ended (Ctrl-D); stopping.');
  shutdown(0);
});
process.on('SIGINT', () => shutdown(130));
process.on('SIGTERM', () => shutdown(143));
process.on('SIGHUP', () => shutdown(129));
