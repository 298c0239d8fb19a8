// Routing between fake agents, technicians and watchers over real WebSocket
// connections to an in-process relay.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import tls from 'node:tls';
import {
  Peer, acceptedSession, agentKey, connectAgent, connectTech, drain, smallJpeg, startTestRelay, testSecret,
} from '../testing/peers.js';

// Sends a request as raw text, for request lines no HTTP client would write;
// resolves to the status code of the answer.
function rawStatus(relay, head) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port: relay.port, ca: relay.ca, servername: 'localhost' }, () => {
      socket.write(head);
    });
    let text = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => {
      text += d;
      const m = /^HTTP\/1\.1 (\d{3}) /.exec(text);
      if (m) {
        socket.destroy();
        resolve(Number(m[1]));
      }
    });
    socket.on('error', reject);
    socket.on('close', () => reject(new Error(`closed without a status line: ${JSON.stringify(text)}`)));
  });
}

function get(relay, path, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = https.request(`${relay.https}${path}`, { method, ca: relay.ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('agent IDs', () => {
  test('an offered ID comes back only to the key it was issued to', async (t) => {
    const relay = await startTestRelay(t);
    const [mine, other] = await Promise.all([agentKey(0), agentKey(1)]);
    const first = await connectAgent(relay, '', { key: mine });
    const issued = first.id;
    assert.match(issued, /^[1-9][0-9]{8}$/);
    first.close();
    await first.closedWith();
    const keyless = await connectAgent(relay);
    keyless.close();
    await keyless.closedWith();

    const cases = [
      { name: 'its own key', offered: issued, key: mine, confirmed: true },
      { name: 'another key', offered: issued, key: other, confirmed: false },
      { name: 'no key', offered: issued, key: null, confirmed: false },
      { name: 'an ID issued without a key, offered again', offered: keyless.id, key: null, confirmed: false },
      { name: 'never issued', offered: '123456789', key: mine, confirmed: false },
      { name: 'all zeros', offered: '000000000', key: mine, confirmed: false },
      { name: 'empty', offered: '', key: mine, confirmed: false },
      { name: 'eight digits', offered: issued.slice(1), key: mine, confirmed: false },
      { name: 'padded', offered: ` ${issued}`, key: mine, confirmed: false },
    ];
    for (const c of cases) {
      // The relay notices a close a moment after the client does.
      await new Promise((r) => setTimeout(r, 50));
      const agent = await connectAgent(relay, c.offered, { key: c.key });
      if (c.confirmed) {
        assert.equal(agent.id, c.offered, c.name);
      } else {
        assert.match(agent.id, /^[1-9][0-9]{8}$/, c.name);
        assert.notEqual(agent.id, c.offered, c.name);
        assert.notEqual(agent.id, issued, c.name);
      }
      agent.close();
      await agent.closedWith();
    }
  });

  test('a holder that no longer answers gives its ID to its agent coming back', async (t) => {
    const relay = await startTestRelay(t, { holderProbeMs: 300 });
    const key = await agentKey(0);
    // A connection the relay still holds but whose agent is gone: its
    // pings go unanswered.
    const stale = await connectAgent(relay, '', { key, autoPong: false });

    const back = await connectAgent(relay, stale.id, { key });
    assert.equal(back.id, stale.id);
    await stale.closedWith();
    // And the technician reaches the agent that came back.
    const tech = await connectTech(relay, back.id);
    assert.equal((await tech.nextJson('waiting')).state, 'waiting');
    assert.equal((await back.nextJson('the request')).t, 'request');
  });

  test('before its hello an agent may send nothing else, and a second hello changes nothing', async (t) => {
    const relay = await startTestRelay(t);
    for (const first of [JSON.stringify({ t: 'accept' }), smallJpeg, 'not json', '[]']) {
      const agent = new Peer(`${relay.base}/ws/agent`, relay.ca);
      await agent.opened;
      agent.send(first);
      assert.equal(await agent.closedWith(), 1008, String(first).slice(0, 20));
      assert.deepEqual(agent.queue, []);
    }
    const agent = await connectAgent(relay);
    agent.send({ t: 'hello', id: '444555666' });
    const tech = await connectTech(relay, agent.id);
    assert.equal((await tech.nextJson('waiting')).state, 'waiting');
    assert.equal((await agent.nextJson('the request')).t, 'request');
  });

  test('an agent that never says hello is closed', async (t) => {
    const relay = await startTestRelay(t, { helloTimeoutMs: 100 });
    const agent = new Peer(`${relay.base}/ws/agent`, relay.ca);
    await agent.opened;
    assert.equal(await agent.closedWith(), 1008);
  });
});

describe('technician connect', () => {
  test('a wrong secret is refused and the agent hears nothing', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    for (const secret of ['x', testSecret.slice(0, -1), testSecret + 'x', testSecret.toUpperCase()]) {
      const tech = await connectTech(relay, agent.id, secret);
      assert.deepEqual(await tech.nextJson('the refusal'), { t: 'state', state: 'denied' }, secret);
      assert.equal(await tech.closedWith(), 1008, secret);
    }
    // The first message the agent gets is the request of the right secret.
    const tech = await connectTech(relay, agent.id);
    assert.equal((await tech.nextJson('waiting')).state, 'waiting');
    assert.equal((await agent.nextJson('the request')).t, 'request');
  });

  test('a malformed first message closes the connection without an answer', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const firsts = [
      'not json',
      JSON.stringify({ t: 'connect', secret: testSecret }),
      JSON.stringify({ t: 'connect', id: agent.id }),
      JSON.stringify({ t: 'connect', secret: testSecret, id: agent.id, extra: 1 }),
      JSON.stringify({ t: 'connect', secret: '', id: agent.id }),
      JSON.stringify({ t: 'connect', secret: 42, id: agent.id }),
      JSON.stringify({ t: 'hello', secret: testSecret, id: agent.id }),
      JSON.stringify([testSecret, agent.id]),
      Buffer.from(JSON.stringify({ t: 'connect', secret: testSecret, id: agent.id })), // binary
    ];
    for (const first of firsts) {
      const tech = new Peer(`${relay.base}/ws/tech`, relay.ca);
      await tech.opened;
      tech.send(first);
      assert.equal(await tech.closedWith(), 1008, String(first));
      assert.equal(tech.queue.length, 0, String(first));
    }
    const tech = await connectTech(relay, agent.id);
    assert.equal((await tech.nextJson('waiting')).state, 'waiting');
    assert.equal((await agent.nextJson('the request')).t, 'request');
  });

  test('an unknown or malformed ID is offline', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    for (const id of ['999999999', agent.id.slice(1), `${agent.id.slice(0, 3)} ${agent.id.slice(3)}`, '']) {
      const tech = await connectTech(relay, id);
      assert.deepEqual(await tech.nextJson('offline'), { t: 'state', state: 'offline' }, id);
      assert.equal(await tech.closedWith(), 1000, id);
    }
  });

  test('each request carries a fresh 32-character lower-case hex token', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const tokens = new Set();
    for (let i = 0; i < 3; i++) {
      const tech = await connectTech(relay, agent.id);
      await tech.nextJson('waiting');
      const request = await agent.nextJson('the request');
      assert.deepEqual(Object.keys(request).sort(), ['t', 'token']);
      assert.match(request.token, /^[0-9a-f]{32}$/);
      tokens.add(request.token);
      tech.close();
      assert.equal((await agent.nextJson('bye')).t, 'bye');
    }
    assert.equal(tokens.size, 3);
  });

  test('an agent in a session, waiting or accepted, is busy', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const first = await connectTech(relay, agent.id);
    await first.nextJson('waiting');
    await agent.nextJson('the request');

    const waitingBusy = await connectTech(relay, agent.id);
    assert.deepEqual(await waitingBusy.nextJson('busy'), { t: 'state', state: 'busy' });
    assert.equal(await waitingBusy.closedWith(), 1000);

    agent.send({ t: 'accept', os: 'darwin' });
    assert.equal((await first.nextJson('accepted')).state, 'accepted');
    const acceptedBusy = await connectTech(relay, agent.id);
    assert.equal((await acceptedBusy.nextJson('busy')).state, 'busy');

    // The first session is untouched by the refused ones.
    first.send({ t: 'm', x: 0.5, y: 0.5 });
    assert.deepEqual(await agent.nextJson('the move'), { t: 'm', x: 0.5, y: 0.5 });
  });

  test('a technician that never connects is closed', async (t) => {
    const relay = await startTestRelay(t, { helloTimeoutMs: 100 });
    const tech = new Peer(`${relay.base}/ws/tech`, relay.ca);
    await tech.opened;
    assert.equal(await tech.closedWith(), 1008);
  });
});

