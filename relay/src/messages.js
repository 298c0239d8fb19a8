// Reading and writing the JSON text messages of the three sockets.
//
// Everything a browser sends is checked field by field and, when accepted,
// written out afresh from the checked values, so the agent never receives a
// byte that the relay did not produce itself.

export const agentIdPattern = /^[0-9]{9}$/;
export const tokenPattern = /^[0-9a-f]{32}$/;

export const limits = Object.freeze({
  techMessageBytes: 4096, // the largest browser message: a connect or a "u" text
  secretChars: 1024, // also the longest password
  passwordMinChars: 12,
  nameChars: 64, // a technician name
  textChars: 256, // one "u" message: a key press or a short composed text
  wheelDelta: 10_000, // far beyond one wheel turn, and well inside 32 bits
  keyCode: 255, // browser key codes are one byte
  pingNumber: 2 ** 31 - 1,
});

function parseObject(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  return value;
}

function hasOnly(obj, allowed) {
  return Object.keys(obj).every((k) => allowed.includes(k));
}

const isUnit = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 1;
const isFlag = (v) => v === 0 || v === 1;

// Control characters have key codes of their own; text carries only what is
// printed.
const controlChar = /[\u0000-\u001f\u007f-\u009f]/;

// Browser-side input kinds, each with the exact fields it may carry. A value
// of null means "drop"; otherwise the re-encoded text for the agent.
const techKinds = {
  m(o) {
    if (!hasOnly(o, ['t', 'x', 'y']) || !isUnit(o.x) || !isUnit(o.y)) return null;
    return { t: 'm', x: o.x, y: o.y };
  },
  b(o) {
    if (!hasOnly(o, ['t', 'b', 'd', 'x', 'y'])) return null;
    if (![0, 1, 2].includes(o.b) || !isFlag(o.d) || !isUnit(o.x) || !isUnit(o.y)) return null;
    return { t: 'b', b: o.b, d: o.d, x: o.x, y: o.y };
  },
  w(o) {
    if (!hasOnly(o, ['t', 'dy'])) return null;
    if (typeof o.dy !== 'number' || !Number.isFinite(o.dy) || Math.abs(o.dy) > limits.wheelDelta) return null;
    return { t: 'w', dy: o.dy };
  },
  k(o) {
    if ('u' in o) {
      if (!hasOnly(o, ['t', 'u'])) return null;
      const u = o.u;
      if (typeof u !== 'string' || u.length === 0 || u.length > limits.textChars) return null;
      if (!u.isWellFormed() || controlChar.test(u)) return null;
      return { t: 'k', u };
    }
    if (!hasOnly(o, ['t', 'kc', 'd'])) return null;
    if (!Number.isInteger(o.kc) || o.kc < 0 || o.kc > limits.keyCode || !isFlag(o.d)) return null;
    return { t: 'k', kc: o.kc, d: o.d };
  },
  share(o) {
    return hasOnly(o, ['t']) ? { t: 'share' } : null;
  },
  bye(o) {
    return hasOnly(o, ['t']) ? { t: 'bye' } : null;
  },
  // The console's round-trip probe: answered by the relay, never forwarded.
  ping(o) {
    if (!hasOnly(o, ['t', 'n']) || !Number.isInteger(o.n) || o.n < 0 || o.n > limits.pingNumber) return null;
    return { t: 'ping', n: o.n };
  },
};

// A technician's message after the connect: returns { kind, value, text }
// with the checked fields and their re-encoded text, or null to drop it.
export function readTechInput(data, isBinary) {
  if (isBinary) return null;
  const o = parseObject(data.toString('utf8'));
  if (o === null || typeof o.t !== 'string' || !Object.hasOwn(techKinds, o.t)) return null;
  const out = techKinds[o.t](o);
  return out === null ? null : { kind: o.t, value: out, text: JSON.stringify(out) };
}

// A watch page's message: only {"t":"end"}, the person ending the session
// they watch. Returns true for it, false for anything else.
export function readWatchEnd(data, isBinary) {
  if (isBinary) return false;
  const o = parseObject(data.toString('utf8'));
  return o !== null && o.t === 'end' && hasOnly(o, ['t']);
}

