// Measures the built agent from outside, on the simulated Mac: CPU time of
// the agent process per changed frame and per unchanged tick, and its
// resident memory while streaming, for a 1080p and a 4K screen; next to the
// floors of frames_bench measured in the same run, just before and after
// the agent's phases for each screen: the hash, libjpeg-turbo alone, a read pass, and a copy of the
// screen (which any grab into the caller's buffer costs).
//
// The agent talks to the scripted relay of the system tests, which plays the
// technician: it asks for a session, the scripted user accepts, and frames
// flow. For changed frames the screen file is replaced every 40 ms by the
// next of five pictures that differ in a small block, so that every 100 ms
// tick sees a picture other than the one last sent.
//
//   cmake --preset release && cmake --build --preset release --target velastro-agent frames_bench
//   unshare -r --net bash -c 'ip link set lo up && node bench/agent_probe.mjs'
//
// The release agent connects to wss://localhost:8443, where this listens
// (VELASTRO_PROBE_PORT to change; VELASTRO_AGENT_BIN and VELASTRO_FRAMES_BENCH
// for other builds). Seconds per phase: VELASTRO_PROBE_SECONDS (default 10).
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
process.env.VELASTRO_AGENT_BIN ??= path.join(root, 'build', 'release', 'agent', 'velastro-agent');
const framesBench = process.env.VELASTRO_FRAMES_BENCH ?? path.join(root, 'build', 'release', 'bench', 'frames_bench');
const port = Number(process.env.VELASTRO_PROBE_PORT ?? 8443);
const seconds = Number(process.env.VELASTRO_PROBE_SECONDS ?? 10);
const screensDir = path.resolve(root, '..', 'shared', 'fixtures', 'screens');

const { Agent, FakeRelay, consentRe, evet, makeCA, newToken, sleep, tempDir } =
  await import('../tests/system/harness.mjs');
const { readPicture } = await import('../tools/run/screen.js');
const run = promisify(execFile);

// ---- the floors -------------------------------------------------------------

// Medians in milliseconds of frames_bench's floor benchmarks for one screen.
async function floors(name) {
  const filter = `^(readPass|copyPass|encodeFloor|hash)/${name}/`;
  const { stdout } = await run(framesBench, [`--benchmark_filter=${filter}`, '--benchmark_format=json'],
    { maxBuffer: 16 << 20, timeout: 300_000 });
  const out = {};
  for (const b of JSON.parse(stdout).benchmarks) {
    if (b.aggregate_name !== 'median') continue;
    if (b.time_unit !== 'ms') throw new Error(`frames_bench reported ${b.time_unit}`);
    out[b.run_name.split('/')[0]] = b.real_time;
  }
  return out;
}

// ---- the agent from outside -------------------------------------------------

const clockTick = Number((await run('getconf', ['CLK_TCK'])).stdout.trim()) || 100;

// User plus system CPU of every thread of the process, in milliseconds, in
// steps of the clock tick (10 ms).
function tickCpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / clockTick; // utime, stime
}

// The process's CPU to the nanosecond, from each thread's schedstat (time
// on a CPU), with the thread IDs it was summed over.
function threadCpu(pid) {
  const tids = fs.readdirSync(`/proc/${pid}/task`).sort();
  let ns = 0;
  for (const tid of tids) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      return null; // a thread ended while it was read
    }
  }
  return { ns, tids: tids.join(',') };
}

// Where the process's CPU starts counting; cpuMsSince gives what it spent
// since. Summed per thread while the same threads live throughout (a 10 s
// phase at 0.8 ms a tick is 80 ms, too few clock ticks to tell 0.8 from
// 0.9); the clock-tick count when a thread came or went.
function cpuMark(pid) {
  return { ticks: tickCpuMs(pid), threads: threadCpu(pid) };
}

const cpuCounted = { perThread: 0, inTicks: 0 };

function cpuMsSince(pid, mark) {
  const threads = threadCpu(pid);
  if (mark.threads && threads && mark.threads.tids === threads.tids) {
    cpuCounted.perThread++;
    return (threads.ns - mark.threads.ns) / 1e6;
  }
  cpuCounted.inTicks++;
  return tickCpuMs(pid) - mark.ticks;
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]);
}

// The screen file as the simulated Mac reads it, written beside and renamed
// over, as a running agent needs.
function writeScreen(simDir, { width, height, bgra }) {
  const tmp = path.join(simDir, 'screen.probe.tmp');
  const fd = fs.openSync(tmp, 'w');
  fs.writeSync(fd, Buffer.from(`${width} ${height}\n`));
  fs.writeSync(fd, bgra);
  fs.closeSync(fd);
  fs.renameSync(tmp, path.join(simDir, 'screen'));
}

// Five pictures that differ from the original in one 64 × 64 block, about as
// much as a moving pointer changes.
function variants(picture) {
  return [0, 1, 2, 3, 4].map((i) => {
    const bgra = Buffer.from(picture.bgra);
    for (let y = 100; y < 164; y++) {
      const row = (y * picture.width + 100 + i * 64) * 4;
      bgra.fill(40 * i + 30, row, row + 64 * 4);
    }
    return { ...picture, bgra };
  });
}

