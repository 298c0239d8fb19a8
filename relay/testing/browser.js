// Headless Chromium for browser tests: Debian's chromium from PATH, or the
// one VELASTRO_CHROMIUM names; never downloaded.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function findChromium() {
  if (process.env.VELASTRO_CHROMIUM) return process.env.VELASTRO_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // next
      }
    }
  }
  throw new Error('chromium not found on PATH (apt-get install chromium) and VELASTRO_CHROMIUM not set');
}

// A browser closed when the test ends. Chromium's background services would
// try to reach the network, which is closed here.
export async function launchChromium(t) {
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  t.after(() => browser.close());
  return browser;
}
