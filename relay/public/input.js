// Pointer, wheel and keyboard input on the remote screen, turned into the
// relay's input messages. The remote modifier state follows the console's:
// before every key and mouse message the releases owed are sent, so a Cmd
// whose key-up the browser never saw (Cmd-Tab away, a menu) cannot stick.

// Browser key codes of the modifier keys and the name getModifierState
// knows them by.
const modifierOf = new Map([[16, 'Shift'], [17, 'Control'], [18, 'Alt'], [91, 'Meta'], [93, 'Meta'], [224, 'Meta']]);

// send(message) delivers one message while the session is accepted;
// live() tells whether it is.
export function remoteInput(screen, picture, send, live) {
  // Position on the picture as drawn. Fitted, object-fit: contain scales it
  // and centres it between bars that are not part of the remote screen; at
  // real size the box is the picture itself. Returns null outside the
  // picture unless clamp is set.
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
    const inside = x >= 0 && x <= 1 && y >= 0 && y <= 1 && inView(clientX, clientY);
    if (!inside && !clamp) return null;
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
    return { x, y };
  }

  // Inside the visible part of the screen area: not on its scroll bars, not
  // on a scrolled-away part of the picture.
  function inView(clientX, clientY) {
    const r = screen.getBoundingClientRect();
    const x = clientX - r.left - screen.clientLeft;
    const y = clientY - r.top - screen.clientTop;
    return x >= 0 && y >= 0 && x < screen.clientWidth && y < screen.clientHeight;
  }

  const buttonsDown = new Set();
  // Codes sent as pressed, so that each gets its release even if the key is
  // let go after a modifier changed, or the console loses focus.
  const keysDown = new Set();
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

  function key(kc, d) {
    if (d === 1) keysDown.add(kc);
    else keysDown.delete(kc);
    send({ t: 'k', kc, d });
  }

  // Releases every modifier the remote holds that the event (a keyboard or
  // mouse event; anything else counts as none held) says is up.
  function matchModifiers(e) {
    const held = (name) => typeof e?.getModifierState === 'function' && e.getModifierState(name);
    const owed = [...keysDown].filter((kc) => modifierOf.has(kc) && !held(modifierOf.get(kc)));
    if (owed.length === 0) return;
    flush(); // moves made before the release go first
    for (const kc of owed) key(kc, 0);
  }

  // Presses the keys in order and releases them in reverse: a shortcut.
  function tap(codes, e) {
    matchModifiers(e);
    for (const kc of codes) send({ t: 'k', kc, d: 1 });
    for (const kc of [...codes].reverse()) key(kc, 0);
  }

  function onMove(e) {
    if (!live()) return;
    const p = pictureAt(e.clientX, e.clientY, buttonsDown.size > 0);
    if (p === null) return;
    matchModifiers(e);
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
    if (!live() || e.button > 2) return;
    const p = pictureAt(e.clientX, e.clientY, false);
    if (p === null) return; // scroll bars and bars around the picture keep their use
    e.preventDefault(); // no text selection, no middle-button autoscroll
    screen.focus();
    matchModifiers(e);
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
    matchModifiers(e);
    flush();
    lastPos = p;
    send({ t: 'b', b: e.button, d: 0, x: p.x, y: p.y });
  });

  screen.addEventListener('contextmenu', (e) => {
    if (live()) e.preventDefault();
  });

  screen.addEventListener('wheel', (e) => {
    if (!live()) return;
    e.preventDefault();
    matchModifiers(e);
    // Lines and pages are turned into pixels, the unit most browsers report.
    const unit = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? screen.clientHeight : 1;
    pendingWheel += e.deltaY * unit;
    schedule();
  }, { passive: false });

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
    if (!live()) return;
    // Composition and dead keys end in a character that arrives as text; AltGr
    // only selects characters, which arrive as text too.
    if (e.isComposing || e.keyCode === 229 || e.key === 'Dead' || e.key === 'AltGraph') return;
    e.preventDefault();
    matchModifiers(e);
    if (typesText(e)) {
      send({ t: 'k', u: e.key });
      return;
    }
    if (e.keyCode) key(e.keyCode, 1);
  });

  screen.addEventListener('keyup', (e) => {
    if (!live()) return;
    e.preventDefault();
    matchModifiers(e);
    if (keysDown.has(e.keyCode)) key(e.keyCode, 0);
    // A browser on a Mac reports no key-up for keys let go while Cmd is
    // held: once Cmd is up, every other key is taken as up too.
    if (modifierOf.get(e.keyCode) === 'Meta') {
      for (const kc of keysDown) if (!modifierOf.has(kc)) key(kc, 0);
    }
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

  return { releaseAll, matchModifiers, tap, send };
}
