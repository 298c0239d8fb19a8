// One of the tunnels' NATS connections, on its own thread (see
// tunnel_bus.js). It publishes what it is given, subscribes and passes on
// what arrives; it keeps no state beyond the subscriptions it was asked for.
import { parentPort, workerData } from 'node:worker_threads';
import { Bus } from './bus.js';

const bus = await Bus.open(workerData);
const subs = new Map(); // sid → NATS subscription

function subscribe(sid, subject) {
  subs.get(sid)?.unsubscribe();
  subs.set(sid, bus.subscribe(subject, (data) => {
    // A copy of exactly the message: the NATS client's bytes are a view of
    // a larger read, which must not be handed over whole. Its own memory,
    // not from Node's shared pool, and not zeroed first.
    const bytes = Buffer.allocUnsafeSlow(data.length);
    bytes.set(data);
    parentPort.postMessage({ ev: 'msg', sid, data: bytes }, [bytes.buffer]);
  }));
  // Once NATS has answered a ping after the subscription, it knows of it.
  bus.flush().then(() => parentPort.postMessage({ ev: 'ready', sid }));
}

function unsubscribe(sid) {
  subs.get(sid)?.unsubscribe();
  subs.delete(sid);
}

parentPort.on('message', (m) => {
  switch (m.op) {
    case 'pub':
      bus.publish(m.subject, m.data);
      break;
    case 'sub':
      subscribe(m.sid, m.subject);
      break;
    case 'unsub':
      unsubscribe(m.sid);
      break;
    case 'close':
      bus.close().finally(() => process.exit(0));
      break;
    default:
      break;
  }
});

parentPort.postMessage({ ev: 'up', maxPayload: bus.maxPayload() });
