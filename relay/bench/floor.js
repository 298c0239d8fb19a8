// The benchmark's floor: a plain TLS forwarder written with Node's tls alone.
// Each client opens with one line naming its role and its session, "A id",
// "T id" or "W id"; after that every byte an agent sends is written to its
// session's technician and watchers, and the agent is paused while any of
// them is behind, as a stream pipe does. No WebSocket, no messages, no
// checks: what forwarding costs in Node when nothing else is done.
//
//   node floor.js CERT KEY     prints {"event":"ready","port":N}
import fs from 'node:fs';
import tls from 'node:tls';

const [certFile, keyFile] = process.argv.slice(2);
const sessions = new Map(); // id → { agent, outs: Set of sockets }

function session(id) {
  let s = sessions.get(id);
  if (s === undefined) {
    s = { agent: null, outs: new Set() };
    sessions.set(id, s);
  }
  return s;
}

function forward(s, chunk) {
  let behind = false;
  for (const out of s.outs) {
    if (!out.write(chunk)) behind = true;
  }
  if (behind) s.agent.pause();
}

function attach(socket, role, id) {
  const s = session(id);
  if (role === 'A') {
    s.agent = socket;
    socket.on('data', (chunk) => forward(s, chunk));
    socket.on('close', () => sessions.delete(id));
    return;
  }
  s.outs.add(socket);
  socket.on('drain', () => {
    if (s.agent !== null && [...s.outs].every((o) => o.writableLength === 0)) s.agent.resume();
  });
  socket.on('close', () => s.outs.delete(socket));
}

const server = tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (socket) => {
  socket.on('error', () => {});
  socket.setNoDelay(true);
  let head = '';
  const onHead = (chunk) => {
    head += chunk.toString('latin1');
    const eol = head.indexOf('\n');
    if (eol < 0) return;
    socket.off('data', onHead);
    const [role, id] = head.slice(0, eol).split(' ');
    attach(socket, role, id);
    const rest = Buffer.from(head.slice(eol + 1), 'latin1');
    if (rest.length > 0) socket.emit('data', rest);
  };
  socket.on('data', onHead);
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ event: 'ready', port: server.address().port })}\n`);
});
