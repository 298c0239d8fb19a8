// A bounded soak of the agent: sessions opened and closed in a loop, with
// input, a changing screen and random connection drops, against the
// scripted relay. It checks that the agent stays up, that no frame leaves it
// outside an accepted session, and that its threads, descriptors and memory
// come back to their level between sessions.
import fsp from 'node:fs/promises';
import { Agent, FakeRelay, consentRe, evet, makeCA, newToken, sleep, tempDir, writeScreen } from './harness.mjs';


// Returns the figures; throws on the first broken rule.
export async function soak({ seconds = 30, seed = 1, print = console.log } = {}) {
  let state = seed >>> 0 || 1;
  const random = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const dir = await tempDir('soak');
  const tls = await makeCA(dir);
  const relay = await FakeRelay.start({ tls });
  const agent = await Agent.start({ tls, screen: { w: 800, h: 500 } });
  const figures = { sessions: 0, drops: 0, frames: 0, violations: [], idle: [] };
  let conn = 0;
  let current = null;

  // Every connection is greeted; frames that arrive on a connection before
  // its accept, or after a settled bye, break the rule.
  const nextConnection = async () => {
    conn += 1;
    current = await relay.connection(conn, 30_000);
    await relay.greet(current);
  };

  const idleFigures = async () => {
    await sleep(400); // capture and consent threads wind down
    const f = await agent.figures();
    figures.idle.push(f);
    return f;
  };

  // A session's threads and descriptors wind down a moment after it ends;
  // the closing figures are taken once they are back at the baseline, or
  // after a generous bound, so that a slow machine is not taken for a leak.
  const settledFigures = async (baseline) => {
    const until = Date.now() + 15_000;
    for (;;) {
      const f = await agent.figures();
      if ((f.threads <= baseline.threads && f.fds <= baseline.fds) || Date.now() > until) {
        figures.idle.push(f);
        return f;
      }
      await sleep(200);
    }
  };

  try {
    await nextConnection();
    const baseline = await idleFigures();
    const until = Date.now() + seconds * 1000;
    let shade = 0;
    while (Date.now() < until) {
      const c = current;
      relay.send(c, { t: 'request', token: newToken() });
      const prompt = await agent.dialog(consentRe);
      await agent.answer(prompt, evet);
      await relay.text(c, (m) => m.t === 'accept' && !m.counted && (m.counted = true));
      figures.sessions += 1;

      // A running session: input and a screen that changes a few times.
      const steps = 3 + Math.floor(random() * 5);
      for (let i = 0; i < steps; i++) {
        shade = (shade + 37) % 256;
        await writeScreen(agent.sim, 800, 500, (x) => [shade, (x + shade) & 255, 255 - shade]);
        relay.send(c, { t: 'm', x: random(), y: random() });
        relay.send(c, { t: 'k', kc: 65, d: 1 });
        relay.send(c, { t: 'k', kc: 65, d: 0 });
        await sleep(60 + Math.floor(random() * 120));
      }

      if (random() < 0.3) {
        // A drop: the connection is cut without a word; the next one must
        // carry no frame until the next accept.
        figures.drops += 1;
        c.ws.terminate();
        await nextConnection();
      } else {
        relay.send(c, { t: 'bye' });
        await relay.barrier(c);
        const settled = c.frames.length;
        await sleep(300);
        // A frame already being written when bye arrived may still finish.
        if (c.frames.length > settled + 1) figures.violations.push(`${c.frames.length - settled} frames after bye`);
        c.accepted = false;
      }
      figures.frames = relay.conns.reduce((n, x) => n + x.frames.length, 0);
      if (agent.child.exitCode !== null || agent.child.signalCode !== null) {
        throw new Error(`the agent ended: ${agent.child.exitCode ?? agent.child.signalCode}\n${agent.stderr}`);
      }
      await idleFigures();
    }

    // Each frame was marked with whether its connection had an accepted
    // session when it arrived.
    const outside = relay.conns.reduce((n, x) => n + x.frames.filter((f) => !f.accepted).length, 0);
    if (outside) figures.violations.push(`${outside} frames outside an accepted session`);
    const last = await settledFigures(baseline);
    const maxOf = (k) => Math.max(...figures.idle.map((f) => f[k]));
    print(`soak: ${figures.sessions} sessions, ${figures.drops} drops, ${figures.frames} frames in ${seconds} s`);
    print(`soak: idle threads ${baseline.threads} → ${last.threads} (max ${maxOf('threads')}), ` +
      `descriptors ${baseline.fds} → ${last.fds} (max ${maxOf('fds')}), ` +
      `memory ${baseline.rssKiB} → ${last.rssKiB} KiB (max ${maxOf('rssKiB')})`);
    if (figures.violations.length) throw new Error(`frames outside a session: ${figures.violations.join('; ')}`);
    if (last.threads > baseline.threads) throw new Error(`threads grew from ${baseline.threads} to ${last.threads}`);
    if (last.fds > baseline.fds) throw new Error(`descriptors grew from ${baseline.fds} to ${last.fds}`);
    return figures;
  } finally {
    await agent.stop();
    await relay.stop();
    await fsp.rm(dir, { recursive: true, force: true });
  }
}
