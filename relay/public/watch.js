// Read-only view of a session's frames, opened on the user's machine.
import { frameView } from '/frames.js';

const status = document.getElementById('status');
const view = frameView(document.getElementById('picture'));
const token = new URLSearchParams(location.search).get('t') || '';

function say(text, kind = '') {
  status.textContent = text;
  status.dataset.kind = kind;
}

if (!/^[0-9a-f]{32}$/.test(token)) {
  say('Bu izleme adresi geçersiz.', 'bad');
} else {
  const ws = new WebSocket(`wss://${location.host}/ws/watch?t=${token}`);
  ws.binaryType = 'blob';
  let opened = false;
  ws.onopen = () => {
    opened = true;
    say('Oturum izleniyor.', 'good');
  };
  ws.onmessage = (e) => {
    if (e.data instanceof Blob) view.push(e.data);
  };
  ws.onclose = () => {
    say(opened ? 'Oturum sona erdi.' : 'Bu oturum bulunamadı ya da sona erdi.', opened ? '' : 'bad');
  };
}
