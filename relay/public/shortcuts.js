// The keys menu: shortcuts the technician's own browser or system keeps to
// itself, sent to the remote Mac as their key presses, each key released
// afterwards. Codes are browser key codes: 91 Cmd, 18 Option, 17 Ctrl,
// 16 Shift.
export const shortcuts = [
  { name: 'cmdTab', label: 'Cmd-Tab: uygulama değiştir', codes: [91, 9] },
  { name: 'cmdSpace', label: 'Cmd-Boşluk: Spotlight', codes: [91, 32] },
  { name: 'cmdQ', label: 'Cmd-Q: uygulamadan çık', codes: [91, 81] },
  { name: 'forceQuit', label: 'Cmd-Option-Esc: uygulamadan çıkmaya zorla', codes: [91, 18, 27] },
  { name: 'lock', label: 'Ctrl-Cmd-Q: ekranı kilitle', codes: [17, 91, 81] },
  { name: 'shot', label: 'Cmd-Shift-3: ekran görüntüsü', codes: [91, 16, 51] },
  { name: 'shotArea', label: 'Cmd-Shift-4: alan görüntüsü', codes: [91, 16, 52] },
  { name: 'escape', label: 'Esc', codes: [27] },
];

// Fills the menu list with one button a shortcut and opens and closes it
// from its button (Esc or a click elsewhere closes it too).
// tap(codes, event) sends one shortcut; done() runs after it.
export function keysMenu(button, list, tap, done) {
  for (const s of shortcuts) {
    const item = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'secondary';
    b.dataset.shortcut = s.name;
    b.textContent = s.label;
    b.addEventListener('click', (e) => {
      tap(s.codes, e);
      setOpen(false);
      done();
    });
    item.append(b);
    list.append(item);
  }

  function setOpen(open) {
    list.hidden = !open;
    button.setAttribute('aria-expanded', String(open));
  }

  button.addEventListener('click', () => {
    setOpen(list.hidden);
    if (!list.hidden) list.querySelector('button').focus();
  });
  list.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    setOpen(false);
    button.focus();
  });
  document.addEventListener('click', (e) => {
    if (!list.hidden && !list.contains(e.target) && !button.contains(e.target)) setOpen(false);
  });
  return { close: () => setOpen(false) };
}
