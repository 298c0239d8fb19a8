// What the system tests stand on: a throw-away CA, the real relay as a child
// process, the built agent on a simulated Mac with stand-in osascript, pbcopy
// and open, a scripted user answering the dialogs, and a scripted technician.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import jpeg from 'jpeg-js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');

// The system build is made with this relay address (scripts/test, preset
// "system"); tests that start a relay listen on its port.
export const relayPort = 18443;
export const agentBinary = process.env.VELASTRO_AGENT_BIN
  ?? path.join(root, 'build', 'system', 'agent', 'velastro-agent');

// The consent prompt, and the user's yes to it.
export const consentRe = /Velastro - Bağlantı İsteği/;
export const evet = 'button returned:Evet, gave up:false';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value or `ms` pass.
export async function waitFor(probe, { ms = 15_000, every = 50, what = 'condition' } = {}) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(every);
  }
}

// Every relay and agent this process started, with the directory to remove
// after it. A test that fails or times out may leave one running; none may
// outlive the test process, or it would go on talking to the next run's
// relay port.
const children = new Map();
process.on('exit', () => {
  for (const [c, dir] of children) {
    c.kill('SIGKILL');
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
});

function started(child, dir = null) {
  children.set(child, dir);
  child.once('exit', () => {
    if (children.get(child) === null) children.delete(child);
  });
  return child;
}

// Forgets a child whose directory its owner has removed.
function finished(child) {
  children.delete(child);
}

export async function tempDir(name) {
  return fsp.mkdtemp(path.join(os.tmpdir(), `velastro-${name}-`));
}

// A CA and a certificate for localhost signed by it; the agent trusts the CA
// through SSL_CERT_FILE.
export async function makeCA(dir) {
  const f = (n) => path.join(dir, n);
  const opts = { timeout: 30_000 };
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=Velastro test CA', '-keyout', f('ca-key.pem'), '-out', f('ca.pem')], opts);
  await run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', '/CN=localhost', '-keyout', f('key.pem'), '-out', f('server.csr')], opts);
  await fsp.writeFile(f('ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  await run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca-key.pem'),
    '-CAcreateserial', '-days', '2', '-extfile', f('ext.cnf'), '-out', f('cert.pem')], opts);
  return { ca: f('ca.pem'), cert: f('cert.pem'), key: f('key.pem') };
}

// ---- the relay ------------------------------------------------------------

export class Relay {
  static async start({ tls, dataDir, secret = 'system-test-secret', port = relayPort, extra = [] }) {
    const r = new Relay();
    r.secret = secret;
    r.args = [path.join(root, 'relay', 'src', 'main.js'), '--host', '127.0.0.1', '--port', String(port),
      '--cert', tls.cert, '--key', tls.key, '--data-dir', dataDir, ...extra];
    await r.launch();
    return r;
  }

  async launch() {
    this.child = started(spawn(process.execPath, this.args, {
      env: { ...process.env, VELASTRO_RELAY_SECRET: this.secret },
      stdio: ['ignore', 'pipe', 'pipe'],
    }));
    // Kept for the failure message: a port still taken by another run shows
    // here.
    let stderr = '';
    this.child.stderr.on('data', (d) => { stderr += d; });
    const lines = readline.createInterface({ input: this.child.stdout });
    this.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`relay did not start: ${stderr}`)), 15_000);
      lines.on('line', (line) => {
        try {
          const ev = JSON.parse(line);
          if (ev.event === 'ready') {
            clearTimeout(timer);
            resolve(ev.port);
          }
        } catch { /* operator text */ }
      });
      this.child.on('exit', (code) => reject(new Error(`relay exited with ${code}: ${stderr}`)));
    });
  }

  // Ends the relay at once, as a crash would: sockets are cut without a
  // closing handshake.
  async kill() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGKILL');
    await exited;
  }

  async restart() {
    await this.kill();
    await this.launch();
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    const t = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(t);
  }
}

// ---- the scripted technician -----------------------------------------------

export class Tech {
  static async connect({ port = relayPort, ca, secret, id }) {
    const t = new Tech();
    t.states = [];
    t.frames = [];
    t.closed = false;
    t.ws = new WebSocket(`wss://localhost:${port}/ws/tech`, { ca: fs.readFileSync(ca) });
    t.ws.on('message', (data, isBinary) => {
      if (isBinary) {
        t.frames.push({ at: Date.now(), data: Buffer.from(data) });
        return;
      }
      const m = JSON.parse(data.toString('utf8'));
      if (m.t === 'state') t.states.push(m.state);
    });
    t.ws.on('close', () => { t.closed = true; });
    t.ws.on('error', () => {});
    await new Promise((resolve, reject) => {
      t.ws.once('open', resolve);
      t.ws.once('error', reject);
    });
    t.send({ t: 'connect', secret, id });
    return t;
  }

  // Connects technicians until one finds the agent online ("waiting"), which
  // it returns.
  static async whenOnline({ port = relayPort, ca, secret, id, ms = 20_000, every = 250 }) {
    return waitFor(async () => {
      const t = await Tech.connect({ port, ca, secret, id });
      await waitFor(() => t.states.length > 0, { what: 'a state' });
      if (t.states[0] === 'waiting') return t;
      t.close();
      return null;
    }, { ms, every, what: 'the agent back online' });
  }