describe('session', () => {
  test('accept reaches the technician; input flows only after it', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const tech = await connectTech(relay, agent.id);
    await tech.nextJson('waiting');
    await agent.nextJson('the request');

    tech.send({ t: 'm', x: 0.1, y: 0.1 });
    tech.send({ t: 'k', kc: 65, d: 1 });
    tech.send({ t: 'share' });
    agent.send({ t: 'accept', id: '', token: '', os: 'darwin', x: 0, y: 0, b: 0, d: 0, dy: 0, kc: 0, u: '' });
    assert.deepEqual(await tech.nextJson('accepted'), { t: 'state', state: 'accepted' });

    tech.send({ t: 'm', x: 0.25, y: 0.75 });
    // Nothing sent before the accept is held back and delivered late.
    assert.deepEqual(await agent.nextJson('the move'), { t: 'm', x: 0.25, y: 0.75 });
  });

  test('every input kind is forwarded re-encoded', async (t) => {
    const relay = await startTestRelay(t);
    const { agent, tech } = await acceptedSession(relay);
    const cases = [
      { sent: '{"t":"m","x":0,"y":1}', got: '{"t":"m","x":0,"y":1}' },
      { sent: '{ "y" : 0.5 , "x" : 0.25 , "t" : "m" }', got: '{"t":"m","x":0.25,"y":0.5}' },
      { sent: '{"t":"b","b":2,"d":1,"x":0.5,"y":0.5}', got: '{"t":"b","b":2,"d":1,"x":0.5,"y":0.5}' },
      { sent: '{"t":"b","b":0,"d":0,"x":1,"y":0}', got: '{"t":"b","b":0,"d":0,"x":1,"y":0}' },
      { sent: '{"t":"w","dy":-120}', got: '{"t":"w","dy":-120}' },
      { sent: '{"t":"w","dy":0.4}', got: '{"t":"w","dy":0.4}' },
      { sent: '{"t":"k","kc":16,"d":1}', got: '{"t":"k","kc":16,"d":1}' },
      { sent: '{"t":"k","u":"\\u00e9"}', got: '{"t":"k","u":"é"}' },
      { sent: '{"t":"k","u":"<a&b>"}', got: '{"t":"k","u":"<a&b>"}' },
      { sent: '{"t":"k","u":"😀"}', got: '{"t":"k","u":"😀"}' },
      { sent: '{"t":"share"}', got: '{"t":"share"}' },
    ];
    for (const c of cases) {
      tech.send(c.sent);
      assert.equal((await agent.next(c.sent)).text, c.got, c.sent);
    }
  });

  test('malformed browser messages are dropped and the session goes on', async (t) => {
    const relay = await startTestRelay(t);
    const { agent, tech } = await acceptedSession(relay);
    const bad = [
      'not json',
      '{"t":"m","x":0.5',
      '[]',
      '"m"',
      'null',
      '{"x":0.5,"y":0.5}',
      '{"t":"M","x":0.5,"y":0.5}',
      '{"t":"request","token":"0123456789abcdef0123456789abcdef"}',
      '{"t":"id","id":"123456789"}',
      '{"t":"accept"}',
      '{"t":"hello"}',
      '{"t":"connect","secret":"x","id":"123456789"}',
      '{"t":"m","x":0.5}',
      '{"t":"m","x":"0.5","y":0.5}',
      '{"t":"m","x":0.5,"y":0.5,"token":"0123456789abcdef0123456789abcdef"}',
      '{"t":"m","x":1.5,"y":0.5}',
      '{"t":"m","x":-0.1,"y":0.5}',
      '{"t":"m","x":1e999,"y":0.5}',
      '{"t":"m","x":null,"y":0.5}',
      '{"t":"m","x":0.5,"y":0.5,"__proto__":{"b":1}}',
      '{"t":"b","b":3,"d":1,"x":0.5,"y":0.5}',
      '{"t":"b","b":-1,"d":1,"x":0.5,"y":0.5}',
      '{"t":"b","b":0.5,"d":1,"x":0.5,"y":0.5}',
      '{"t":"b","b":0,"d":2,"x":0.5,"y":0.5}',
      '{"t":"b","b":0,"d":1}',
      '{"t":"w","dy":1e6}',
      '{"t":"w","dy":"5"}',
      '{"t":"w"}',
      '{"t":"k","kc":65.5,"d":1}',
      '{"t":"k","kc":-1,"d":1}',
      '{"t":"k","kc":256,"d":1}',
      '{"t":"k","kc":65}',
      '{"t":"k","kc":65,"d":1,"u":"a"}',
      '{"t":"k","u":""}',
      '{"t":"k","u":5}',
      '{"t":"k","u":"a\\nb"}',
      '{"t":"k","u":"\\ud800"}',
      JSON.stringify({ t: 'k', u: 'x'.repeat(257) }),
      '{"t":"share","x":0}',
      '{"t":"bye","id":"123456789"}',
      Buffer.from('{"t":"m","x":0.5,"y":0.5}'),
    ];
    for (const m of bad) tech.send(m);
    tech.send({ t: 'm', x: 0.125, y: 0.875 });
    assert.deepEqual(await agent.nextJson('the valid move'), { t: 'm', x: 0.125, y: 0.875 });
    assert.deepEqual(await drain(agent), []);
  });

  test('an oversized browser message fails the technician connection', async (t) => {
    const relay = await startTestRelay(t);
    const { agent, tech } = await acceptedSession(relay);
    tech.send(JSON.stringify({ t: 'k', u: 'a'.repeat(5000) }));
    assert.equal(await tech.closedWith(), 1009);
    // Losing the technician ends the session on the agent's side too.
    assert.equal((await agent.nextJson('bye')).t, 'bye');
  });

  test('reject reaches the technician and frees the agent', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const tech = await connectTech(relay, agent.id);
    await tech.nextJson('waiting');
    await agent.nextJson('the request');
    agent.send({ t: 'reject', id: '', token: '', x: 0, y: 0, b: 0, d: 0, dy: 0, kc: 0, u: '' });
    assert.deepEqual(await tech.nextJson('rejected'), { t: 'state', state: 'rejected' });
    assert.equal(await tech.closedWith(), 1000);

    const again = await connectTech(relay, agent.id);
    assert.equal((await again.nextJson('waiting')).state, 'waiting');
    assert.equal((await agent.nextJson('the second request')).t, 'request');
  });

  test('a stray accept or reject without a request changes nothing', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    agent.send({ t: 'accept', os: 'darwin' });
    agent.send({ t: 'reject' });
    const tech = await connectTech(relay, agent.id);
    assert.equal((await tech.nextJson('waiting')).state, 'waiting');
    await agent.nextJson('the request');
    // A reject after the accept is too late to undo the session.
    agent.send({ t: 'accept', os: 'darwin' });
    agent.send({ t: 'reject' });
    assert.equal((await tech.nextJson('accepted')).state, 'accepted');
    tech.send({ t: 'share' });
    assert.deepEqual(await agent.nextJson('share'), { t: 'share' });
    assert.deepEqual(await drain(tech), []);
  });

  const endings = [
    { name: 'the technician says bye', end: (s) => s.tech.send({ t: 'bye' }), agentBye: true, techState: 'ended' },
    { name: 'the technician leaves', end: (s) => s.tech.close(), agentBye: true, techState: null },
    { name: 'the agent says bye', end: (s) => s.agent.send({ t: 'bye' }), agentBye: false, techState: 'ended' },
    { name: 'the agent leaves', end: (s) => s.agent.close(), agentBye: false, techState: 'agentLost' },
    { name: 'the agent drops without a close', end: (s) => s.agent.ws.terminate(), agentBye: false, techState: 'agentLost' },
    { name: 'the person ends it on the watch page', end: (s, w) => w.send({ t: 'end' }), agentBye: true, techState: 'userEnded' },
  ];
  for (const c of endings) {
    test(`the session ends when ${c.name}`, async (t) => {
      const relay = await startTestRelay(t);
      const s = await acceptedSession(relay);
      const watcher = new Peer(`${relay.base}/ws/watch?t=${s.token}`, relay.ca);
      await watcher.opened;
      c.end(s, watcher);
      if (c.agentBye) assert.deepEqual(await s.agent.nextJson('bye'), { t: 'bye' });
      if (c.techState !== null) {
        assert.deepEqual(await s.tech.nextJson('the end'), { t: 'state', state: c.techState });
        assert.equal(await s.tech.closedWith(), 1000);
      }
      assert.equal(await watcher.closedWith(), 1000);
      const page = await get(relay, `/watch.html?t=${s.token}`);
      assert.equal(page.status, 404);
      if (c.agentBye) {
        // The agent stays connected and can take the next session.
        const next = await connectTech(relay, s.agent.id);
        assert.equal((await next.nextJson('waiting')).state, 'waiting');
      }
    });
  }

  test('a technician leaving while the user is asked sends bye', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const tech = await connectTech(relay, agent.id);
    await tech.nextJson('waiting');
    await agent.nextJson('the request');
    tech.close();
    assert.deepEqual(await agent.nextJson('bye'), { t: 'bye' });
    // The user's late yes finds no session.
    agent.send({ t: 'accept', os: 'darwin' });
    agent.send(smallJpeg);
    const next = await connectTech(relay, agent.id);
    assert.equal((await next.nextJson('waiting')).state, 'waiting');
    assert.deepEqual(await drain(next), []);
  });

  test('an agent that goes away while asked leaves the technician with ended', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const tech = await connectTech(relay, agent.id);
    await tech.nextJson('waiting');
    await agent.nextJson('the request');
    agent.close();
    assert.equal((await tech.nextJson('agentLost')).state, 'agentLost');
    const later = await connectTech(relay, agent.id);
    assert.equal((await later.nextJson('offline')).state, 'offline');
  });
});

