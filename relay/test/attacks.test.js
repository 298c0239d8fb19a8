// What an outsider tries against the relay, each against a real relay on
// loopback: freezing it, taking or squatting an agent's ID, filling its
// memory, ID store and connection table, guessing the secret, and answering
// a session that is over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { IdStore } from '../src/ids.js';
import {
  Peer, acceptedSession, agentKey, connectAgent, connectTech, drain, helloFields, startTestRelay, tempDir, testSecret,
} from '../testing/peers.js';
import { slowUplink } from '../testing/slow_proxy.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const KiB = 1024;
const MiB = 1024 * KiB;

async function roundTrip(session, x) {
  session.tech.send({ t: 'm', x, y: 0.5 });
  assert.deepEqual(await session.agent.nextJson('the move'), { t: 'm', x, y: 0.5 });
}

async function openAgentSocket(relay) {
  const peer = new Peer(`${relay.base}/ws/agent`, relay.ca);
  await peer.opened;
  return peer;
}

// A TCP connection that completes no TLS handshake; resolves once the relay
// has taken or refused it, to 'open' or 'closed'.
function silentConnection(relay, localAddress) {
  return new Promise((resolve) => {
    const socket = net.connect({ port: relay.port, host: '127.0.0.1', localAddress });
    socket.on('error', () => {});
    socket.once('close', () => resolve({ socket, state: 'closed' }));
    socket.once('connect', () => setTimeout(() => resolve({ socket, state: socket.destroyed ? 'closed' : 'open' }), 100));
  });
}

