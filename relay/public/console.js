// Technician console: connects to an agent by its ID, shows its screen and
// sends pointer, wheel and keyboard input while the session is accepted.
import { frameView } from '/frames.js';
import { connectCredentials } from '/login.js';

const $ = (id) => document.getElementById(id);
const form = $('connect');
const secretInput = $('secret');
const agentInput = $('agent');
const connectButton = $('connectButton');
const shareButton = $('share');
const endButton = $('end');
const status = $('status');
const screen = $('screen');
const picture = $('picture');
const view = frameView(picture);

const stateText = {
  connecting: ['Bağlanıyor…', ''],
  waiting: ['Kullanıcının onayı bekleniyor…', ''],
  accepted: ['Bağlı: kullanıcı oturumu onayladı.', 'good'],
  rejected: ['Kullanıcı isteği reddetti.', 'bad'],
  offline: ['Bu ID ile bağlı bir bilgisayar yok.', 'bad'],
  busy: ['Bu bilgisayarda başka bir oturum sürüyor.', 'bad'],
  ended: ['Oturum sona erdi.', ''],
  denied: ['Teknisyen parolası yanlış.', 'bad'],
  loggedOut: ['Oturumunuz kapandı; yeniden giriş yapın.', 'bad'],
  throttled: ['Çok fazla yanlış deneme; biraz bekleyip yeniden deneyin.', 'bad'],
  restarting: ['Sunucu yeniden başlatılıyor; birazdan yeniden bağlanın.', 'bad'],
  lost: ['Sunucu bağlantısı kesildi.', 'bad'],
  badId: ['ID 9 rakamdan oluşmalı.', 'bad'],
};
const finalStates = new Set(['rejected', 'offline', 'busy', 'ended', 'denied', 'loggedOut', 'throttled', 'restarting']);

let ws = null;
let state = 'idle';

function show(name) {
  state = name;
  const [text, kind] = stateText[name];
  status.textContent = text;
  status.dataset.kind = kind;
  status.dataset.state = name;
  const live = name === 'connecting' || name === 'waiting' || name === 'accepted';
  connectButton.disabled = live;
  secretInput.disabled = live;
  agentInput.disabled = live;
  endButton.disabled = !(name === 'waiting' || name === 'accepted');
  shareButton.disabled = name !== 'accepted';
  screen.classList.toggle('live', name === 'accepted');
  if (name === 'accepted') screen.focus();
  if (!live) {
    releaseAll();
    view.clear();
  }
}

function send(message) {
  if (ws !== null && ws.readyState === WebSocket.OPEN && state === 'accepted') {
    ws.send(JSON.stringify(message));
  }
}

form.addEventListener('submit', (e) => {
  e.preventDefault();
  const id = agentInput.value.replace(/[\s-]/g, '');
  if (!/^[0-9]{9}$/.test(id)) {
    show('badId');
    return;
  }
  const credentials = connectCredentials();
  const socket = new WebSocket(`wss://${location.host}/ws/tech`);
  socket.binaryType = 'blob';
  ws = socket;
  show('connecting');
  // The secret travels inside the encrypted connection as the first message,
  // never in the address, so no access log or history holds it.
  socket.onopen = () => socket.send(JSON.stringify({ t: 'connect', ...credentials, id }));
  socket.onmessage = (ev) => {
    if (socket !== ws) return;
    if (ev.data instanceof Blob) {
      if (state === 'accepted') view.push(ev.data);
      return;
    }
    let m;
    try {
      m = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (m && m.t === 'state' && Object.hasOwn(stateText, m.state)) show(m.state);
  };
  socket.onclose = () => {
    if (socket !== ws) return;
    ws = null;
    if (!finalStates.has(state)) show('lost');
  };
});

endButton.addEventListener('click', () => {
  if (ws !== null && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ t: 'bye' }));
});

shareButton.addEventListener('click', () => {
  send({ t: 'share' });
  screen.focus();
});

// --- Pointer -------------------------------------------------------------

// Position on the picture as drawn: with object-fit: contain the image is
// scaled to fit and centred, leaving bars on two sides that are not part of
// the remote screen. Returns null outside the picture unless clamp is set.
function pictureAt(clientX, clientY, clamp) {
  const w = picture.naturalWidth;
  const h = picture.naturalHeight;
  if (!w || !h) return null;
  const box = picture.getBoundingClientRect();
  const scale = Math.min(box.width / w, box.height / h);
  const dw = w * scale;
  const dh = h * scale;
  let x = (clientX - box.left - (box.width - dw) / 2) / dw;
  let y = (clientY - box.top - (box.height - dh) / 2) / dh;
  const inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
  if (!inside && !clamp) return null;
  x = Math.min(1, Math.max(0, x));
  y = Math.min(1, Math.max(0, y));
  return { x, y };
}