describe('frames', () => {
  test('frames go to the technician and watchers only while accepted', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const tech = await connectTech(relay, agent.id);
    await tech.nextJson('waiting');
    const { token } = await agent.nextJson('the request');
    const early = new Peer(`${relay.base}/ws/watch?t=${token}`, relay.ca);
    await early.opened;
    assert.deepEqual(await early.nextJson('the session'), { t: 'session', ms: 0 });
    agent.send(Buffer.from('too early'));
    agent.send({ t: 'accept', os: 'darwin' });
    assert.equal((await tech.nextJson('accepted')).state, 'accepted');
    agent.send(smallJpeg);
    assert.deepEqual(await tech.nextBinary(), smallJpeg);
    assert.deepEqual(await early.nextBinary(), smallJpeg);
  });

  test('a late watcher gets the latest frame at once, then the following ones', async (t) => {
    const relay = await startTestRelay(t);
    const { agent, tech, token } = await acceptedSession(relay);
    const second = Buffer.concat([smallJpeg, Buffer.from([1])]);
    const third = Buffer.concat([smallJpeg, Buffer.from([2])]);
    agent.send(smallJpeg);
    agent.send(second);
    assert.deepEqual(await tech.nextBinary('first'), smallJpeg);
    assert.deepEqual(await tech.nextBinary('second'), second);

    const page = await get(relay, `/watch.html?t=${token}`);
    assert.equal(page.status, 200);
    assert.match(page.body, /<html lang="tr">/);

    const watcher = new Peer(`${relay.base}/ws/watch?t=${token}`, relay.ca);
    await watcher.opened;
    const session = await watcher.nextJson('the session');
    assert.equal(session.t, 'session');
    assert.ok(Number.isInteger(session.ms) && session.ms >= 0, `ms ${session.ms}`);
    assert.deepEqual(await watcher.nextBinary('cached'), second);
    agent.send(third);
    assert.deepEqual(await watcher.nextBinary('live'), third);
    assert.deepEqual(await tech.nextBinary('third'), third);
  });

  test("a watcher's end ends only the session it watches, and nothing else it sends does", async (t) => {
    const relay = await startTestRelay(t);
    const a = await acceptedSession(relay);
    const b = await acceptedSession(relay);
    const watcher = new Peer(`${relay.base}/ws/watch?t=${a.token}`, relay.ca);
    await watcher.opened;
    await watcher.nextJson('the session');
    const ignored = [
      { t: 'end', token: b.token }, { t: 'End' }, { t: 'bye' }, { t: 'k', kc: 65, d: 1 }, '"end"', 'end', '[{"t":"end"}]',
      Buffer.from('{"t":"end"}'),
    ];
    for (const m of ignored) {
      if (Buffer.isBuffer(m)) watcher.ws.send(m, { binary: true });
      else watcher.send(m);
    }
    a.agent.send(smallJpeg);
    assert.deepEqual(await watcher.nextBinary('a frame after the ignored messages'), smallJpeg);
    assert.deepEqual(await a.tech.nextBinary('the frame'), smallJpeg);
    assert.deepEqual((await drain(a.agent)).map((m) => m.json), []);

    watcher.send({ t: 'end' });
    assert.deepEqual(await a.agent.nextJson('bye'), { t: 'bye' });
    assert.deepEqual(await a.tech.nextJson('the end'), { t: 'state', state: 'userEnded' });
    assert.equal(await watcher.closedWith(), 1000);
    // The other session goes on.
    b.agent.send(smallJpeg);
    assert.deepEqual(await b.tech.nextBinary('the other session'), smallJpeg);
    assert.deepEqual(await drain(b.agent), []);
  });

  test('an agent held while its technician stalls is read again within the bound', async (t) => {
    const holdMs = 500;
    const relay = await startTestRelay(t, { agentHoldMs: holdMs });
    const { agent, tech, token } = await acceptedSession(relay);
    const watcher = new Peer(`${relay.base}/ws/watch?t=${token}`, relay.ca);
    await watcher.opened;
    await watcher.nextJson('the session');
    // The technician reads nothing more, so the relay's write to it backs
    // up within a few of these frames, and the relay stops reading the agent.
    tech.ws.pause();
    const big = Buffer.concat([smallJpeg, Buffer.alloc(4 << 20, 0x5a)]);
    for (let i = 0; i < 4; i++) agent.send(big);
    const held = relay.hub.agents.get(agent.id).ws;
    for (const until = Date.now() + 10_000; !held.isPaused;) {
      assert.ok(Date.now() < until, 'the relay never held the agent');
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const sent = Date.now();
    agent.send({ t: 'bye' });
    // Read again: the bye ends the session, which lets the watcher go.
    assert.equal(await watcher.closedWith(), 1000);
    const waited = Date.now() - sent;
    assert.ok(waited < holdMs * 10, `the bye was read after ${waited} ms`);
  });

  test('an unknown token gets nothing', async (t) => {
    const relay = await startTestRelay(t);
    await acceptedSession(relay);
    for (const token of ['0123456789abcdef0123456789abcdef', '0123456789ABCDEF0123456789ABCDEF', 'x', '']) {
      const watcher = new Peer(`${relay.base}/ws/watch?t=${token}`, relay.ca);
      await assert.rejects(watcher.opened, /HTTP 404/, token);
      assert.equal((await get(relay, `/watch.html?t=${token}`)).status, 404, token);
    }
    const noToken = new Peer(`${relay.base}/ws/watch`, relay.ca);
    await assert.rejects(noToken.opened, /HTTP 404/);
  });
});

