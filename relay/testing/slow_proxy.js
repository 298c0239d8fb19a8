// A TCP proxy on loopback that passes what its client sends to `port` at
// most `bytesPerSecond` (in slices every 10 ms) and the answers unhindered:
// a slow uplink. Stopped after t.
import net from 'node:net';

const tickMs = 10;

export async function slowUplink(t, port, bytesPerSecond) {
  const perTick = Math.max(1, Math.floor((bytesPerSecond * tickMs) / 1000));
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    sockets.add(client).add(upstream);
    const queue = [];
    const timer = setInterval(() => {
      let budget = perTick;
      while (budget > 0 && queue.length > 0) {
        const head = queue[0];
        const piece = head.subarray(0, budget);
        upstream.write(piece);
        budget -= piece.length;
        if (piece.length === head.length) queue.shift();
        else queue[0] = head.subarray(piece.length);
      }
    }, tickMs);
    client.on('data', (d) => queue.push(d));
    upstream.on('data', (d) => client.write(d));
    const end = () => {
      clearInterval(timer);
      client.destroy();
      upstream.destroy();
    };
    for (const s of [client, upstream]) {
      s.on('error', end);
      s.on('close', end);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return server.address().port;
}
