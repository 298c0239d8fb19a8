// What the osascript, pbcopy and open stand-ins share: one request to the
// terminal broker of scripts/run over its unix socket (VELASTRO_RUN_BROKER),
// one answer back.
import net from 'node:net';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The agent may start before the broker listens; give it a moment.
async function connect(file, ms = 10_000) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const sock = net.createConnection(file);
        sock.once('connect', () => resolve(sock));
        sock.once('error', reject);
      });
    } catch (err) {
      if (!['ENOENT', 'ECONNREFUSED'].includes(err.code) || Date.now() > until) throw err;
      await sleep(100);
    }
  }
}

// Resolves to { code, output }. Ends the process with status 1 when the
// program that started it goes away first: its dialog goes with it.
export async function ask(request) {
  const file = process.env.VELASTRO_RUN_BROKER;
  if (!file) throw new Error('VELASTRO_RUN_BROKER is not set');
  const parent = process.ppid;
  const orphaned = setInterval(() => {
    if (process.ppid !== parent) process.exit(1);
  }, 200);
  try {
    const sock = await connect(file);
    sock.setEncoding('utf8');
    // Written, not ended: the broker takes a closed connection for a stand-in
    // that has gone.
    sock.write(JSON.stringify(request) + '\n');
    let text = '';
    for await (const chunk of sock) text += chunk;
    if (!text.includes('\n')) throw new Error('the terminal broker closed without an answer');
    return JSON.parse(text.slice(0, text.indexOf('\n')));
  } finally {
    clearInterval(orphaned);
  }
}

// Runs a stand-in's main: its failure is told on standard error, status 1.
export function main(fn) {
  fn().then((code) => process.exit(code ?? 0), (err) => {
    process.stderr.write(`${process.argv[1].split('/').pop()}: ${err.message}\n`);
    process.exit(1);
  });
}
