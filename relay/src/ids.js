// Agent IDs this relay has handed out or confirmed. They are kept in the data
// directory so that a fresh ID never repeats one that an agent, offline at
// the moment, still holds in its ID file.
import fs from 'node:fs';
import path from 'node:path';
import { randomInt } from 'node:crypto';
import { agentIdPattern } from './messages.js';

export class IdStore {
  // file: path of the list, or null to keep it in memory only.
  constructor(file = null) {
    this.file = file;
    this.known = new Set();
    if (file !== null) {
      let text = '';
      try {
        text = fs.readFileSync(file, 'utf8');
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;
      }
      for (const line of text.split('\n')) {
        if (agentIdPattern.test(line)) this.known.add(line);
      }
    }
  }

  static inDir(dataDir) {
    return new IdStore(path.join(dataDir, 'agent-ids.txt'));
  }

  // A random nine-digit ID (no leading zero, so it reads as a number) that is
  // neither known nor taken by a connected agent.
  fresh(isTaken) {
    for (;;) {
      const id = String(randomInt(100_000_000, 1_000_000_000));
      if (!this.known.has(id) && !isTaken(id)) return id;
    }
  }

  remember(id) {
    if (this.known.has(id)) return;
    this.known.add(id);
    if (this.file !== null) {
      // Written before the agent is told its ID, so a relay stopped right
      // after still knows it. A lost line only weakens the uniqueness of
      // later fresh IDs; the agent keeps working either way.
      try {
        fs.appendFileSync(this.file, id + '\n', { mode: 0o600 });
      } catch {
        // as above
      }
    }
  }
}