// Measures one phase of `seconds` after a warm-up: CPU, frames and the
// largest resident size seen.
async function phase(agent, conn, warmupMs) {
  await sleep(warmupMs);
  const cpu0 = cpuMark(agent.pid);
  const frames0 = conn.frames.length;
  const t0 = Date.now();
  let rssMax = 0;
  while (Date.now() - t0 < seconds * 1000) {
    rssMax = Math.max(rssMax, rssKiB(agent.pid));
    await sleep(100);
  }
  const elapsed = (Date.now() - t0) / 1000;
  return {
    cpu: cpuMsSince(agent.pid, cpu0), frames: conn.frames.length - frames0, ticks: elapsed * 10, elapsed, rssMax,
  };
}

async function changedPhase(agent, conn, picture) {
  const all = variants(picture);
  let i = 0;
  writeScreen(agent.sim, all[0]);
  const writer = setInterval(() => {
    i = (i + 1) % all.length;
    writeScreen(agent.sim, all[i]);
  }, 40);
  try {
    return await phase(agent, conn, 2000);
  } finally {
    clearInterval(writer);
  }
}

async function unchangedPhase(agent, conn, picture) {
  writeScreen(agent.sim, picture);
  return phase(agent, conn, 1500);
}

async function measureAgent() {
  const dir = await tempDir('probe');
  // In the temporary directory, as in the system tests and scripts/run.
  const sim = path.join(dir, 'sim');
  const tls = await makeCA(dir);
  const relay = await FakeRelay.start({ tls, port });
  const agent = await Agent.start({ tls, sim, screen: null });
  const stops = [];
  try {
    const conn = await relay.connection(1, 30_000);
    await relay.greet(conn);
    // The agent drops a relay that stays silent for 70 s.
    const pinger = setInterval(() => conn.ws.ping(), 10_000);
    stops.push(() => clearInterval(pinger));
    const results = {};
    const hd = readPicture(path.join(screensDir, 'web_1920x1080.png'));
    const uhd = readPicture(path.join(screensDir, 'web_3840x2160.png'));
    writeScreen(sim, hd);
    relay.send(conn, { t: 'request', token: newToken() });
    await agent.answer(await agent.dialog(consentRe), evet);
    await relay.text(conn, (m) => m.t === 'accept');
    // Each screen's phases between two runs of its floors, so that the load
    // of a shared machine weighs on both alike.
    for (const [k, picture, name] of [['hd', hd, 'web_1920x1080'], ['uhd', uhd, 'web_3840x2160']]) {
      results[k] = { before: await floors(name) };
      results[k].changed = await changedPhase(agent, conn, picture);
      results[k].unchanged = await unchangedPhase(agent, conn, picture);
      results[k].after = await floors(name);
    }
    if (conn.closed) throw new Error('the agent left the relay during the run');
    relay.send(conn, { t: 'bye' });
    if (agent.child.exitCode !== null || agent.child.signalCode !== null) {
      throw new Error(`the agent ended: ${agent.stderr}`);
    }
    return results;
  } finally {
    for (const stop of stops) stop();
    await agent.stop();
    await relay.stop();
    await fsp.rm(dir, { recursive: true, force: true });
  }
}

// ---- the run ----------------------------------------------------------------

const mean = (a, b) => (a + b) / 2;
const fmt = (v, d = 2) => v.toFixed(d);

const agent = await measureAgent();
const before = { hd: agent.hd.before, uhd: agent.uhd.before };
const after = { hd: agent.hd.after, uhd: agent.uhd.after };
const floorOf = (k, name) => mean(before[k][name], after[k][name]);
const lines = [];
const say = (s) => lines.push(s);
say(`agent probe: ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at the end, ` +
  `${seconds} s per phase, CPU summed per thread in ${cpuCounted.perThread} of ` +
  `${cpuCounted.perThread + cpuCounted.inTicks} phases (else in clock ticks)`);
for (const [k, label] of [['hd', '1920x1080'], ['uhd', '3840x2160 (sent at 1920x1080)']]) {
  const { changed, unchanged } = agent[k];
  const hashEncode = floorOf(k, 'hash') + floorOf(k, 'encodeFloor');
  const readPass = floorOf(k, 'readPass');
  const copyHash = floorOf(k, 'copyPass') + floorOf(k, 'hash');
  const perFrame = changed.cpu / changed.frames;
  const perTick = unchanged.cpu / unchanged.ticks;
  say(`${label}:`);
  say(`  floors (before / after): hash ${fmt(before[k].hash)} / ${fmt(after[k].hash)} ms, ` +
    `libjpeg-turbo ${fmt(before[k].encodeFloor)} / ${fmt(after[k].encodeFloor)} ms, ` +
    `read pass ${fmt(before[k].readPass)} / ${fmt(after[k].readPass)} ms, ` +
    `copy ${fmt(before[k].copyPass)} / ${fmt(after[k].copyPass)} ms`);
  say(`  changed:   ${fmt(perFrame)} ms CPU per frame (${changed.frames} frames in ${fmt(changed.elapsed, 1)} s) ` +
    `= ${fmt(perFrame / hashEncode)} x hash + libjpeg-turbo (${fmt(hashEncode)} ms)`);
  say(`  unchanged: ${fmt(perTick)} ms CPU per tick (${unchanged.frames} frames sent) ` +
    `= ${fmt(perTick / readPass)} x read pass (${fmt(readPass)} ms) ` +
    `= ${fmt(perTick / copyHash)} x copy + hash (${fmt(copyHash)} ms)`);
  say(`  resident while streaming: ${fmt(changed.rssMax / 1024, 1)} MB at most`);
}
console.log(lines.join('\n'));
