// The key a peer's source address is counted under. An IPv4 address seen
// through an IPv6 socket counts as itself; an IPv6 address counts by its
// /64, the block one subscriber is usually given, so that a single host
// cannot spread itself over countless addresses.
import net from 'node:net';

export function addressKey(address) {
  if (typeof address !== 'string' || address === '') return 'unknown';
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/i.exec(address);
  if (mapped) return mapped[1];
  if (!net.isIPv6(address)) return address;
  return expandIPv6(address).slice(0, 4).join(':') + '::/64';
}

function expandIPv6(address) {
  const [head, tail = ''] = address.split('::');
  const left = head === '' ? [] : head.split(':');
  const right = tail === '' ? [] : tail.split(':');
  const fill = address.includes('::') ? Array(8 - left.length - right.length).fill('0') : [];
  return [...left, ...fill, ...right].map((g) => g.toLowerCase().replace(/^0+(?=.)/, ''));
}
