// Typing a text on the remote computer: the text goes as text messages of a
// few characters each, line breaks and tabs as their keys, one piece every
// few milliseconds so that progress shows and a stop takes effect at once.

export const typingLimit = 10_000; // UTF-16 units, as the box's maxlength counts
// The Mac types at most 20 UTF-16 units from one event; a piece never splits
// a character, so it never splits a surrogate pair either.
const pieceUnits = 20;
const pauseMs = 30;
const controlChar = /[\u0000-\u001f\u007f-\u009f]/;

// The text as pieces: { u, chars } to type, or { kc, chars } for Enter (13)
// and Tab (9). Other control characters are left out: no key or text
// message carries them. chars counts the code points a piece covers.
export function typingPieces(text) {
  const pieces = [];
  let u = '';
  const flush = () => {
    if (u !== '') pieces.push({ u, chars: [...u].length });
    u = '';
  };
  const segments = new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text.replace(/\r\n?/g, '\n'));
  for (const { segment } of segments) {
    if (segment === '\n' || segment === '\t') {
      flush();
      pieces.push({ kc: segment === '\n' ? 13 : 9, chars: 1 });
    } else if (controlChar.test(segment)) {
      continue;
    } else if (segment.length > pieceUnits) {
      for (const c of segment) {
        if (u.length + c.length > pieceUnits) flush();
        u += c;
      }
    } else {
      if (u.length + segment.length > pieceUnits) flush();
      u += segment;
    }
  }
  flush();
  return pieces;
}

// At most typingLimit units, never ending in half a surrogate pair.
export function clipText(text) {
  if (text.length <= typingLimit) return text;
  const cut = text.slice(0, typingLimit);
  return /[\ud800-\udbff]$/.test(cut) ? cut.slice(0, -1) : cut;
}

const count = new Intl.NumberFormat('tr-TR');

// Wires the typing panel. input: { send, tap, matchModifiers } of the remote
// input; live() tells whether the session is accepted.
export function textTyper(ui, input, live) {
  const { open, form, box, paste, start, stop, progress, note } = ui;
  box.maxLength = typingLimit;
  let run = null; // { stopped } of the text being typed

  const say = (text) => { note.textContent = text; };

  function setRunning(running) {
    start.disabled = running || !live();
    stop.disabled = !running;
    box.readOnly = running;
    paste.disabled = running;
  }

  function showProgress(done, total) {
    progress.max = Math.max(total, 1);
    progress.value = done;
    progress.dataset.done = String(done);
    progress.dataset.total = String(total);
  }

  async function type(e) {
    const pieces = typingPieces(box.value);
    const total = pieces.reduce((n, p) => n + p.chars, 0);
    if (total === 0) {
      say('Yazılacak metin yok.');
      return;
    }
    const me = { stopped: false };
    run = me;
    setRunning(true);
    input.matchModifiers(e);
    let done = 0;
    showProgress(0, total);
    for (const p of pieces) {
      if (me.stopped || !live()) break;
      if (p.u !== undefined) input.send({ t: 'k', u: p.u });
      else input.tap([p.kc]);
      done += p.chars;
      showProgress(done, total);
      say(`Yazılıyor: ${count.format(done)} / ${count.format(total)} karakter`);
      await new Promise((resolve) => setTimeout(resolve, pauseMs));
    }
    if (run === me) run = null;
    setRunning(false);
    if (done === total) say(`Yazıldı: ${count.format(total)} karakter.`);
    else say(`Durduruldu: ${count.format(done)} / ${count.format(total)} karakter yazıldı.`);
  }

  function put(text) {
    const clipped = clipText(text);
    box.value = clipped;
    if (clipped.length < text.length) {
      say(`Metin çok uzun: yalnızca ilk ${count.format(clipped.length)} karakter alındı.`);
    } else {
      say(`Panodan ${count.format([...clipped].length)} karakter alındı.`);
    }
    box.focus();
  }

  open.addEventListener('click', () => {
    form.hidden = !form.hidden;
    open.setAttribute('aria-expanded', String(!form.hidden));
    if (!form.hidden) box.focus();
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (run === null && live()) type(e);
  });
  stop.addEventListener('click', () => {
    if (run !== null) run.stopped = true;
  });
  paste.addEventListener('click', async () => {
    if (!navigator.clipboard?.readText) {
      say('Bu tarayıcı panoyu okumaya izin vermiyor: metni kutuya yapıştırın (Ctrl+V ya da Cmd+V).');
      return;
    }
    try {
      put(await navigator.clipboard.readText());
    } catch {
      say('Panoyu okuma izni verilmedi: metni kutuya yapıştırın (Ctrl+V ya da Cmd+V).');
    }
  });
  showProgress(0, 0);
  setRunning(false);

  // Called when the session starts or ends: a text stops with its session.
  return {
    sessionChanged() {
      if (!live() && run !== null) run.stopped = true;
      setRunning(run !== null);
    },
  };
}
