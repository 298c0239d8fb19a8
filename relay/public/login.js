// Technician login and the technician's last sessions. A login gives a token
// that stands in for the password on every connect; it lives in this page's
// memory only, so closing or reloading the page logs out.
const $ = (id) => document.getElementById(id);

const loginForm = $('login');
const nameInput = $('name');
const passwordInput = $('password');
const loginStatus = $('loginStatus');
const who = $('who');
const whoName = $('whoName');
const logoutButton = $('logout');
const secretLabel = $('secretLabel');
const secretInput = $('secret');
const sessionsPanel = $('sessions');
const sessionsBody = $('sessionsBody');

let login = null; // { name, token }

const loginText = {
  denied: 'Ad veya parola yanlış.',
  throttled: 'Çok fazla yanlış deneme; biraz bekleyip yeniden deneyin.',
  loggedOut: 'Oturumunuz kapandı; yeniden giriş yapın.',
  lost: 'Sunucuya ulaşılamadı.',
};

const reasonText = {
  'technician-bye': 'Teknisyen bitirdi',
  'agent-bye': 'Kullanıcı bitirdi',
  'watcher-bye': 'Kullanıcı izleme sayfasından bitirdi',
  rejected: 'Reddedildi',
  'agent-lost': 'Bilgisayar bağlantısı koptu',
  'technician-lost': 'Teknisyen bağlantısı koptu',
  'logged-out': 'Hesap kapatıldı',
  'relay-stopping': 'Sunucu yeniden başlatıldı',
};

// What the connect message carries: the login token, or else the shared
// secret typed into the connect form.
export function connectCredentials() {
  return login !== null ? { login: login.token } : { secret: secretInput.value };
}

// One request on a login socket; resolves to the relay's answer or null.
function ask(message) {
  return new Promise((resolve) => {
    const socket = new WebSocket(`wss://${location.host}/ws/login`);
    let answer = null;
    socket.onopen = () => socket.send(JSON.stringify(message));
    socket.onmessage = (ev) => {
      try {
        answer = JSON.parse(ev.data);
      } catch {
        answer = null;
      }
    };
    socket.onclose = () => resolve(answer);
  });
}

function showLoggedIn(name) {
  loginForm.hidden = true;
  who.hidden = false;
  whoName.textContent = name;
  // The shared secret is not needed while logged in.
  secretLabel.hidden = true;
  secretInput.required = false;
  sessionsPanel.hidden = false;
}

function showLoggedOut(reason) {
  login = null;
  loginForm.hidden = false;
  who.hidden = true;
  secretLabel.hidden = false;
  secretInput.required = true;
  sessionsPanel.hidden = true;
  sessionsBody.replaceChildren();
  loginStatus.textContent = reason ? loginText[reason] : '';
}

function duration(ms) {
  const s = Math.round((ms ?? 0) / 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${Math.floor(s / 3600)}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

function showSessions(list) {
  const rows = (Array.isArray(list) ? list : []).map((r) => {
    const tr = document.createElement('tr');
    const started = new Date(r.started);
    const cells = [
      Number.isNaN(started.getTime()) ? '' : started.toLocaleString('tr-TR'),
      typeof r.agent === 'string' ? r.agent.replace(/^(\d{3})(\d{3})(\d{3})$/, '$1 $2 $3') : '',
      duration(r.durationMs),
      reasonText[r.reason] ?? String(r.reason ?? ''),
    ];
    for (const text of cells) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    return tr;
  });
  if (rows.length === 0) {
    const tr = document.createElement('tr');
    const td = document.createElement('td');
    td.colSpan = 4;
    td.textContent = 'Henüz oturum yok.';
    tr.append(td);
    rows.push(tr);
  }
  sessionsBody.replaceChildren(...rows);
}

async function refreshSessions() {
  if (login === null) return;
  const answer = await ask({ t: 'sessions', login: login.token });
  if (answer?.t === 'sessions') showSessions(answer.sessions);
  else if (answer?.t === 'state' && answer.state === 'loggedOut') showLoggedOut('loggedOut');
}

loginForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  const message = { t: 'login', name: nameInput.value.trim(), password: passwordInput.value };
  loginStatus.textContent = 'Giriş yapılıyor…';
  const answer = await ask(message);
  // The password is not kept once it has been used.
  passwordInput.value = '';
  if (answer?.t === 'login' && typeof answer.login === 'string') {
    login = { name: answer.name, token: answer.login };
    loginStatus.textContent = '';
    showLoggedIn(answer.name);
    showSessions(answer.sessions);
    return;
  }
  showLoggedOut(answer?.t === 'state' && Object.hasOwn(loginText, answer.state) ? answer.state : 'lost');
});

logoutButton.addEventListener('click', () => {
  if (login !== null) ask({ t: 'logout', login: login.token });
  showLoggedOut(null);
});

// The states that close a session the relay had opened (and recorded).
const sessionOver = new Set(['ended', 'rejected', 'userEnded', 'agentLost', 'restarting', 'lost']);

// The console's status line says when an attempt is over: the list then
// gains that session, and a login the relay no longer knows ends here too.
new MutationObserver(() => {
  const state = $('status').dataset.state;
  if (state === 'loggedOut') showLoggedOut('loggedOut');
  else if (sessionOver.has(state)) refreshSessions();
}).observe($('status'), { attributes: true, attributeFilter: ['data-state'] });
