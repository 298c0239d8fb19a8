// Shows a stream of JPEG frames in an <img>, always the newest one: while a
// picture is still being decoded, later arrivals replace each other and only
// the last is shown next. The image element keeps showing its current
// picture until the new one is ready, so nothing flickers.
export function frameView(img) {
  let shownUrl = null;
  let pending = null;
  let busy = false;

  function show(blob) {
    busy = true;
    const url = URL.createObjectURL(blob);
    img.src = url;
    img.decode().catch(() => {}).finally(() => {
      if (img.src !== url) {
        URL.revokeObjectURL(url); // cleared meanwhile
      } else {
        if (shownUrl !== null) URL.revokeObjectURL(shownUrl);
        shownUrl = url;
        img.dataset.frames = String(Number(img.dataset.frames || 0) + 1);
      }
      busy = false;
      if (pending !== null) {
        const next = pending;
        pending = null;
        show(next);
      }
    });
  }

  return {
    push(data) {
      const blob = data instanceof Blob ? data : new Blob([data], { type: 'image/jpeg' });
      if (busy) pending = blob;
      else show(blob);
    },
    clear() {
      pending = null;
      img.removeAttribute('src');
      if (shownUrl !== null) URL.revokeObjectURL(shownUrl);
      shownUrl = null;
    },
  };
}
