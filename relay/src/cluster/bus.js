// The relay's link to NATS: one connection, kept up for the life of the
// process. It reconnects by itself after an outage; while it is down the
// relay refuses what needs another relay and carries on with the rest.
import fs from 'node:fs';
import { EventEmitter } from 'node:events';
import { connect, credsAuthenticator, usernamePasswordAuthenticator } from 'nats';

// A credentials file is either a NATS user credentials file (JWT and seed,
// as `nsc` writes them) or one line `user:password`. It is read here, never
// taken from the command line.
export function authenticatorFrom(file) {
  if (file === null) return undefined;
  const text = fs.readFileSync(file, 'utf8');
  if (text.includes('BEGIN NATS USER JWT')) return credsAuthenticator(new TextEncoder().encode(text));
  const line = text.split('\n')[0].replace(/\s+$/, '');
  const colon = line.indexOf(':');
  if (colon <= 0) throw new Error(`${file} holds neither NATS credentials nor user:password`);
  return usernamePasswordAuthenticator(line.slice(0, colon), line.slice(colon + 1));
}

export class Bus extends EventEmitter {
  constructor(nc) {
    super();
    this.nc = nc;
    this.up = true;
    this.watchStatus();
  }

  static async open({ servers, credentialsFile = null, name }) {
    const nc = await connect({
      servers,
      name,
      authenticator: authenticatorFrom(credentialsFile),
      maxReconnectAttempts: -1,
      reconnectTimeWait: 500,
      waitOnFirstConnect: true,
      pingInterval: 5_000,
      maxPingOut: 2,
    });
    return new Bus(nc);
  }

  async watchStatus() {
    for await (const s of this.nc.status()) {
      if (s.type === 'disconnect' && this.up) {
        this.up = false;
        this.emit('down');
      } else if (s.type === 'reconnect' && !this.up) {
        this.up = true;
        this.emit('up');
      }
    }
  }

  maxPayload() {
    return this.nc.info?.max_payload ?? 1024 * 1024;
  }

  // Calls onMessage(data: Buffer, msg) for each message; returns the
  // subscription.
  subscribe(subject, onMessage, options = {}) {
    return this.nc.subscribe(subject, {
      ...options,
      callback: (err, msg) => {
        if (err !== null) return;
        // A handler's fault must not reach the NATS client's own loop.
        try {
          onMessage(Buffer.from(msg.data.buffer, msg.data.byteOffset, msg.data.byteLength), msg);
        } catch {
          // dropped, as a lost message would be
        }
      },
    });
  }

  // Publishing while NATS is away buffers in the client up to its limit and
  // then fails; a lost message is the same as a lost packet to the tunnel.
  publish(subject, data) {
    try {
      this.nc.publish(subject, data);
    } catch {
      // as above
    }
  }

  // Answers a request; an answer that cannot go out (NATS closed meanwhile)
  // is lost like any other message, never thrown.
  static reply(msg, data) {
    try {
      msg.respond(data);
    } catch {
      // as above
    }
  }

  // Resolves once the server has taken everything sent so far (or the
  // connection is gone).
  async flush() {
    try {
      await this.nc.flush();
    } catch {
      // as above
    }
  }

  // Resolves to the reply's bytes, or null when nobody answers in time.
  async request(subject, data, timeoutMs) {
    try {
      const m = await this.nc.request(subject, data, { timeout: timeoutMs });
      return Buffer.from(m.data);
    } catch {
      return null;
    }
  }

  jetstream() {
    return this.nc.jetstream();
  }

  async close() {
    try {
      await this.nc.drain();
    } catch {
      await this.nc.close().catch(() => {});
    }
  }
}
