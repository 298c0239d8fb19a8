// What arrives for the tunnels, read from NATS on a thread of its own.
// Frames between relays are most of what a cluster relay moves, and taking
// them in is the NATS client's costly part (parsing, joining socket reads,
// and the garbage both make). On the main thread beside the WebSockets it
// would also make a busy relay read NATS late; NATS then holds back every
// relay that sends to it, and the cluster stalls with its busiest member.
// Here a worker (tunnel_bus_worker.js) reads at once, whatever the main
// thread is doing. Sending stays on the relay's own NATS link: it is cheap,
// and a hop to another thread would add to every frame's delay.
//
// The interface is the part of Bus that tunnels use (tunnel.js):
// subscribe, publish and maxPayload. A subscription has `ready`, which
// resolves once NATS knows of it, so that a relay asks another to start
// talking on a subject only when it is listening there.
//
// A worker that ends unexpectedly is started again and given every
// subscription anew; what was in flight is lost, as on a NATS outage, and
// the tunnels' acknowledgements and heartbeats deal with that.
import { Worker } from 'node:worker_threads';

const workerFile = new URL('./tunnel_bus_worker.js', import.meta.url);
const restartPauseMs = 1_000;

export class TunnelBus {
  // options: the worker's Bus.open options; sender: the relay's own Bus.
  constructor(options, sender, log) {
    this.options = options;
    this.sender = sender;
    this.log = log;
    this.subs = new Map(); // sid → { subject, onMessage, markReady }
    this.nextSid = 1;
    this.closing = false;
    this.worker = null;
    this.running = false; // whether this.worker has not ended
  }

  // Resolves once the worker is connected to NATS.
  static async open(options, sender, log = () => {}) {
    const bus = new TunnelBus(options, sender, log);
    await bus.start();
    return bus;
  }

  start() {
    return new Promise((resolve, reject) => {
      const worker = new Worker(workerFile, { workerData: this.options });
      this.worker = worker;
      this.running = true;
      let started = false;
      worker.on('message', (m) => {
        if (m.ev === 'up') {
          started = true;
          for (const [sid, s] of this.subs) worker.postMessage({ op: 'sub', sid, subject: s.subject });
          resolve();
        } else {
          this.onEvent(m);
        }
      });
      worker.on('error', (err) => {
        if (!started) reject(err);
        else this.log('error', 'the NATS link of the tunnels failed', { error: err.message });
      });
      worker.on('exit', () => {
        if (this.worker !== worker) return;
        this.running = false;
        if (this.closing || !started) return;
        this.log('warn', 'the NATS link of the tunnels ended; starting it again');
        // After a pause, so that a worker that keeps failing does not spin.
        setTimeout(() => this.restart(), restartPauseMs);
      });
    });
  }

  restart() {
    if (this.closing) return;
    this.start().catch((err) => {
      this.log('error', 'cannot start the NATS link of the tunnels again', { error: err.message });
      setTimeout(() => this.restart(), restartPauseMs);
    });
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
    return this.sender.maxPayload();
  }

  subscribe(subject, onMessage) {
    const sid = this.nextSid++;
    let markReady;
    const ready = new Promise((resolve) => { markReady = resolve; });
    this.subs.set(sid, { subject, onMessage, markReady });
    this.worker.postMessage({ op: 'sub', sid, subject });
    return {
      ready,
      unsubscribe: () => {
        if (!this.subs.delete(sid)) return;
        markReady();
        this.worker.postMessage({ op: 'unsub', sid });
      },
    };
  }

  publish(subject, data) {
    this.sender.publish(subject, data);
  }

  async close() {
    this.closing = true;
    if (!this.running) return;
    const worker = this.worker;
    const ended = new Promise((resolve) => worker.once('exit', resolve));
    worker.postMessage({ op: 'close' });
    const stuck = setTimeout(() => worker.terminate(), 2_000);
    await ended;
    clearTimeout(stuck);
  }
}
