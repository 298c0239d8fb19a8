'use strict';
// A relay stand-in that a C++ test drives line by line: it reports what the
// agent does as JSON lines on stdout and acts on JSON commands from stdin.
// Usage: node scripted_relay.js CERT KEY [ask-key]
// With ask-key the server asks for a client certificate (accepting any) and
// each open event carries the presented public key as hex SPKI DER in "key"
// ("" when none came).
//
// Events:   {"ev":"listening","port":N}
//           {"ev":"open","conn":C,"path":P,"headers":{...}}
//           {"ev":"text","conn":C,"data":S}   {"ev":"binary","conn":C,"size":N}
//           {"ev":"pong","conn":C,"data":S}   {"ev":"closed","conn":C,"code":N}
//           {"ev":"done","seq":N}             after each command that carries "seq"
// Commands: {"cmd":"text","conn":C,"data":S}  {"cmd":"binary","conn":C,"size":N}
//           {"cmd":"ping","conn":C,"data":S}  {"cmd":"pong","conn":C}
//           {"cmd":"drop","conn":C}           cut TCP without a close frame
//           {"cmd":"close","conn":C,"code":N} a closing handshake
// The process ends when stdin closes.

const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const [certFile, keyFile, mode] = process.argv.slice(2);
const askKey = mode === 'ask-key';
const server = https.createServer({
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
  ...(askKey ? { requestCert: true, rejectUnauthorized: false } : {}),
});
const wss = new WebSocketServer({ server });
const conns = new Map();
let nextConn = 1;

function emit(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

wss.on('connection', (ws, req) => {
  const conn = nextConn++;
  conns.set(conn, ws);
  const open = { ev: 'open', conn, path: req.url, headers: req.headers };
  if (askKey) {
    const peer = req.socket.getPeerX509Certificate();
    open.key = peer ? peer.publicKey.export({ type: 'spki', format: 'der' }).toString('hex') : '';
  }
  emit(open);
  ws.on('message', (data, isBinary) => {
    if (isBinary) emit({ ev: 'binary', conn, size: data.length });
    else emit({ ev: 'text', conn, data: data.toString('utf8') });
  });
  ws.on('pong', (data) => emit({ ev: 'pong', conn, data: data.toString('utf8') }));
  ws.on('close', (code) => { conns.delete(conn); emit({ ev: 'closed', conn, code }); });
  ws.on('error', () => {});
});

function act(c) {
  const ws = conns.get(c.conn);
  if (!ws) return;
  switch (c.cmd) {
    case 'text': ws.send(c.data, { binary: false }); break;
    case 'binary': ws.send(Buffer.alloc(c.size || 0, 0x5a), { binary: true }); break;
    case 'ping': ws.ping(c.data || ''); break;
    case 'pong': ws.pong(c.data || ''); break;
    case 'drop': ws.terminate(); break;
    case 'close': ws.close(c.code || 1000); break;
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch { return; }
  act(c);
  if (c.seq !== undefined) emit({ ev: 'done', seq: c.seq });
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => emit({ ev: 'listening', port: server.address().port }));