  send(m) {
    this.ws.send(JSON.stringify(m));
  }

  async waitState(state, ms = 15_000) {
    await waitFor(() => this.states.includes(state), { ms, what: `technician state ${state} (seen ${this.states})` });
  }

  async waitFrames(n, ms = 15_000) {
    await waitFor(() => this.frames.length >= n, { ms, what: `${n} frames` });
    return this.frames[this.frames.length - 1];
  }

  close() {
    this.ws.close();
  }
}

// ---- the simulated Mac and the scripted user ------------------------------

const standIns = {
  // Each dialog becomes a file; the test answers it with a second file: the
  // exit status on the first line, the output after it. A dialog whose agent
  // has gone away gives up by itself.
  osascript: `#!/bin/bash
dir="$VELASTRO_TEST_DIALOGS"
name="$(date +%s%N)-$$"
printf '%s' "$2" > "$dir/$name.tmp" && mv "$dir/$name.tmp" "$dir/$name.dialog"
while [ ! -f "$dir/$name.answer" ]; do
  kill -0 "$PPID" 2>/dev/null || exit 1
  sleep 0.05
done
code=$(head -n 1 "$dir/$name.answer")
tail -n +2 "$dir/$name.answer"
exit "$code"
`,
  pbcopy: `#!/bin/bash
cat > "$VELASTRO_TEST_DIALOGS/clipboard"
`,
  open: `#!/bin/bash
printf '%s\\n' "$1" >> "$VELASTRO_TEST_DIALOGS/opened"
`,
};

// Writes the simulated screen: a BGRA picture drawn by fill(x, y) → [r, g, b].
export async function writeScreen(simDir, w, h, fill) {
  const header = Buffer.from(`${w} ${h}\n`);
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const [r, g, b] = fill(x, y);
      const o = (y * w + x) * 4;
      px[o] = b; px[o + 1] = g; px[o + 2] = r; px[o + 3] = 255;
    }
  }
  const tmp = path.join(simDir, `screen.${process.pid}.tmp`);
  await fsp.writeFile(tmp, Buffer.concat([header, px]));
  await fsp.rename(tmp, path.join(simDir, 'screen'));
}

// Four coloured quarters: easy to recognise after JPEG loss.
export const quarters = (w, h) => (x, y) => {
  const right = x >= w / 2;
  const bottom = y >= h / 2;
  if (!right && !bottom) return [220, 30, 30];
  if (right && !bottom) return [30, 200, 40];
  if (!right && bottom) return [30, 40, 210];
  return [240, 240, 240];
};

export function decodeJpeg(buf) {
  return jpeg.decode(buf, { useTArray: true, formatAsRGBA: true });
}

// RGB of the pixel at (x, y) of a decoded image.
export function pixel(img, x, y) {
  const o = (y * img.width + x) * 4;
  return [img.data[o], img.data[o + 1], img.data[o + 2]];
}

export function near(a, b, tolerance = 40) {
  return a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}

