// Who may ask for a session: technicians logged in with their account, and
// on a relay set up for it, holders of the shared secret. A login gives the
// console a token that it shows on each connect instead of the password; the
// relay keeps only the token's digest, in memory, so a restart logs everyone
// out.
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import WebSocket from 'ws';
import { readLoginMessage, states, toTech } from './messages.js';
import { addressKey } from './address.js';
import { limitDefaults } from './limits.js';

const digest = (s) => createHash('sha256').update(s, 'utf8').digest();
const closeNormal = 1000;
const closePolicy = 1008;

export const loginLifetimeMs = 12 * 60 * 60 * 1000;

// Comparing digests keeps the comparison constant in time and hides the
// secret's length.
export function secretMatches(given, secretDigest) {
  return timingSafeEqual(digest(given), secretDigest);
}

// A limiter that never holds anyone back, for relays and tests without one.
const noLimiter = { delayMs: () => 0, failed() {}, succeeded() {} };

export class Logins {
  // secret: the shared secret or null; secretWithAccounts: whether it stays
  // valid once accounts exist; book: an AccountBook or null; limiter: the
  // per-address login back-off; events: where login attempts are reported;
  // history(name): resolves to the technician's last sessions.
  constructor({
    secret = null, secretWithAccounts = false, book = null, limiter = noLimiter, events,
    history = async () => [], lifetimeMs = loginLifetimeMs, helloTimeoutMs = 10_000, limits = limitDefaults,
  }) {
    this.checksPerAddress = limits.loginChecksPerAddress;
    this.checksAtOnce = limits.loginChecks;
    this.checking = new Map(); // address key → password checks under way
    this.checkingTotal = 0;
    this.secretDigest = typeof secret === 'string' && secret !== '' ? digest(secret) : null;
    this.secretWithAccounts = secretWithAccounts;
    this.book = book;
    this.limiter = limiter;
    this.events = events;
    this.history = history;
    this.lifetimeMs = lifetimeMs;
    this.helloTimeoutMs = helloTimeoutMs;
    this.tokens = new Map(); // hex digest of a token → { name, expires }
  }

  // Whether the shared secret is accepted at this moment: always without
  // accounts, and with them only where the operator asked for both.
  secretAccepted() {
    if (this.secretDigest === null) return false;
    return this.book === null || this.book.size === 0 || this.secretWithAccounts;
  }

  // Checks the credentials of a connect message (see readTechConnect) from
  // address. Returns { ok: true, technician } with the name, null for the
  // shared secret, or { ok: false, state } with what to tell the technician.
  identify(c, address) {
    if (c.login !== null) {
      const name = this.nameOf(c.login);
      return name === null ? { ok: false, state: states.loggedOut } : { ok: true, technician: name };
    }
    if (this.limiter.delayMs(address) > 0) {
      this.events.emit('login', { technician: null, address, result: 'throttled' });
      return { ok: false, state: states.throttled };
    }
    const ok = this.secretAccepted() && secretMatches(c.secret, this.secretDigest);
    if (ok) this.limiter.succeeded(address);
    else this.limiter.failed(address);
    this.events.emit('login', { technician: null, address, result: ok ? 'ok' : 'failed' });
    return ok ? { ok: true, technician: null } : { ok: false, state: states.denied };
  }

  // The technician a token belongs to, or null when it is unknown, expired
  // or its account is gone.
  nameOf(token) {
    const key = digest(token).toString('hex');
    const entry = this.tokens.get(key);
    if (entry === undefined) return null;
    if (Date.now() >= entry.expires || this.book === null || !this.book.has(entry.name)) {
      this.tokens.delete(key);
      return null;
    }
    return entry.name;
  }

  // Resolves to { ok: true, name, token } or { ok: false, state }.
  async login(name, password, address) {
    const key = addressKey(address);
    const busy = (this.checking.get(key) ?? 0) >= this.checksPerAddress || this.checkingTotal >= this.checksAtOnce;
    if (busy || this.limiter.delayMs(address) > 0) {
      this.events.emit('login', { technician: name, address, result: 'throttled' });
      return { ok: false, state: states.throttled };
    }
    this.checking.set(key, (this.checking.get(key) ?? 0) + 1);
    this.checkingTotal++;
    let ok;
    try {
      ok = this.book !== null && await this.book.verify(name, password);
    } finally {
      this.checkingTotal--;
      const left = this.checking.get(key) - 1;
      if (left === 0) this.checking.delete(key);
      else this.checking.set(key, left);
    }
    const who = name.normalize('NFC');
    this.events.emit('login', { technician: who, address, result: ok ? 'ok' : 'failed' });
    if (!ok) {
      this.limiter.failed(address);
      return { ok: false, state: states.denied };
    }
    this.limiter.succeeded(address);
    const token = randomBytes(32).toString('hex');
    this.sweep();
    this.tokens.set(digest(token).toString('hex'), { name: who, expires: Date.now() + this.lifetimeMs });
    return { ok: true, name: who, token };
  }

  logout(token) {
    this.tokens.delete(digest(token).toString('hex'));
  }

  // Ends every login of name; its running sessions are the hub's to end.
  revoke(name) {
    for (const [key, entry] of this.tokens) {
      if (entry.name === name) this.tokens.delete(key);
    }
  }

  sweep() {
    const now = Date.now();
    for (const [key, entry] of this.tokens) {
      if (now >= entry.expires) this.tokens.delete(key);
    }
  }

  // A login socket carries one request and its answer.
  addSocket(ws, address) {
    ws.on('error', () => {});
    const timer = setTimeout(() => ws.close(closePolicy), this.helloTimeoutMs);
    ws.once('message', async (data, isBinary) => {
      clearTimeout(timer);
      const m = readLoginMessage(data, isBinary);
      if (m === null) {
        ws.close(closePolicy);
        return;
      }
      const reply = await this.answer(m, address);
      if (ws.readyState !== WebSocket.OPEN) return;
      ws.send(reply.text);
      ws.close(reply.ok ? closeNormal : closePolicy);
    });
    ws.on('close', () => clearTimeout(timer));
  }

  async answer(m, address) {
    if (m.t === 'login') {
      const r = await this.login(m.name, m.password, address);
      if (!r.ok) return { ok: false, text: toTech.state(r.state) };
      return { ok: true, text: toTech.login(r.name, r.token, await this.history(r.name)) };
    }
    const name = this.nameOf(m.login);
    if (m.t === 'logout') {
      this.logout(m.login);
      return { ok: true, text: toTech.state(states.loggedOut) };
    }
    if (name === null) return { ok: false, text: toTech.state(states.loggedOut) };
    return { ok: true, text: toTech.sessions(await this.history(name)) };
  }
}