describe('keep-alive', () => {
  test("the technician's ping is answered by the relay and never reaches the agent", async (t) => {
    const relay = await startTestRelay(t);
    const s = await acceptedSession(relay);
    const dropped = [
      { t: 'ping' }, { t: 'ping', n: -1 }, { t: 'ping', n: 1.5 }, { t: 'ping', n: '7' }, { t: 'ping', n: 2 ** 31 },
      { t: 'ping', n: 1, x: 0 }, { t: 'pong', n: 1 },
    ];
    for (const m of dropped) s.tech.send(m);
    s.tech.send({ t: 'ping', n: 0 });
    s.tech.send({ t: 'ping', n: 2 ** 31 - 1 });
    assert.deepEqual(await s.tech.nextJson('the first pong'), { t: 'pong', n: 0 });
    assert.deepEqual(await s.tech.nextJson('the second pong'), { t: 'pong', n: 2 ** 31 - 1 });
    s.tech.send({ t: 'k', kc: 65, d: 1 });
    assert.deepEqual(await s.agent.nextJson('the key'), { t: 'k', kc: 65, d: 1 });
    assert.deepEqual(await drain(s.agent), []);
    assert.deepEqual(await drain(s.tech), []);
  });

  test('peers are pinged; one that answers stays, one that stays silent is dropped', async (t) => {
    const relay = await startTestRelay(t, { pingIntervalMs: 100, silenceMs: 1500 });
    const lively = await connectAgent(relay);
    let pings = 0;
    lively.ws.on('ping', () => pings++);
    const silent = new Peer(`${relay.base}/ws/agent`, relay.ca, { autoPong: false });
    await silent.opened;
    silent.send({ t: 'hello', id: '' });
    await silent.nextJson('the id');

    assert.equal(await silent.closedWith(), 1006);
    await new Promise((r) => setTimeout(r, 800));
    assert.ok(pings >= 10, `pinged ${pings} times`);
    assert.equal(lively.closed, null);
    const tech = await connectTech(relay, lively.id);
    assert.equal((await tech.nextJson('waiting')).state, 'waiting');
  });
});

