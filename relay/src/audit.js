// The audit trail: who logged in, who asked to see which computer, what the
// person answered, and how each session ended, one JSON line per event in a
// file per day (UTC) under audit/ in the data directory. Lines are appended
// as they happen and the file is synced when a session ends, so a crash
// loses at most a torn last line. Passwords, secrets, login tokens and
// session tokens never reach it.
import fs from 'node:fs';
import path from 'node:path';

export const defaultRetentionDays = 365;
const dayFile = /^(\d{4}-\d{2}-\d{2})\.jsonl$/;
const dayMs = 24 * 60 * 60 * 1000;
const inputKinds = ['m', 'b', 'w', 'k'];
// How many of a technician's sessions the console lists, and how many of the
// newest day files are searched for them.
const lastSessionsCount = 10;
const lastSessionsDays = 31;

export const auditDir = (dataDir) => path.join(dataDir, 'audit');
const dayOf = (ms) => new Date(ms).toISOString().slice(0, 10);

export class AuditTrail {
  // onError(message) hears of a write that failed; the relay carries on.
  constructor(dataDir, { retentionDays = defaultRetentionDays, onError = () => {}, now = Date.now } = {}) {
    this.dir = auditDir(dataDir);
    this.retentionDays = retentionDays;
    this.onError = onError;
    this.now = now;
    this.day = null;
    this.fd = null;
    this.open = new Map(); // session id → counts of a running session
    // technician → their last sessions, newest first: read from the files
    // once, then kept up as sessions end, since the console asks after every
    // session. Dropped when a new day's file starts, which changes the files
    // searched.
    this.recent = new Map();
  }

  // Creates the directory; returns null or an error message.
  start() {
    try {
      fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    } catch (err) {
      return `cannot create ${this.dir}: ${err.code ?? err.message}`;
    }
    this.prune();
    return null;
  }

  // Removes the files of days older than the retention.
  prune() {
    const oldest = dayOf(this.now() - this.retentionDays * dayMs);
    let names = [];
    try {
      names = fs.readdirSync(this.dir);
    } catch {
      return;
    }
    for (const name of names) {
      const m = dayFile.exec(name);
      if (m && m[1] < oldest) fs.rmSync(path.join(this.dir, name), { force: true });
    }
  }

  fileFor(ms) {
    const day = dayOf(ms);
    if (day === this.day && this.fd !== null) return this.fd;
    this.closeFile();
    this.fd = fs.openSync(path.join(this.dir, `${day}.jsonl`), 'a', 0o600);
    if (day !== this.day) this.recent.clear();
    this.day = day;
    this.prune();
    return this.fd;
  }

  // Returns whether the line was written.
  write(record, ms = this.now()) {
    try {
      fs.writeSync(this.fileFor(ms), JSON.stringify({ time: new Date(ms).toISOString(), ...record }) + '\n');
      return true;
    } catch (err) {
      this.onError(`cannot write the audit trail in ${this.dir}: ${err.code ?? err.message}`);
      return false;
    }
  }

  sync() {
    if (this.fd === null) return;
    try {
      fs.fsyncSync(this.fd);
    } catch (err) {
      this.onError(`cannot sync the audit trail: ${err.code ?? err.message}`);
    }
  }

  closeFile() {
    if (this.fd === null) return;
    this.sync();
    fs.closeSync(this.fd);
    this.fd = null;
  }

  close() {
    this.closeFile();
  }

  // ---- the events of the hub and the logins (see events.js) ----

  login({ technician, address, result }) {
    this.write({ event: 'login', technician, address, result });
  }

  requested(s) {
    this.open.set(s.id, { frames: 0, bytes: 0, input: Object.fromEntries(inputKinds.map((k) => [k, 0])), share: 0 });
    this.write({ event: 'request', session: s.id, technician: s.technician, address: s.techAddress, agent: s.agentId });
  }

  refusedRequest({ technician, address, agentId, state }) {
    this.write({ event: 'request', technician, address, agent: agentId, result: state });
  }

  answered(s, answer) {
    this.write({ event: 'consent', session: s.id, technician: s.technician, agent: s.agentId, answer });
  }

  input(s, kind) {
    const c = this.open.get(s.id);
    if (c === undefined) return;
    if (kind === 'share') {
      c.share++;
      this.write({ event: 'share', session: s.id, technician: s.technician, agent: s.agentId });
    } else if (Object.hasOwn(c.input, kind)) {
      c.input[kind]++;
    }
  }

  frame(s, bytes) {
    const c = this.open.get(s.id);
    if (c === undefined) return;
    c.frames++;
    c.bytes += bytes;
  }

  ended(s, reason) {
    const c = this.open.get(s.id) ?? { frames: 0, bytes: 0, input: {}, share: 0 };
    this.open.delete(s.id);
    const ms = this.now();
    const record = {
      event: 'end', session: s.id, technician: s.technician, agent: s.agentId, reason,
      durationMs: ms - s.requestedAt, frames: c.frames, bytes: c.bytes, input: c.input, share: c.share,
    };
    const written = this.write(record, ms);
    this.sync();
    const recent = this.recent.get(s.technician);
    if (written && recent !== undefined) {
      recent.unshift(listed({ time: new Date(ms).toISOString(), ...record }));
      recent.length = Math.min(recent.length, lastSessionsCount);
    }
  }