// The technician's first message: {"t":"connect","id":ID} with either
// "login" (the token of a logged-in technician) or "secret" (the shared
// secret). Returns { secret, login, id } with the one not given null, or
// null. The ID is checked later so that a wrong ID and an offline agent
// look the same.
export function readTechConnect(data, isBinary) {
  if (isBinary) return null;
  const o = parseObject(data.toString('utf8'));
  if (o === null || o.t !== 'connect' || !hasOnly(o, ['t', 'secret', 'login', 'id'])) return null;
  if (typeof o.id !== 'string' || o.id.length > 64) return null;
  if ('secret' in o === 'login' in o) return null;
  if ('login' in o) {
    if (typeof o.login !== 'string' || !loginTokenPattern.test(o.login)) return null;
    return { secret: null, login: o.login, id: o.id };
  }
  if (typeof o.secret !== 'string' || o.secret.length === 0 || o.secret.length > limits.secretChars) return null;
  return { secret: o.secret, login: null, id: o.id };
}

export const loginTokenPattern = /^[0-9a-f]{64}$/;

// The one message of a login socket: {"t":"login","name":N,"password":P},
// or {"t":"sessions"|"logout","login":TOKEN}. Returns the checked fields or
// null.
export function readLoginMessage(data, isBinary) {
  if (isBinary) return null;
  const o = parseObject(data.toString('utf8'));
  if (o === null) return null;
  if (o.t === 'login') {
    if (!hasOnly(o, ['t', 'name', 'password'])) return null;
    if (typeof o.name !== 'string' || o.name.length === 0 || o.name.length > limits.nameChars) return null;
    if (typeof o.password !== 'string' || o.password.length === 0 || o.password.length > limits.secretChars) return null;
    return { t: 'login', name: o.name, password: o.password };
  }
  if (o.t === 'sessions' || o.t === 'logout') {
    if (!hasOnly(o, ['t', 'login']) || typeof o.login !== 'string' || !loginTokenPattern.test(o.login)) return null;
    return { t: o.t, login: o.login };
  }
  return null;
}

// An agent's text message: returns { t, id } with the fields the relay
// uses, or null. Agents write lower-case keys and every key, so extra keys
// are expected and ignored.
export function readAgentMessage(data) {
  const o = parseObject(data.toString('utf8'));
  if (o === null || typeof o.t !== 'string') return null;
  return { t: o.t, id: typeof o.id === 'string' ? o.id : '' };
}

export const toAgent = {
  id: (id) => JSON.stringify({ t: 'id', id }),
  request: (token) => JSON.stringify({ t: 'request', token }),
  bye: () => JSON.stringify({ t: 'bye' }),
};

// States a technician is told about.
export const states = Object.freeze({
  waiting: 'waiting',
  accepted: 'accepted',
  rejected: 'rejected',
  offline: 'offline',
  busy: 'busy',
  ended: 'ended',
  userEnded: 'userEnded', // from the watch page, by the person being helped
  agentLost: 'agentLost', // the agent's connection closed
  denied: 'denied',
  loggedOut: 'loggedOut', // the login is no longer valid: log in again
  throttled: 'throttled', // too many failed logins from this address: wait
  restarting: 'restarting', // the relay is stopping; try again shortly
  relayLost: 'relayLost', // the agent's relay in the cluster stopped answering
  unavailable: 'unavailable', // the agent's relay cannot be reached now (NATS away)
});

export const toTech = {
  state: (state) => JSON.stringify({ t: 'state', state }),
  login: (name, login, sessions) => JSON.stringify({ t: 'login', name, login, sessions }),
  sessions: (sessions) => JSON.stringify({ t: 'sessions', sessions }),
  pong: (n) => JSON.stringify({ t: 'pong', n }),
};

export const toWatch = {
  // How long the session has been accepted, so the page can count on.
  session: (ms) => JSON.stringify({ t: 'session', ms }),
};
