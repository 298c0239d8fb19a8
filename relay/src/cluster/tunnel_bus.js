// The tunnels' traffic, on two NATS connections of their own, each on a
// worker thread (tunnel_bus_worker.js): one receives, one sends. Frames
// between relays are most of what a cluster relay moves, and the NATS
// client's work on them (parsing and joining socket reads on the way in;
// joining each message into one buffer and writing it to the socket on the
// way out; the garbage of both) would otherwise take close to half of the
// main thread beside the WebSockets. A busy main thread would also read
// NATS late, and NATS then holds back every relay that sends to it: the
// cluster would stall with its busiest member. The two directions have a
// thread each so that a frame going out never waits behind one coming in.
// What goes to the sending thread is handed over, not copied.
//
// The interface is the part of Bus that tunnels use (tunnel.js):
// subscribe, publish and maxPayload. A subscription has `ready`, which
// resolves once NATS knows of it, so that a relay asks another to start
// talking on a subject only when it is listening there. Everything a relay
// sends on tunnels goes out on one connection, so NATS keeps its order.
//
// A worker that ends unexpectedly is started again, and the receiving one
// given every subscription anew; what was in flight is lost, as on a NATS
// outage, and the tunnels' acknowledgements and heartbeats deal with that.
import { Worker } from 'node:worker_threads';

const workerFile = new URL('./tunnel_bus_worker.js', import.meta.url);
const restartPauseMs = 1_000;
const stuckCloseMs = 2_000;

// One worker and its NATS connection, started again after a pause when it
// ends unexpectedly. onUp(link) runs each time a worker is connected;
// onEvent(message) gets what the worker reports after that.
class WorkerLink {
  constructor(name, options, log, { onUp = () => {}, onEvent = () => {} } = {}) {
    this.name = name;
    this.options = { ...options, name: `${options.name} ${name}` };
    this.log = log;
    this.onUp = onUp;
    this.onEvent = onEvent;
    this.closing = false;
    this.worker = null;
    this.running = false; // whether this.worker is connected and has not ended
    this.maxPayload = null; // the server's, as the worker's connection learnt it
  }

  // Resolves once the worker is connected to NATS.
  start() {
    return new Promise((resolve, reject) => {
      const worker = new Worker(workerFile, { workerData: this.options });
      this.worker = worker;
      let started = false;
      worker.on('message', (m) => {
        if (m.ev !== 'up') {
          this.onEvent(m);
          return;
        }
        started = true;
        this.running = true;
        this.maxPayload = m.maxPayload;
        this.onUp(this);
        resolve();
      });
      worker.on('error', (err) => {
        if (!started) reject(err);
        else this.log('error', `the tunnels' ${this.name} NATS link failed`, { error: err.message });
      });
      worker.on('exit', () => {
        if (this.worker !== worker) return;
        this.running = false;
        if (this.closing || !started) return;
        this.log('warn', `the tunnels' ${this.name} NATS link ended; starting it again`);
        // After a pause, so that a worker that keeps failing does not spin.
        setTimeout(() => this.restart(), restartPauseMs);
      });
    });
  }

  restart() {
    if (this.closing) return;
    this.start().catch((err) => {
      this.log('error', `cannot start the tunnels' ${this.name} NATS link again`, { error: err.message });
      setTimeout(() => this.restart(), restartPauseMs);
    });
  }

  // Dropped while no worker runs, as a message is while NATS is away.
  post(message, transfer) {
    if (this.running) this.worker.postMessage(message, transfer);
  }

  async close() {
    this.closing = true;
    const worker = this.worker;
    // None, or one that has ended: nothing to wait for.
    if (worker === null || worker.threadId === -1) return;
    const ended = new Promise((resolve) => worker.once('exit', resolve));
    worker.postMessage({ op: 'close' });
    // A worker whose NATS is away would wait for it.
    const stuck = setTimeout(() => worker.terminate(), stuckCloseMs);
    await ended;
    clearTimeout(stuck);
  }
}

// Whether `data` is a view of all of its memory, which can then be handed
// to another thread as it is.
const ownsItsMemory = (data) => data.byteOffset === 0 && data.byteLength === data.buffer.byteLength &&
  data.buffer instanceof ArrayBuffer;

export class TunnelBus {
  // options: Bus.open's, for the workers' connections.
  constructor(options, log) {
    this.subs = new Map(); // sid → { subject, onMessage, markReady }
    this.nextSid = 1;
    this.receiving = new WorkerLink('receiving', options, log, {
      onUp: (link) => {
        for (const [sid, s] of this.subs) link.post({ op: 'sub', sid, subject: s.subject });
      },
      onEvent: (m) => this.onEvent(m),
    });
    this.sending = new WorkerLink('sending', options, log);
  }

  // Resolves once both workers are connected to NATS.
  static async open(options, log = () => {}) {
    const bus = new TunnelBus(options, log);
    try {
      await Promise.all([bus.receiving.start(), bus.sending.start()]);
    } catch (err) {
      await bus.close();
      throw err;
    }
    return bus;
  }

  onEvent(m) {
    const s = this.subs.get(m.sid);
    if (s === undefined) return;
    if (m.ev === 'msg') {
      // A handler's fault must not reach the worker's message loop.
      try {
        s.onMessage(Buffer.from(m.data.buffer, m.data.byteOffset, m.data.byteLength));
      } catch {
        // dropped, as a lost message would be
      }
    } else if (m.ev === 'ready') {
      s.markReady();
    }
  }

  maxPayload() {
    return this.sending.maxPayload ?? 1024 * 1024;
  }

  subscribe(subject, onMessage) {
    const sid = this.nextSid++;
    let markReady;
    const ready = new Promise((resolve) => { markReady = resolve; });
    this.subs.set(sid, { subject, onMessage, markReady });
    this.receiving.post({ op: 'sub', sid, subject });
    return {
      ready,
      unsubscribe: () => {
        if (!this.subs.delete(sid)) return;
        markReady();
        this.receiving.post({ op: 'unsub', sid });
      },
    };
  }

  // Takes `data`: the caller must not use it afterwards. A buffer that is
  // all of its memory (a frame's part) goes to the sending thread as it is;
  // a smaller view is copied to exactly its bytes first.
  publish(subject, data) {
    const bytes = ownsItsMemory(data) ? data : new Uint8Array(data);
    this.sending.post({ op: 'pub', subject, data: bytes }, [bytes.buffer]);
  }

  async close() {
    await Promise.all([this.receiving.close(), this.sending.close()]);
  }
}
