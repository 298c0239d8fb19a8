// Headless Chromium for browser tests: Debian's chromium from PATH, or the
// one VELASTRO_CHROMIUM names; never downloaded.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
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

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const shotSizes = [{ width: 1280, height: 720 }, { width: 1920, height: 1080 }];

// Runs body; when it fails, every page of `pages` (name → page) is
// photographed at each of shotSizes into build/console-failures/, and the
// failure's message ends with the files' paths.
export async function withScreenshots(name, pages, body) {
  try {
    await body();
  } catch (err) {
    const dir = path.join(repoRoot, 'build', 'console-failures', name.replace(/[^a-z0-9]+/gi, '-').slice(0, 80));
    const files = [];
    try {
      fs.mkdirSync(dir, { recursive: true });
      for (const [pageName, page] of Object.entries(pages)) {
        if (page.isClosed()) continue;
        for (const size of shotSizes) {
          const file = path.join(dir, `${pageName}-${size.width}x${size.height}.png`);
          await page.setViewportSize(size);
          await page.screenshot({ path: file, timeout: 5000 });
          files.push(file);
        }
      }
    } catch (shotErr) {
      files.push(`(screenshots failed: ${shotErr.message})`);
    }
    if (err instanceof Error) err.message += `\nscreenshots: ${files.join(' ')}`;
    throw err;
  }
}
