// A page served on http://localhost for development, in Debian's Chromium
// and Firefox ESR (headless), using the module against the stand-in as the
// guide tells: `localOrigin: true` and the stand-in's url. It reaches the
// stand-in without any question of the browser, pairs, uploads a real font
// with progress, lists it and removes it; a slow answer is not taken for the
// browser's question; without the option, nothing is sent. Run with
// `node --test` after scripts/bootstrap (playwright-core and puppeteer-core
// in tests/browser/node_modules).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, join, normalize } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startFakeConnector } from '../../web/testing.js';
import { headlessEnv } from './headless_env.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';

// The development server: web/ as it is, and an empty page that loads the
// module.
let pages;
let origin;
before(async () => {
  pages = createServer(async (req, res) => {
    if (req.url === '/') {
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end('<!doctype html><title>dev</title><script type="module">'
        + 'import * as conector from "/conector.js"; window.conector = conector;</script>');
      return;
    }
    const path = normalize(join(web, decodeURIComponent(req.url)));
    try {
      if (!path.startsWith(web + '/')) throw new Error('outside');
      const body = await readFile(path);
      res.setHeader('Content-Type', path.endsWith('.js') ? 'text/javascript' : 'application/octet-stream');
      res.end(body);
    } catch {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => { pages.listen(0, '127.0.0.1', resolve); });
  origin = `http://localhost:${pages.address().port}`;
});
after(() => pages.close());

const engines = {
  async chromium() {
    const { chromium } = await import('playwright-core');
    const browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/lib/chromium/chromium', headless: true, chromiumSandbox: false,
      env: headlessEnv(),
    });
    const page = await (await browser.newContext()).newPage();
    return { page, close: () => browser.close() };
  },
  async firefox() {
    const { default: puppeteer } = await import('puppeteer-core');
    const browser = await puppeteer.launch({
      browser: 'firefox', executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr', headless: true,
      env: headlessEnv(),
    });
    const page = await browser.newPage();
    return { page, close: () => browser.close() };
  },
};

// What the page does: the guide's lines, then each call, noting what it
// saw. Runs in the browser.
async function developmentPage({ url, font, localOrigin }) {
  const { Connector } = window.conector;
  const seen = { questions: [], progress: 0 };
  const client = new Connector({ url, localOrigin, promptAfter: 200 });
  client.addEventListener('permissionprompt', (event) => seen.questions.push(event.detail.open));
  try {
    seen.status = await client.status();
    await client.connect();
    const file = new File([Uint8Array.from(atob(font), (c) => c.charCodeAt(0))], 'DejaVu.ttf');
    const stored = await client.activate(file, { onProgress: ({ loaded }) => { seen.progress = loaded; } });
    seen.family = stored.family;
    seen.listed = (await client.list()).map((f) => f.family);
    await client.deactivate(stored.id);
    seen.after = client.getSnapshot().fonts.length;
  } catch (error) {
    seen.error = error.code ?? String(error);
  }
  return seen;
}

for (const engine of Object.keys(engines)) {
  test(`${engine}: a page of localhost uses the stand-in with localOrigin, and sends nothing without it`, async (t) => {
    const { page, close } = await engines[engine]();
    t.after(close);
    // Its list answers come later than the browser's question would be
    // taken to be open.
    const fake = await startFakeConnector({ origins: [origin], delay: { list: 600 } });
    t.after(() => fake.close());
    await page.goto(origin + '/');
    await page.waitForFunction(() => window.conector !== undefined);
    const bytes = await readFile(FONT);
    const font = bytes.toString('base64');

    const refused = await page.evaluate(developmentPage, { url: fake.url, font, localOrigin: false });
    assert.equal(refused.error, 'origin-not-allowed');
    assert.deepEqual(fake.requests, []);

    const seen = await page.evaluate(developmentPage, { url: fake.url, font, localOrigin: true });
    assert.equal(seen.error, undefined, JSON.stringify(seen));
    // status() sends at once: the browser has no question for a page on
    // this computer.
    assert.deepEqual(seen.status, { running: true, paired: false, permission: 'unsupported' });
    assert.equal(seen.family, 'DejaVu Sans Bold');
    assert.equal(seen.progress, bytes.length);
    assert.deepEqual(seen.listed, ['DejaVu Sans Bold']);
    assert.equal(seen.after, 0);
    assert.deepEqual(seen.questions, []);
    assert.deepEqual(fake.fonts, []);
  });
}
