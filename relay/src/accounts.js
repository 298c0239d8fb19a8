// Technician accounts: a name and a scrypt hash of the password each, kept
// in technicians.json in the data directory. The command line edits the
// file; the running relay reads it and notices when it changes.
import fs from 'node:fs';
import path from 'node:path';
import { randomBytes, scrypt, timingSafeEqual } from 'node:crypto';
import { limits } from './messages.js';

export const accountsFileName = 'technicians.json';

// About 0.1 s and 32 MiB per hash: cheap for one login, costly for a guesser
// holding a copy of the file. Stored with each hash, so raising them later
// leaves the existing hashes valid.
export const hashParams = Object.freeze({ N: 2 ** 15, r: 8, p: 1, keylen: 32 });
// Hashes made with less than this are refused at start-up.
const weakest = Object.freeze({ N: 2 ** 14, r: 8, p: 1, keylen: 32 });

export const namePattern = /^[\p{L}\p{N}][\p{L}\p{N}._-]{0,63}$/u;

export function checkName(name) {
  if (typeof name !== 'string' || !namePattern.test(name.normalize('NFC'))) {
    return 'a technician name is 1 to 64 letters, digits, ".", "_" or "-", starting with a letter or digit';
  }
  return null;
}

export function checkPassword(password) {
  const n = [...password].length;
  if (n < limits.passwordMinChars) return `the password needs at least ${limits.passwordMinChars} characters`;
  if (password.length > limits.secretChars) return `the password may have at most ${limits.secretChars} characters`;
  return null;
}

function derive(password, salt, { N, r, p, keylen }) {
  return new Promise((resolve, reject) => {
    // 128 · N · r bytes are needed; Node's default ceiling is just that.
    scrypt(password.normalize('NFC'), salt, keylen, { N, r, p, maxmem: 256 * N * r }, (err, key) => {
      if (err) reject(err);
      else resolve(key);
    });
  });
}

// A new account record for name with password.
export async function hashAccount(name, password, params = hashParams) {
  const salt = randomBytes(16);
  const key = await derive(password, salt, params);
  return {
    name: name.normalize('NFC'),
    scrypt: { ...params },
    salt: salt.toString('base64'),
    hash: key.toString('base64'),
    changed: new Date().toISOString(),
  };
}

// Stands in for an unknown name so that a miss costs the same time as a
// wrong password and does not tell which names exist.
let decoy = null;
function decoyAccount() {
  decoy ??= hashAccount('decoy', randomBytes(16).toString('hex'));
  return decoy;
}

// Resolves true when password matches the record; false for a null record,
// after the same work.
export async function passwordMatches(record, password) {
  const r = record ?? await decoyAccount();
  const want = Buffer.from(r.hash, 'base64');
  let got;
  try {
    got = await derive(password, Buffer.from(r.salt, 'base64'), r.scrypt);
  } catch {
    return false;
  }
  return got.length === want.length && timingSafeEqual(got, want) && record !== null;
}

function checkRecord(r) {
  if (r === null || typeof r !== 'object') return 'an entry is not an object';
  const bad = checkName(r.name);
  if (bad !== null) return `${JSON.stringify(r.name)}: ${bad}`;
  const p = r.scrypt;
  if (p === null || typeof p !== 'object' || ![p.N, p.r, p.p, p.keylen].every(Number.isInteger)) {
    return `${r.name}: the scrypt parameters are missing`;
  }
  if (p.N < weakest.N || p.r < weakest.r || p.p < weakest.p || p.keylen < weakest.keylen || p.N > 2 ** 20 || p.r > 32 || p.p > 16 || p.keylen > 64) {
    return `${r.name}: the scrypt parameters are outside what this relay accepts`;
  }
  if (typeof r.salt !== 'string' || Buffer.from(r.salt, 'base64').length < 16) return `${r.name}: the salt is missing or short`;
  if (typeof r.hash !== 'string' || Buffer.from(r.hash, 'base64').length !== p.keylen) return `${r.name}: the hash is missing or of the wrong length`;
  return null;
}