  // The technician's last sessions, newest first, for the console.
  lastSessions(name) {
    let recent = this.recent.get(name);
    if (recent === undefined) {
      recent = this.readLastSessions(name);
      this.recent.set(name, recent);
    }
    return recent.slice();
  }

  readLastSessions(name) {
    const found = [];
    for (const file of dayFiles(this.dir).reverse().slice(0, lastSessionsDays)) {
      const ends = readLines(path.join(this.dir, file)).filter((r) => r.event === 'end' && r.technician === name);
      for (const r of ends.reverse()) {
        const session = listed(r);
        if (session === null) continue;
        found.push(session);
        if (found.length === lastSessionsCount) return found;
      }
    }
    return found;
  }
}

// A session as the console's list shows it, from its end record; null for a
// foreign line whose start cannot be worked out.
function listed(r) {
  const started = new Date(Date.parse(r.time) - (r.durationMs ?? 0));
  if (Number.isNaN(started.getTime())) return null;
  return { started: started.toISOString(), agent: r.agent, durationMs: r.durationMs, reason: r.reason };
}

function dayFiles(dir) {
  try {
    return fs.readdirSync(dir).filter((n) => dayFile.test(n)).sort();
  } catch {
    return [];
  }
}

// The records of one file; a torn or foreign line is skipped.
function readLines(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  const out = [];
  for (const line of text.split('\n')) {
    if (line === '') continue;
    try {
      const r = JSON.parse(line);
      if (r !== null && typeof r === 'object' && typeof r.time === 'string' && typeof r.event === 'string') out.push(r);
    } catch {
      // skipped
    }
  }
  return out;
}

// Parses a --since value: a day (taken as its start, UTC) or a date and time
// with a zone. Returns milliseconds or null. Date.parse rolls 30 February
// over into March; such a day is refused instead.
export function parseSince(text) {
  const m = /^(\d{4}-\d{2}-\d{2})(T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2}))?$/.exec(text);
  if (m === null) return null;
  const dayStart = Date.parse(`${m[1]}T00:00:00Z`);
  if (Number.isNaN(dayStart) || new Date(dayStart).toISOString().slice(0, 10) !== m[1]) return null;
  if (m[2] === undefined) return dayStart;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// The records of dataDir that pass the filter, oldest first. filter:
// { sinceMs, agent, technician }, each optional.
export function readAudit(dataDir, { sinceMs = null, agent = null, technician = null } = {}) {
  const dir = auditDir(dataDir);
  const firstDay = sinceMs === null ? '' : dayOf(sinceMs);
  const out = [];
  for (const file of dayFiles(dir)) {
    if (file.slice(0, 10) < firstDay) continue;
    for (const r of readLines(path.join(dir, file))) {
      if (sinceMs !== null && !(Date.parse(r.time) >= sinceMs)) continue;
      if (agent !== null && r.agent !== agent) continue;
      if (technician !== null && r.technician !== technician) continue;
      out.push(r);
    }
  }
  return out;
}

// What the table shows of a record beyond its fixed columns.
function details(r) {
  switch (r.event) {
    case 'login':
      return r.result;
    case 'request':
      return r.result ?? '';
    case 'consent':
      return r.answer;
    case 'end': {
      const input = Object.entries(r.input ?? {}).map(([k, n]) => `${k}=${n}`).join(' ');
      return `${r.reason}, ${formatDuration(r.durationMs)}, ${r.frames} frames, ${r.bytes} bytes, input ${input}, share ${r.share}`;
    }
    default:
      return '';
  }
}

export function formatDuration(ms) {
  const s = Math.max(0, Math.round((ms ?? 0) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n) => String(n).padStart(2, '0');
  return `${h}:${pad(m)}:${pad(s % 60)}`;
}

// Anything an outsider could have typed (a login name) is shown without
// control characters, so it cannot move the terminal's cursor or colour.
const shown = (v) => String(v ?? '-').replace(/[\u0000-\u001f\u007f-\u009f]/g, '?');

const columns = [
  ['TIME', (r) => r.time.replace('T', ' ').replace(/\.\d+Z$/, 'Z')],
  ['EVENT', (r) => r.event],
  ['TECHNICIAN', (r) => (r.technician === null ? '(secret)' : r.technician)],
  ['AGENT', (r) => r.agent],
  ['ADDRESS', (r) => r.address],
  ['SESSION', (r) => r.session],
  ['DETAILS', details],
];

export function auditTable(records) {
  const rows = [columns.map(([title]) => title), ...records.map((r) => columns.map(([, cell]) => shown(cell(r))))];
  const widths = columns.map((_, i) => Math.max(...rows.map((row) => row[i].length)));
  return rows.map((row) => row.map((cell, i) => (i === row.length - 1 ? cell : cell.padEnd(widths[i]))).join('  ').trimEnd()).join('\n') + '\n';
}
