// Faults the agent must live through: a relay that dies, stops reading,
// never answers, or a session that ends while the user is still deciding.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import {
  Agent, consentRe, evet, FakeRelay, Relay, Tech, makeCA, newToken, relayPort, sleep, tempDir, waitFor, writeScreen,
} from './harness.mjs';


let dir;
let tls;

before(async () => {
  dir = await tempDir('faults');
  tls = await makeCA(dir);
});

after(async () => {
  await fsp.rm(dir, { recursive: true, force: true });
});

test('the relay killed mid-session: the session ends, keys are released, the agent comes back under its ID',
  { timeout: 90_000 }, async () => {
    const relay = await Relay.start({ tls, dataDir: path.join(dir, 'relay-kill') });
    const agent = await Agent.start({ tls });
    try {
      const { id } = await agent.shownID();
      const tech = await Tech.connect({ ca: tls.ca, secret: relay.secret, id });
      await agent.answer(await agent.dialog(consentRe), evet);
      await tech.waitState('accepted');
      tech.send({ t: 'k', kc: 17, d: 1 });
      await agent.waitEvents((ev) => ev.includes('key 59 1 0x40000'));

      await relay.kill();
      await agent.waitEvents((ev) => ev.includes('key 59 0 0x0'), 10_000, 'Control released');
      const killedAt = Date.now();
      await relay.launch();

      // The agent reconnects after its pause and is reachable under the same ID.
      const back = await Tech.whenOnline({ ca: tls.ca, secret: relay.secret, id });
      const seconds = (Date.now() - killedAt) / 1000;
      assert.ok(seconds < 12, `reconnected after ${seconds} s`);
      await agent.answer(await agent.dialog(consentRe), evet);
      await back.waitState('accepted');
      back.close();
    } finally {
      await agent.stop();
      await relay.stop();
    }
  });

test('a relay that stops reading: the frame write fails within its limit and the agent recovers',
  { timeout: 120_000 }, async () => {
    const relay = await FakeRelay.start({ tls });
    const agent = await Agent.start({ tls, screen: { w: 1280, h: 800 } });
    let changing = true;
    // Noise compresses badly, so frames are large and the socket fills quickly.
    const churn = (async () => {
      let seed = 1;
      while (changing) {
        seed += 1;
        await writeScreen(agent.sim, 1280, 800, (x, y) => {
          const v = ((x * 7919 + y * 104729 + seed * 31) * 2654435761) >>> 24;
          return [v, (v * 3) & 255, (v * 7) & 255];
        });
        await sleep(50);
      }
    })();
    try {
      const first = await relay.connection(1);
      await relay.greet(first);
      relay.send(first, { t: 'request', token: newToken() });
      await agent.answer(await agent.dialog(consentRe), evet);
      await relay.text(first, (m) => m.t === 'accept');
      await waitFor(() => first.frames.length > 0, { what: 'a first frame' });

      first.ws._socket.pause(); // stop reading; the agent's writes back up
      const stoppedAt = Date.now();
      const second = await relay.connection(2, 60_000);
      const seconds = (Date.now() - stoppedAt) / 1000;
      assert.ok(seconds < 45, `gave the stalled connection up after ${seconds} s`);

      // Recovered: a new session on the new connection streams again.
      await relay.greet(second);
      relay.send(second, { t: 'request', token: newToken() });
      await agent.answer(await agent.dialog(consentRe), evet);
      await relay.text(second, (m) => m.t === 'accept');
      await waitFor(() => second.frames.length > 0, { what: 'frames on the new connection' });
      assert.ok(second.frames.every((f) => f.accepted), 'no frame before the new accept');
    } finally {
      changing = false;
      await churn;
      await agent.stop();
      await relay.stop();
    }
  });

test('a relay that never answers: the opening gives up at its limit, the notice shows at 20 s',
  { timeout: 120_000 }, async () => {
    const attempts = [];
    const sockets = new Set();
    const server = net.createServer((s) => {
      attempts.push(Date.now());
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    });
    await new Promise((r) => server.listen(relayPort, '127.0.0.1', r));
    const agent = await Agent.start({ tls });
    try {
      await waitFor(() => attempts.length >= 1, { what: 'the first attempt' });
      const notice = await agent.dialog(/Sunucuya bağlanılamadı\. İnternet bağlantınızı kontrol edip programı tekrar açın\./, 30_000);
      assert.match(notice.script, /with icon stop buttons \{"Tamam"\} default button "Tamam"$/);
      const noticeAfter = (Date.now() - attempts[0]) / 1000;
      assert.ok(noticeAfter > 18 && noticeAfter < 26, `notice after ${noticeAfter} s`);

      // The connection task goes on while the notice is open.
      await waitFor(() => attempts.length >= 2, { ms: 60_000, what: 'the second attempt' });
      const gap = (attempts[1] - attempts[0]) / 1000;
      assert.ok(gap > 44 && gap < 55, `second attempt ${gap} s after the first`);

      await agent.answer(notice, 'button returned:Tamam');
      assert.equal((await agent.exit).code, 0);
    } finally {
      await agent.stop();
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    }
  });

test('a consent prompt left open while the session ends sends nothing when the user says yes',
  { timeout: 60_000 }, async () => {
    const relay = await FakeRelay.start({ tls });
    const agent = await Agent.start({ tls });
    try {
      const c = await relay.connection(1);
      await relay.greet(c);
      relay.send(c, { t: 'request', token: newToken() });
      const prompt = await agent.dialog(consentRe);
      relay.send(c, { t: 'bye' }); // the technician left
      await relay.barrier(c);
      await agent.answer(prompt, evet);
      await sleep(1500);
      assert.deepEqual(c.texts.filter((m) => m.t !== 'hello'), []);
      assert.equal(c.frames.length, 0);

      // The prompt path itself still works.
      relay.send(c, { t: 'request', token: newToken() });
      await agent.answer(await agent.dialog(consentRe), evet);
      await relay.text(c, (m) => m.t === 'accept');
      // A late accept from the first prompt would be here by now as well.
      assert.equal(c.texts.filter((m) => m.t === 'accept').length, 1);
    } finally {
      await agent.stop();
      await relay.stop();
    }
  });