// Reads the accounts of dataDir. Returns { accounts: Map name → record,
// stamp } or { error }. A missing file is no accounts.
export function readAccounts(dataDir) {
  const file = path.join(dataDir, accountsFileName);
  let text;
  let st;
  try {
    st = fs.statSync(file);
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return { accounts: new Map(), stamp: 'none' };
    return { error: `cannot read ${file}: ${err.code ?? err.message}` };
  }
  if ((st.mode & 0o077) !== 0) {
    return { error: `${file} is readable by other users (mode ${(st.mode & 0o777).toString(8)}); chmod 600 it` };
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return { error: `${file} is not valid JSON` };
  }
  if (doc === null || typeof doc !== 'object' || !Array.isArray(doc.technicians)) {
    return { error: `${file} has no "technicians" list` };
  }
  const accounts = new Map();
  for (const r of doc.technicians) {
    const bad = checkRecord(r);
    if (bad !== null) return { error: `${file}: ${bad}` };
    if (accounts.has(r.name)) return { error: `${file}: ${r.name} appears twice` };
    accounts.set(r.name, r);
  }
  return { accounts, stamp: fileStamp(st) };
}

function fileStamp(st) {
  return `${st.ino}:${st.size}:${st.mtimeMs}:${st.ctimeMs}`;
}

function currentStamp(file) {
  try {
    return fileStamp(fs.statSync(file));
  } catch {
    return 'none';
  }
}

// Replaces the accounts file in one step: a reader sees the old list or the
// new one, never half of either, and a crash leaves one of them whole.
// Returns null or an error message.
export function writeAccounts(dataDir, accounts) {
  const file = path.join(dataDir, accountsFileName);
  const temp = path.join(dataDir, `.${accountsFileName}.${process.pid}.${randomBytes(4).toString('hex')}`);
  const doc = { technicians: [...accounts.values()].sort((a, b) => (a.name < b.name ? -1 : 1)) };
  try {
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    const fd = fs.openSync(temp, 'wx', 0o600);
    try {
      fs.writeSync(fd, JSON.stringify(doc, null, 2) + '\n');
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, file);
    syncDir(dataDir);
    return null;
  } catch (err) {
    fs.rmSync(temp, { force: true });
    return `cannot write ${file}: ${err.code ?? err.message}`;
  }
}

function syncDir(dir) {
  try {
    const fd = fs.openSync(dir, 'r');
    try {
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    // Some file systems cannot sync a directory; the rename stands anyway.
  }
}

// The accounts as the running relay sees them. The file is checked before
// every login, and watched meanwhile (with a periodic look as a fallback for
// file systems whose watch misses events), so that an account removed or
// given a new password is noticed within moments: onRevoked(name) is then
// called for it.
export class AccountBook {
  constructor(dataDir, { checkMs = 2000, onRevoked = () => {}, onError = () => {} } = {}) {
    this.dataDir = dataDir;
    this.file = path.join(dataDir, accountsFileName);
    this.onRevoked = onRevoked;
    this.onError = onError;
    this.accounts = new Map();
    this.stamp = null;
    this.watcher = null;
    this.timer = null;
    this.checkMs = checkMs;
  }

  // Reads the file for the first time; returns null or an error message,
  // which should stop the relay from starting.
  load() {
    const r = readAccounts(this.dataDir);
    if (r.error) return r.error;
    this.accounts = r.accounts;
    this.stamp = r.stamp;
    return null;
  }

  watch() {
    try {
      this.watcher = fs.watch(this.dataDir, (kind, name) => {
        if (name === null || name === accountsFileName) this.refresh();
      });
      this.watcher.on('error', () => {});
    } catch {
      this.watcher = null;
    }
    this.timer = setInterval(() => this.refresh(), this.checkMs);
    this.timer.unref();
  }

  close() {
    this.watcher?.close();
    clearInterval(this.timer);
  }

  get size() {
    return this.accounts.size;
  }

  // Rereads the file when it changed. A file that became unreadable or
  // malformed is reported and the last good list kept, except that a file
  // that is gone means no accounts.
  refresh() {
    const stamp = currentStamp(this.file);
    if (stamp === this.stamp) return;
    const r = readAccounts(this.dataDir);
    if (r.error) {
      this.stamp = stamp;
      this.onError(r.error);
      return;
    }
    const before = this.accounts;
    this.accounts = r.accounts;
    this.stamp = r.stamp;
    for (const [name, old] of before) {
      const now = r.accounts.get(name);
      if (now === undefined || now.hash !== old.hash) this.onRevoked(name);
    }
  }

  has(name) {
    this.refresh();
    return this.accounts.has(name);
  }

  // Resolves true when name and password match a current account.
  async verify(name, password) {
    this.refresh();
    const record = typeof name === 'string' ? this.accounts.get(name.normalize('NFC')) ?? null : null;
    const ok = await passwordMatches(record, password);
    // The file may have changed while the hash was being computed.
    return ok && this.has(record.name) && this.accounts.get(record.name).hash === record.hash;
  }
}