const buttonsDown = new Set();
let lastPos = { x: 0, y: 0 };
let pendingMove = null;
let pendingWheel = 0;
let frameScheduled = false;

// Moves and wheel turns are gathered and sent at most once per display frame.
function flush() {
  frameScheduled = false;
  if (pendingMove !== null) {
    send({ t: 'm', x: pendingMove.x, y: pendingMove.y });
    pendingMove = null;
  }
  if (pendingWheel !== 0) {
    send({ t: 'w', dy: Math.max(-10000, Math.min(10000, pendingWheel)) });
    pendingWheel = 0;
  }
}

function schedule() {
  if (!frameScheduled) {
    frameScheduled = true;
    requestAnimationFrame(flush);
  }
}

function onMove(e) {
  if (state !== 'accepted') return;
  const p = pictureAt(e.clientX, e.clientY, buttonsDown.size > 0);
  if (p === null) return;
  pendingMove = p;
  lastPos = p;
  schedule();
}

screen.addEventListener('mousemove', (e) => {
  if (buttonsDown.size === 0) onMove(e);
});
// While a button is held the drag goes on outside the picture too.
window.addEventListener('mousemove', (e) => {
  if (buttonsDown.size > 0) onMove(e);
});

screen.addEventListener('mousedown', (e) => {
  if (state !== 'accepted' || e.button > 2) return;
  e.preventDefault(); // no text selection, no middle-button autoscroll
  screen.focus();
  const p = pictureAt(e.clientX, e.clientY, false);
  if (p === null) return;
  // A pending move is older than this press; send it first so the order holds.
  flush();
  lastPos = p;
  buttonsDown.add(e.button);
  send({ t: 'b', b: e.button, d: 1, x: p.x, y: p.y });
});

window.addEventListener('mouseup', (e) => {
  if (!buttonsDown.has(e.button)) return;
  buttonsDown.delete(e.button);
  const p = pictureAt(e.clientX, e.clientY, true);
  if (p === null) return;
  flush();
  lastPos = p;
  send({ t: 'b', b: e.button, d: 0, x: p.x, y: p.y });
});

screen.addEventListener('contextmenu', (e) => {
  if (state === 'accepted') e.preventDefault();
});

screen.addEventListener('wheel', (e) => {
  if (state !== 'accepted') return;
  e.preventDefault();
  // Lines and pages are turned into pixels, the unit most browsers report.
  const unit = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? screen.clientHeight : 1;
  pendingWheel += e.deltaY * unit;
  schedule();
}, { passive: false });

// --- Keyboard ------------------------------------------------------------

// Codes sent as pressed, so that each gets its release even if the key is
// let go after a modifier changed, or the console loses focus.
const keysDown = new Set();

// A key that types one visible character. Its text is sent instead of its
// code, so the character on the technician's keyboard is the one typed,
// whatever the layouts. With Ctrl or Cmd held it is a shortcut and goes as
// a code, unless AltGr (reported as Ctrl+Alt) is producing the character.
function typesText(e) {
  if ([...e.key].length !== 1 || /[\u0000-\u001f\u007f-\u009f]/.test(e.key)) return false;
  if (e.getModifierState('AltGraph')) return true;
  return !e.ctrlKey && !e.metaKey;
}

screen.addEventListener('keydown', (e) => {
  if (state !== 'accepted') return;
  // Composition and dead keys end in a character that arrives as text; AltGr
  // only selects characters, which arrive as text too.
  if (e.isComposing || e.keyCode === 229 || e.key === 'Dead' || e.key === 'AltGraph') return;
  e.preventDefault();
  if (typesText(e)) {
    send({ t: 'k', u: e.key });
    return;
  }
  if (!e.keyCode) return;
  keysDown.add(e.keyCode);
  send({ t: 'k', kc: e.keyCode, d: 1 });
});

screen.addEventListener('keyup', (e) => {
  if (state !== 'accepted') return;
  e.preventDefault();
  if (!keysDown.has(e.keyCode)) return;
  keysDown.delete(e.keyCode);
  send({ t: 'k', kc: e.keyCode, d: 0 });
});

function releaseAll() {
  for (const kc of keysDown) send({ t: 'k', kc, d: 0 });
  keysDown.clear();
  for (const b of buttonsDown) send({ t: 'b', b, d: 0, x: lastPos.x, y: lastPos.y });
  buttonsDown.clear();
  pendingMove = null;
  pendingWheel = 0;
}

screen.addEventListener('blur', releaseAll);
window.addEventListener('blur', releaseAll);
