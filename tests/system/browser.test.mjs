// The technician's console in headless Chromium against the real relay and
// the built agent: the person sees the screen, clicks and types, and the
// events arrive in the simulated Mac.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { launchChromium } from '../../relay/testing/browser.js';
import { Agent, Relay, consentRe, evet, makeCA, relayPort, tempDir } from './harness.mjs';

let dir;
let tls;
let relay;

before(async () => {
  dir = await tempDir('browser');
  tls = await makeCA(dir);
  relay = await Relay.start({ tls, dataDir: path.join(dir, 'relay') });
});

after(async () => {
  await relay?.stop();
  await fsp.rm(dir, { recursive: true, force: true });
});

test('the console shows the agent screen and drives its pointer and keyboard', { timeout: 90_000 }, async (t) => {
  const agent = await Agent.start({ tls, screen: { w: 640, h: 400 } });
  t.after(() => agent.stop());
  const { id, grouped } = await agent.shownID();

  const browser = await launchChromium(t);
  // The test CA is trusted by the agent, not by this browser profile.
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  await page.goto(`https://localhost:${relayPort}/`);
  await page.fill('#secret', relay.secret);
  await page.fill('#agent', grouped);
  await page.click('#connectButton');

  await agent.answer(await agent.dialog(consentRe), evet);
  await page.waitForSelector('#status[data-state="accepted"]');
  await page.waitForFunction(() => {
    const img = document.getElementById('picture');
    return img.complete && img.naturalWidth === 640 && img.naturalHeight === 400;
  }, null, { timeout: 15_000 });

  // A click three quarters across and a quarter down the drawn picture lands
  // at that place of the 1440 x 900 display.
  const box = await page.evaluate(() => {
    const r = document.getElementById('picture').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  const scale = Math.min(box.width / 640, box.height / 400);
  const [dw, dh] = [640 * scale, 400 * scale];
  await page.mouse.click(box.left + (box.width - dw) / 2 + 0.75 * dw, box.top + (box.height - dh) / 2 + 0.25 * dh);
  const events = await agent.waitEvents((ev) => ev.some((l) => l.startsWith('mouse 2 ')), 10_000, 'the click');
  const down = events.find((l) => l.startsWith('mouse 1 0 ')).split(' ');
  assert.ok(Math.abs(Number(down[3]) - 1080) < 8, `x ${down[3]}`);
  assert.ok(Math.abs(Number(down[4]) - 225) < 8, `y ${down[4]}`);

  // Typed text arrives as text, a special key as its key code.
  // A key that types é on a French keyboard; Playwright's own typing would
  // insert the text without any key event.
  await page.focus('#screen');
  const cdp = await context.newCDPSession(page);
  const eKey = { key: 'é', code: 'Digit2', windowsVirtualKeyCode: 50, nativeVirtualKeyCode: 50 };
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: 'é', unmodifiedText: 'é', ...eKey });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...eKey });
  await page.keyboard.press('Enter');
  await agent.waitEvents((ev) => ev.includes('text 1 "é"') && ev.includes('key 36 0 0x0'), 10_000, 'é and Enter');

  // A shortcut from the keys menu: Tab pressed and let go with Cmd held,
  // and Cmd let go last.
  await page.click('#keys');
  await page.click('[data-shortcut="cmdTab"]');
  const cmdTab = (await agent.waitEvents((ev) => ev.includes('key 55 0 0x0'), 10_000, 'Cmd-Tab'))
    .filter((l) => /^key (55|48) /.test(l));
  assert.deepEqual(cmdTab, ['key 55 1 0x100000', 'key 48 1 0x100000', 'key 48 0 0x100000', 'key 55 0 0x0']);

  // A text from the typing box, its line break as Return.
  await page.click('#typingOpen');
  await page.fill('#typingText', 'Merhaba\nDünya');
  await page.click('#typingStart');
  const typed = (await agent.waitEvents((ev) => ev.includes('text 1 "Dünya"'), 10_000, 'the typed text'))
    .filter((l) => l.startsWith('text 1 ') || l.startsWith('key 36 1 '));
  assert.deepEqual(typed.slice(-3), ['text 1 "Merhaba"', 'key 36 1 0x0', 'text 1 "Dünya"']);

  await page.click('#end');
  await page.waitForSelector('#status[data-state="ended"]');
  assert.ok(id.length === 9);
});
