// The technician console in headless Chromium against an in-process relay
// and a fake agent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from '../testing/browser.js';
import {
  connectAgent, drain, smallJpeg, startTestRelay, tempDir, testSecret,
} from '../testing/peers.js';
import { AccountBook, hashAccount, writeAccounts } from '../src/accounts.js';
import { AuditTrail } from '../src/audit.js';

async function nextWhere(peer, what, pred) {
  for (;;) {
    const m = await peer.nextJson(what);
    if (pred(m)) return m;
  }
}

test('the console shows the agent screen, sends clicks and typed text, and the watch page follows', async (t) => {
  const relay = await startTestRelay(t);
  const agent = await connectAgent(relay, '246813579');

  const browser = await launchChromium(t);
  // A fresh profile per context; the relay's throw-away certificate is
  // trusted nowhere, so certificate errors are waived for this context only.
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1000, height: 800 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`${relay.https}/`);
  assert.equal(await page.getAttribute('html', 'lang'), 'tr');

  await page.fill('#secret', testSecret);
  await page.fill('#agent', '246 813 579');
  await page.click('#connectButton');

  const request = await agent.nextJson('the request');
  assert.match(request.token, /^[0-9a-f]{32}$/);
  await page.waitForSelector('#status[data-state="waiting"]');
  agent.send({ t: 'accept', id: '', token: '', os: 'darwin', x: 0, y: 0, b: 0, d: 0, dy: 0, kc: 0, u: '' });
  await page.waitForSelector('#status[data-state="accepted"]');

  agent.send(smallJpeg);
  await page.waitForFunction(() => {
    const img = document.getElementById('picture');
    return img.complete && img.naturalWidth === 64 && img.naturalHeight === 32 && img.src.startsWith('blob:');
  });

  // Clicks at known places of the drawn picture, once with bars above and
  // below it and once with bars at its sides.
  const places = [
    { name: 'bars above and below', viewport: { width: 1000, height: 800 }, x: 0.25, y: 0.75 },
    { name: 'bars left and right', viewport: { width: 1400, height: 400 }, x: 0.8, y: 0.3 },
  ];
  for (const p of places) {
    await page.setViewportSize(p.viewport);
    const box = await page.evaluate(() => {
      const r = document.getElementById('picture').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const scale = Math.min(box.width / 64, box.height / 32);
    const dw = 64 * scale;
    const dh = 32 * scale;
    const bars = { x: (box.width - dw) / 2, y: (box.height - dh) / 2 };
    assert.ok(Math.max(bars.x, bars.y) > 50, `${p.name}: the picture is letterboxed`);
    await page.mouse.click(box.left + bars.x + p.x * dw, box.top + bars.y + p.y * dh);

    const down = await nextWhere(agent, 'the press', (m) => m.t === 'b');
    const up = await nextWhere(agent, 'the release', (m) => m.t === 'b');
    for (const [m, d] of [[down, 1], [up, 0]]) {
      assert.equal(m.b, 0, p.name);
      assert.equal(m.d, d, p.name);
      assert.ok(Math.abs(m.x - p.x) < 0.005, `${p.name}: x ${m.x}`);
      assert.ok(Math.abs(m.y - p.y) < 0.005, `${p.name}: y ${m.y}`);
    }
  }

  // A key that types é on a French keyboard: its text is sent, not its code.
  const cdp = await context.newCDPSession(page);
  const eKey = { key: 'é', code: 'Digit2', windowsVirtualKeyCode: 50, nativeVirtualKeyCode: 50 };
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: 'é', unmodifiedText: 'é', ...eKey });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...eKey });
  await page.keyboard.press('Enter');
  const keys = [];
  while (keys.length < 3) keys.push(await nextWhere(agent, 'a key', (m) => m.t === 'k'));
  assert.deepEqual(keys, [
    { t: 'k', u: 'é' },
    { t: 'k', kc: 13, d: 1 },
    { t: 'k', kc: 13, d: 0 },
  ]);

  // The user's watch page joins late and is shown the latest frame at once.
  const watch = await context.newPage();
  watch.on('pageerror', (e) => pageErrors.push(e.message));
  await watch.goto(`${relay.https}/watch.html?t=${request.token}`);
  await watch.waitForFunction(() => document.getElementById('picture').naturalWidth === 64);

  // Ending the session from the console.
  await page.click('#end');
  await nextWhere(agent, 'bye', (m) => m.t === 'bye');
  await page.waitForSelector('#status[data-state="ended"]');
  assert.equal(await page.evaluate(() => document.getElementById('picture').hasAttribute('src')), false);
  await watch.waitForFunction(() => document.getElementById('status').textContent === 'Oturum sona erdi.');
  assert.deepEqual((await drain(agent)).filter((m) => m.json?.t !== 'm'), []);
  assert.deepEqual(pageErrors, []);
});

test('a technician logs in by name and password and sees their own last sessions', async (t) => {
  const dataDir = tempDir(t);
  const password = 'konsol parolası 42';
  writeAccounts(dataDir, new Map([['ayşe', await hashAccount('ayşe', password)]]));
  const book = new AccountBook(dataDir);
  assert.equal(book.load(), null);
  const audit = new AuditTrail(dataDir);
  assert.equal(audit.start(), null);
  t.after(() => audit.close());
  const relay = await startTestRelay(t, { secret: null, book, audit });
  const agent = await connectAgent(relay, '135792468');

  const browser = await launchChromium(t);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`${relay.https}/`);

  await page.fill('#name', 'ayşe');
  await page.fill('#password', 'yanlış parola 42');
  await page.click('#loginButton');
  await page.waitForFunction(() => document.getElementById('loginStatus').textContent === 'Ad veya parola yanlış.');
  assert.equal(await page.isVisible('#sessions'), false);

  await page.fill('#password', password);
  await page.click('#loginButton');
  await page.waitForSelector('#whoName:text("ayşe")');
  assert.equal(await page.inputValue('#password'), '');
  assert.equal(await page.isVisible('#secret'), false);
  await page.click('#sessions summary');
  assert.equal(await page.textContent('#sessionsBody'), 'Henüz oturum yok.');

  // A session made with the login, ended by the person.
  await page.fill('#agent', '135 792 468');
  await page.click('#connectButton');
  await agent.nextJson('the request');
  agent.send({ t: 'accept', id: '', token: '', os: 'darwin', x: 0, y: 0, b: 0, d: 0, dy: 0, kc: 0, u: '' });
  await page.waitForSelector('#status[data-state="accepted"]');
  agent.send({ t: 'bye', id: '', token: '', os: '', x: 0, y: 0, b: 0, d: 0, dy: 0, kc: 0, u: '' });
  await page.waitForSelector('#status[data-state="ended"]');
  await page.waitForFunction(() => document.querySelectorAll('#sessionsBody tr td').length === 4);
  const row = await page.$$eval('#sessionsBody td', (tds) => tds.map((td) => td.textContent));
  assert.equal(row[1], '135 792 468');
  assert.match(row[2], /^0:00:0\d$/);
  assert.equal(row[3], 'Kullanıcı bitirdi');

  // Logging out forgets the login: the next page state asks again.
  await page.click('#logout');
  assert.equal(await page.isVisible('#login'), true);
  assert.equal(await page.isVisible('#sessions'), false);
  assert.deepEqual(pageErrors, []);
});