const attacks = [
  {
    name: 'a 16 MiB message of nested arrays is refused unparsed while a technician works',
    async run(t) {
      const relay = await startTestRelay(t);
      const session = await acceptedSession(relay);
      const nested = '['.repeat(8 * MiB) + ']'.repeat(8 * MiB);
      const beforeHello = await openAgentSocket(relay);
      const afterHello = await connectAgent(relay);
      beforeHello.send(nested);
      afterHello.send(nested);
      await roundTrip(session, 0.25);
      assert.equal(await beforeHello.closedWith(), 1009);
      assert.equal(await afterHello.closedWith(), 1009);
      // The text limit itself, in an accepted session.
      session.agent.send(JSON.stringify({ t: 'bye', u: 'x'.repeat(4 * KiB) }));
      assert.equal(await session.agent.closedWith(), 1009);
    },
  },
  {
    name: 'a holder busy sending a frame on a slow uplink keeps its ID and session',
    async run(t) {
      const relay = await startTestRelay(t, { holderProbeMs: 300 });
      const key = await agentKey(0);
      const uplink = await slowUplink(t, relay.port, 200 * KiB);
      const session = await acceptedSession(relay, { key, url: `wss://127.0.0.1:${uplink}/ws/agent` });
      const frame = Buffer.alloc(600 * KiB, 7);
      session.agent.send(frame);
      // The same agent's second connection offers the ID while the first is
      // still pushing the frame, its pong queued behind it.
      await sleep(50);
      const second = await connectAgent(relay, session.agent.id, { key });
      assert.notEqual(second.id, session.agent.id);
      assert.equal((await session.tech.nextBinary('the frame')).length, frame.length);
      assert.equal(session.agent.closed, null);
      await roundTrip(session, 0.75);
    },
  },
  {
    name: 'an ID cannot be squatted, offline or online, with or without a key',
    async run(t) {
      const relay = await startTestRelay(t);
      const [owner, other] = await Promise.all([agentKey(0), agentKey(1)]);
      const victim = await connectAgent(relay, '', { key: owner });
      const id = victim.id;
      const squatters = [{ key: other }, { key: null }];
      for (const s of squatters) assert.notEqual((await connectAgent(relay, id, s)).id, id, 'online');
      victim.close();
      await victim.closedWith();
      await sleep(100);
      for (const s of squatters) assert.notEqual((await connectAgent(relay, id, s)).id, id, 'offline');
      // The technician who enters the ID reaches the real agent once it is back.
      const back = await connectAgent(relay, id, { key: owner });
      assert.equal(back.id, id);
      const tech = await connectTech(relay, id);
      assert.equal((await tech.nextJson('waiting')).state, 'waiting');
      assert.equal((await back.nextJson('the request')).t, 'request');
    },
  },
  {
    name: 'the ID store stays within its bound, and says so, and forgets IDs not seen for long',
    async run(t) {
      const file = path.join(tempDir(t), 'ids.txt');
      const keys = await Promise.all([0, 1, 2].map(agentKey));
      const log = [];
      let now = Date.now();
      const store = () => new IdStore(file, { maxIds: 2, expiryDays: 90, now: () => now, log: (event) => log.push(event) });
      const first = await startTestRelay(t, { ids: store() });
      const ids = [];
      for (const key of keys) {
        const agent = await connectAgent(first, '', { key });
        ids.push(agent.id);
        agent.close();
      }
      assert.equal(fs.readFileSync(file, 'utf8').trim().split('\n').length, 2);
      assert.deepEqual(log, ['agent ID store full; new IDs are not kept']);
      await first.close();
      const again = await startTestRelay(t, { ids: store() });
      const back = [];
      for (const [i, key] of keys.entries()) {
        const agent = await connectAgent(again, ids[i], { key });
        back.push(agent.id);
        agent.close();
        await agent.closedWith();
      }
      assert.deepEqual(back.slice(0, 2), ids.slice(0, 2));
      assert.notEqual(back[2], ids[2]);
      // An ID unseen for 90 days still holds; unseen for 91, it is gone.
      now += 90 * 86_400_000;
      await sleep(50);
      assert.equal((await connectAgent(again, ids[0], { key: keys[0] })).id, ids[0]);
      now += 86_400_000;
      assert.notEqual((await connectAgent(again, ids[1], { key: keys[1] })).id, ids[1]);
    },
  },
  {
    name: 'unfinished messages are bounded per connection and relay-wide',
    async run(t) {
      const relay = await startTestRelay(t, { limits: { unfinishedBudgetBytes: 2 * MiB } });
      // Without a session an agent may hold no more than a text message.
      const idle = await Promise.all([1, 2, 3].map(() => connectAgent(relay)));
      for (const a of idle) a.ws.send(Buffer.alloc(MiB), { binary: true, fin: false });
      for (const a of idle) assert.equal(await a.closedWith(), 1009);
      // In sessions, past the budget the biggest holder goes.
      const big = await acceptedSession(relay);
      const small = await acceptedSession(relay);
      big.agent.ws.send(Buffer.alloc(1.5 * MiB), { binary: true, fin: false });
      await sleep(200);
      small.agent.ws.send(Buffer.alloc(MiB), { binary: true, fin: false });
      assert.equal(await big.agent.closedWith(), 1013);
      small.agent.ws.send(Buffer.alloc(10), { binary: true, fin: true });
      assert.equal((await small.tech.nextBinary('the finished frame')).length, MiB + 10);
    },
  },
  {
    name: 'failed logins from one address are slowed and logged',
    async run(t) {
      const baseMs = 300;
      const logins = [];
      const relay = await startTestRelay(t, { limits: { loginBaseDelayMs: baseMs }, observers: [{ login: (e) => logins.push(e) }] });
      const agent = await connectAgent(relay);
      const attempt = async (secret) => {
        const tech = await connectTech(relay, agent.id, secret);
        return (await tech.nextJson('the answer')).state;
      };
      for (let i = 0; i < 5; i++) assert.equal(await attempt('guess'), 'denied');
      // Now even the right secret is not tried until the wait is over.
      assert.equal(await attempt(testSecret), 'throttled');
      await sleep(baseMs * 1.5);
      assert.equal(await attempt('guess'), 'denied');
      assert.equal(await attempt(testSecret), 'throttled');
      await sleep(baseMs * 3);
      assert.equal(await attempt(testSecret), 'waiting');
      assert.equal(await attempt('guess'), 'denied');
      assert.deepEqual(logins.map((l) => [l.address, l.result]), [
        ...Array(5).fill(['127.0.0.1', 'failed']), ['127.0.0.1', 'throttled'], ['127.0.0.1', 'failed'],
        ['127.0.0.1', 'throttled'], ['127.0.0.1', 'ok'], ['127.0.0.1', 'failed'],
      ]);
    },
  },
  {
    name: 'an answer sent after its session ended does not count for the next one',
    async run(t) {
      const relay = await startTestRelay(t);
      const agent = new Peer(`${relay.base}/ws/agent`, relay.ca, { autoPong: false });
      const pings = [];
      agent.ws.on('ping', (data) => pings.push(data));
      await agent.opened;
      agent.send({ t: 'hello', id: '', ...helloFields });
      const { id } = await agent.nextJson('the id');
      const first = await connectTech(relay, id);
      await first.nextJson('waiting');
      await agent.nextJson('the first request');
      first.close();
      assert.equal((await agent.nextJson('bye')).t, 'bye');
      // The person said yes to the first request just too late.
      agent.send({ t: 'accept', os: 'darwin' });
      const second = await connectTech(relay, id);
      assert.equal((await second.nextJson('waiting')).state, 'waiting');
      assert.deepEqual(await drain(agent, 200), []);
      assert.deepEqual(await drain(second), []);
      // The agent shows it read the end; now the second request goes out.
      assert.equal(pings.length, 1);
      agent.ws.pong(pings[0]);
      assert.equal((await agent.nextJson('the second request')).t, 'request');
      agent.send({ t: 'reject' });
      assert.equal((await second.nextJson('rejected')).state, 'rejected');
    },
  },
  {
    name: 'silent connections are capped per address and relay-wide, and cut after the handshake time',
    async run(t) {
      const relay = await startTestRelay(t, { limits: { pendingPerAddress: 3, connections: 6, handshakeMs: 2_500 } });
      const silent = [];
      for (let i = 0; i < 4; i++) silent.push(await silentConnection(relay, '127.0.0.2'));
      t.after(() => silent.forEach((s) => s.socket.destroy()));
      assert.deepEqual(silent.map((s) => s.state), ['open', 'open', 'open', 'closed']);
      // Another address is not held up...
      const agent = await connectAgent(relay);
      assert.match(agent.id, /^[0-9]{9}$/);
      // ...until the relay as a whole is full.
      const others = [];
      for (let i = 0; i < 3; i++) others.push(await silentConnection(relay, '127.0.0.3'));
      others.forEach((s) => s.socket.destroy());
      assert.deepEqual(others.map((s) => s.state), ['open', 'open', 'closed']);
      // And a TLS client that never asks for anything is not kept for long.
      const quiet = tls.connect({ port: relay.port, host: '127.0.0.1', ca: relay.ca, servername: 'localhost' });
      quiet.on('error', () => {});
      await Promise.all([...silent.slice(0, 3).map((s) => new Promise((r) => s.socket.once('close', r))),
        new Promise((r) => quiet.once('close', r))]);
    },
  },
];

for (const a of attacks) {
  test(a.name, (t) => a.run(t));
}
