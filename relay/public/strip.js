// The status strip: how the link to the remote computer is doing. Frames
// are counted as they arrive, over the last two seconds.
import { formatDuration } from '/time.js';

const windowMs = 2000;
const one = new Intl.NumberFormat('tr-TR', { maximumFractionDigits: 1 });
const whole = new Intl.NumberFormat('tr-TR', { maximumFractionDigits: 0 });

// fields: the elements showing fps, rate, age, rtt, size and time; each
// also carries its raw number in data-value.
export function statusStrip(fields) {
  let frames = []; // { at, bytes } of the last windowMs
  let lastFrameAt = null;
  let startedAt = null;
  let rtt = null;
  let size = null;

  function put(el, text, value) {
    el.textContent = text;
    if (value === null) delete el.dataset.value;
    else el.dataset.value = String(value);
  }

  function refresh() {
    const now = performance.now();
    frames = frames.filter((f) => now - f.at < windowMs);
    const span = startedAt === null ? windowMs : Math.min(windowMs, Math.max(now - startedAt, 1));
    const live = startedAt !== null;
    const fps = (frames.length * 1000) / span;
    const kBps = frames.reduce((n, f) => n + f.bytes, 0) / span; // bytes per ms is kB/s
    put(fields.fps, live ? one.format(fps) : '–', live ? fps : null);
    put(fields.rate, live ? `${one.format(kBps)} kB/sn` : '–', live ? kBps : null);
    const age = lastFrameAt === null ? null : now - lastFrameAt;
    put(fields.age, age === null ? '–' : `${one.format(age / 1000)} sn önce`, age);
    put(fields.rtt, rtt === null ? '–' : `${whole.format(rtt)} ms`, rtt);
    put(fields.size, size === null ? '–' : `${size.w} × ${size.h}`, size === null ? null : `${size.w}x${size.h}`);
    const time = live ? now - startedAt : null;
    put(fields.time, time === null ? '–' : formatDuration(time), time);
  }

  setInterval(refresh, 500);
  refresh();

  return {
    frame(bytes) {
      const at = performance.now();
      frames.push({ at, bytes });
      lastFrameAt = at;
    },
    pictureSize(w, h) {
      size = { w, h };
    },
    roundTrip(ms) {
      rtt = ms;
      refresh();
    },
    started() {
      startedAt = performance.now();
      refresh();
    },
    // Clears everything: the next session starts afresh.
    stopped() {
      frames = [];
      lastFrameAt = null;
      startedAt = null;
      rtt = null;
      size = null;
      refresh();
    },
  };
}