describe('pages', () => {
  test('the console is served with restrictive headers; other paths are not', async (t) => {
    const relay = await startTestRelay(t);
    const page = await get(relay, '/');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.body, /<html lang="tr">/);
    assert.match(page.headers['content-security-policy'], /default-src 'none'/);
    assert.equal(page.headers['referrer-policy'], 'no-referrer');
    for (const path of ['/console.js', '/frames.js', '/watch.js', '/relay.css']) {
      assert.equal((await get(relay, path)).status, 200, path);
    }
    for (const path of ['/../package.json', '/src/hub.js', '/%2e%2e/package.json', '/nope']) {
      assert.equal((await get(relay, path)).status, 404, path);
    }
    assert.equal((await get(relay, '/', 'POST')).status, 405);
    const upgrade = new Peer(`${relay.base}/ws/other`, relay.ca);
    await assert.rejects(upgrade.opened, /HTTP 404/);
  });

  test('every answer carries Strict-Transport-Security', async (t) => {
    const relay = await startTestRelay(t);
    const hsts = /^max-age=[1-9][0-9]{6,}$/;
    for (const [path, method] of [['/', 'GET'], ['/nope', 'GET'], ['/', 'POST'], ['/watch.html?t=x', 'HEAD']]) {
      assert.match((await get(relay, path, method)).headers['strict-transport-security'] ?? '', hsts, `${method} ${path}`);
    }
    const refused = new Peer(`${relay.base}/ws/other`, relay.ca);
    const answer = new Promise((resolve) => refused.ws.once('unexpected-response', (req, res) => resolve(res.headers)));
    assert.match((await answer)['strict-transport-security'] ?? '', hsts, 'refused upgrade');
    const agent = new Peer(`${relay.base}/ws/agent`, relay.ca);
    const upgraded = new Promise((resolve) => agent.ws.once('upgrade', (res) => resolve(res.headers)));
    assert.match((await upgraded)['strict-transport-security'] ?? '', hsts, 'upgrade');
  });

  test('a request target that is no URL is refused and the relay goes on', async (t) => {
    const relay = await startTestRelay(t);
    const agent = await connectAgent(relay);
    const upgrade = 'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n'
      + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
    const cases = [
      { name: 'empty authority', target: '//', extra: '' },
      { name: 'three slashes', target: '///', extra: '' },
      { name: 'unclosed address literal', target: '//[', extra: '' },
      { name: 'bad port', target: '//:99999/x', extra: '' },
      { name: 'upgrade with an empty authority', target: '//', extra: upgrade },
      { name: 'upgrade with a bad port', target: '//:99999/ws/agent', extra: upgrade },
    ];
    for (const c of cases) {
      const status = await rawStatus(relay, `GET ${c.target} HTTP/1.1\r\nHost: localhost\r\n${c.extra}\r\n`);
      assert.equal(status, 400, c.name);
    }
    // Everything already connected, and everything after, still works.
    assert.equal((await get(relay, '/')).status, 200);
    const tech = await connectTech(relay, agent.id);
    assert.equal((await tech.nextJson('waiting')).state, 'waiting');
    assert.equal((await agent.nextJson('the request')).t, 'request');
  });
});