export class Agent {
  // home, sim and dialogs are fresh directories unless given (a restart of the
  // program keeps its home, so its ID file). `simFiles` are written into the
  // simulation directory before the start: { name: content }. With
  // `stackKiB` the agent starts under that stack limit (`ulimit -s`), which
  // on Linux is also the default stack of every thread it does not size.
  static async start({
    tls, home, sim, screen = { w: 640, h: 400 }, env = {}, simFiles = {}, stackKiB,
  } = {}) {
    const a = new Agent();
    a.base = await tempDir('agent');
    a.home = home ?? path.join(a.base, 'home');
    a.sim = sim ?? path.join(a.base, 'sim');
    a.dialogs = path.join(a.base, 'dialogs');
    a.bin = path.join(a.base, 'bin');
    for (const d of [a.home, a.sim, a.dialogs, a.bin]) await fsp.mkdir(d, { recursive: true });
    for (const [name, text] of Object.entries(standIns)) {
      await fsp.writeFile(path.join(a.bin, name), text, { mode: 0o755 });
    }
    if (screen) await writeScreen(a.sim, screen.w, screen.h, quarters(screen.w, screen.h));
    for (const [name, content] of Object.entries(simFiles)) await fsp.writeFile(path.join(a.sim, name), content);
    a.answered = new Set();
    const [file, args] = stackKiB === undefined ? [agentBinary, []]
      : ['/bin/sh', ['-c', `ulimit -s ${stackKiB} && exec "$0"`, agentBinary]];
    a.child = started(spawn(file, args, {
      env: {
        PATH: `${a.bin}:${process.env.PATH}`,
        HOME: a.home,
        TMPDIR: os.tmpdir(),
        VELASTRO_SIM: a.sim,
        VELASTRO_TEST_DIALOGS: a.dialogs,
        SSL_CERT_FILE: tls.ca,
        ...env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    }), a.base);
    a.stderr = '';
    a.child.stderr.on('data', (d) => { a.stderr += d; });
    a.exit = new Promise((r) => a.child.once('exit', (code, signal) => r({ code, signal })));
    return a;
  }

  get pid() {
    return this.child.pid;
  }

  // Dialogs shown and not answered yet, oldest first: [{ name, script }].
  async openDialogs() {
    const names = (await fsp.readdir(this.dialogs)).filter((n) => n.endsWith('.dialog')).sort();
    const out = [];
    for (const n of names) {
      const name = n.slice(0, -'.dialog'.length);
      if (this.answered.has(name)) continue;
      out.push({ name, script: await fsp.readFile(path.join(this.dialogs, n), 'utf8') });
    }
    return out;
  }

  // Waits for an open dialog whose script matches `re`.
  async dialog(re, ms = 15_000) {
    return waitFor(async () => (await this.openDialogs()).find((d) => re.test(d.script)),
      { ms, what: `a dialog matching ${re}` });
  }

  async answer(d, output, code = 0) {
    this.answered.add(d.name);
    const tmp = path.join(this.dialogs, `${d.name}.answer.tmp`);
    await fsp.writeFile(tmp, `${code}\n${output}\n`);
    await fsp.rename(tmp, path.join(this.dialogs, `${d.name}.answer`));
  }

  // The ID shown in the ID window, without the grouping spaces.
  async shownID(ms = 20_000) {
    const d = await this.dialog(/Bağlantı ID'niz/, ms);
    const m = /Bağlantı ID'niz:\n\n {10}([0-9 ]+)\n/.exec(d.script);
    if (!m) throw new Error(`no ID in the ID window: ${d.script}`);
    return { dialog: d, grouped: m[1], id: m[1].replaceAll(' ', '') };
  }

  async events() {
    try {
      const text = await fsp.readFile(path.join(this.sim, 'events'), 'utf8');
      return text.split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  async waitEvents(pred, ms = 10_000, what = 'events') {
    return waitFor(async () => {
      const ev = await this.events();
      return pred(ev) ? ev : null;
    }, { ms, what });
  }

  async opened() {
    try {
      return (await fsp.readFile(path.join(this.dialogs, 'opened'), 'utf8')).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  async clipboard() {
    try {
      return await fsp.readFile(path.join(this.dialogs, 'clipboard'), 'utf8');
    } catch {
      return null;
    }
  }

  // Thread count, open descriptors and resident memory (KiB) of the agent.
  async figures() {
    const status = await fsp.readFile(`/proc/${this.pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
    const fds = (await fsp.readdir(`/proc/${this.pid}/fd`)).length;
    return { threads: field('Threads'), fds, rssKiB: field('VmRSS') };
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exit;
    await fsp.rm(this.base, { recursive: true, force: true });
    finished(this.child);
  }
}

// ---- a scripted relay for the faults the real one never makes --------------

// Speaks the agent side of the protocol under the test's control. Each agent
// connection is recorded: its text messages, binary frames and pongs.
export class FakeRelay {
  static async start({ tls, port = relayPort }) {
    const https = await import('node:https');
    const { WebSocketServer } = await import('ws');
    const r = new FakeRelay();
    r.conns = [];
    r.server = https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) });
    r.wss = new WebSocketServer({ server: r.server, path: '/ws/agent', maxPayload: 8 << 20 });
    r.wss.on('connection', (ws) => {
      const c = { ws, texts: [], frames: [], pongs: 0, closed: false, at: Date.now() };
      r.conns.push(c);
      ws.on('message', (data, isBinary) => {
        if (isBinary) {
          c.frames.push({ at: Date.now(), size: data.length, accepted: c.accepted === true });
          return;
        }
        const m = JSON.parse(data.toString('utf8'));
        c.texts.push(m);
        if (m.t === 'accept') c.accepted = true;
      });
      ws.on('pong', () => { c.pongs += 1; });
      ws.on('close', () => { c.closed = true; });
      ws.on('error', () => {});
    });
    await new Promise((resolve) => r.server.listen(port, '127.0.0.1', resolve));
    return r;
  }

  async connection(n, ms = 15_000) {
    await waitFor(() => this.conns.length >= n, { ms, what: `agent connection ${n}` });
    return this.conns[n - 1];
  }

  async text(c, pred, ms = 15_000) {
    return waitFor(() => c.texts.find(pred), { ms, what: 'a message from the agent' });
  }

  send(c, m) {
    c.ws.send(JSON.stringify(m));
  }

  // Answers the hello with an ID, as the relay does.
  async greet(c, id = '123456789') {
    await this.text(c, (m) => m.t === 'hello');
    this.send(c, { t: 'id', id });
  }

  // Waits until the agent has handled everything sent before: its pong to a
  // ping is written by the read that follows.
  async barrier(c, ms = 5000) {
    const seen = c.pongs;
    c.ws.ping();
    await waitFor(() => c.pongs > seen, { ms, what: 'the pong' });
  }

  async stop() {
    for (const c of this.conns) c.ws.terminate();
    this.wss.close();
    await new Promise((r) => this.server.close(r));
  }
}

export const newToken = () => [...Array(32)].map(() => '0123456789abcdef'[Math.floor(Math.random() * 16)]).join('');
