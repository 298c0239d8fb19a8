// The cluster's one ID registry, in JetStream key-value buckets:
//   ids:     ID → { key, relay } — the agent key the ID is bound to ('' for an
//            unbound ID) and the relay that holds its agent now ('' for none).
//            The bucket's age limit is the ID expiry: every hello writes the
//            entry again, so an ID not seen for that long goes.
//   relays:  relay name → its start time, written every few seconds. An
//            entry older than the bucket's age limit is gone, and with it
//            that relay's claim on its agents' IDs.
// Every change to an ID is a compare-and-set on its revision, so two relays
// never give one ID to two agents.
import { randomInt } from 'node:crypto';
import { agentIdPattern } from '../messages.js';

export const registryTiming = Object.freeze({ presenceMs: 5_000, presenceTtlMs: 15_000 });

// Bytes one entry takes in the bucket, for the store's upper bound.
const entryBytes = 256;

const encode = (v) => new TextEncoder().encode(JSON.stringify(v));

function decode(entry) {
  if (entry === null || entry.operation !== 'PUT') return null;
  try {
    const v = JSON.parse(new TextDecoder().decode(entry.value));
    if (typeof v?.key !== 'string' || typeof v?.relay !== 'string') return null;
    return { key: v.key, relay: v.relay, revision: entry.revision };
  } catch {
    return null;
  }
}

const wrongRevision = (err) => err?.api_error?.err_code === 10071 || /wrong last sequence/.test(err?.message ?? '');

export class ClusterRegistry {
  constructor(ids, relays, relayName, log) {
    this.ids = ids;
    this.relays = relays;
    this.relayName = relayName;
    this.log = log;
    this.presence = null;
    this.full = false;
  }

  static async open(bus, { relayName, expiryMs, maxIds, replicas = 1, log = () => {} }) {
    const js = bus.jetstream();
    const ids = await js.views.kv('velastro-ids', {
      history: 1, ttl: expiryMs, max_bytes: maxIds * entryBytes, replicas,
    });
    const relays = await js.views.kv('velastro-relays', {
      history: 1, ttl: registryTiming.presenceTtlMs, replicas,
    });
    const r = new ClusterRegistry(ids, relays, relayName, log);
    await r.renewPresence();
    r.presence = setInterval(() => r.renewPresence().catch(() => {}), registryTiming.presenceMs);
    return r;
  }

  async renewPresence() {
    await this.relays.put(this.relayName, encode({ key: '', relay: this.relayName }));
  }

  async relayAlive(name) {
    if (name === '') return false;
    if (name === this.relayName) return true;
    try {
      return decode(await this.relays.get(name)) !== null;
    } catch {
      return false;
    }
  }

  // The entry of an issued ID, or null.
  async lookup(id) {
    if (!agentIdPattern.test(id) || id === '000000000') return null;
    return decode(await this.ids.get(id));
  }

  // Issues a fresh ID bound to `key` and held here; null when the store is
  // full or NATS is away.
  async issue(key) {
    for (let attempt = 0; attempt < 20; attempt++) {
      const id = String(randomInt(100_000_000, 1_000_000_000));
      try {
        await this.ids.create(id, encode({ key, relay: this.relayName }));
        this.full = false;
        return id;
      } catch (err) {
        if (wrongRevision(err)) continue; // issued before: draw again
        this.storeFailed(err);
        return null;
      }
    }
    return null;
  }

  storeFailed(err) {
    if (/maximum bytes|insufficient resources/i.test(err?.message ?? '')) {
      if (!this.full) this.log('warn', 'the cluster ID store is full; fresh IDs are refused until IDs expire', {});
      this.full = true;
    }
  }

  // Moves an issued ID to this relay when the entry still has `revision`;
  // false when another relay changed it first.
  async takeOver(id, entry) {
    try {
      await this.ids.update(id, encode({ key: entry.key, relay: this.relayName }), entry.revision);
      return true;
    } catch (err) {
      if (!wrongRevision(err)) this.storeFailed(err);
      return false;
    }
  }

  // Lets go of an ID whose agent left this relay, unless another relay holds
  // it by now. An ID bound to no key was only for that connection and goes.
  async release(id, key) {
    try {
      const entry = decode(await this.ids.get(id));
      if (entry === null || entry.relay !== this.relayName) return;
      if (key === null || entry.key === '') await this.ids.delete(id, { previousSeq: entry.revision });
      else await this.ids.update(id, encode({ key: entry.key, relay: '' }), entry.revision);
    } catch {
      // Another relay took it, or NATS is away: the presence rule covers both.
    }
  }

  close() {
    clearInterval(this.presence);
  }
}
