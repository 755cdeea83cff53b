// Drives Debian's Chromium for the end-to-end browser story, one command per
// line: reads {"id", "op", ...} as JSON lines on stdin, answers
// {"id", "ok": true, "value"} or {"id", "ok": false, "error"} on stdout.
// Page console messages and failed requests go to stderr. Ends, closing the
// browser, on the "close" command, at the end of stdin, or on SIGTERM.
//
// Environment: CHROMIUM (default /usr/lib/chromium/chromium).
import { readFile } from 'node:fs/promises';
import { basename } from 'node:path';
import { createInterface } from 'node:readline';

import { chromium } from 'playwright-core';

const executablePath = process.env.CHROMIUM || '/usr/lib/chromium/chromium';

// The page is served as https://velunara.com.br from 127.0.0.1:443 with a
// throwaway certificate; counting that address as public makes Chrome apply
// its local network access check to the page's requests to the connector,
// as it does for the real site.
const chromiumArgs = [
  '--host-resolver-rules=MAP velunara.com.br 127.0.0.1, MAP www.velunara.com.br 127.0.0.1',
  '--ignore-certificate-errors',
  '--ip-address-space-overrides=127.0.0.1:443=public',
];

let browser;
let context;
let page;

function log(text) {
  process.stderr.write(`[${new Date().toISOString()}] ${text}\n`);
}

const ops = {
  // A new context (and page): with grant, the local network access
  // permission is given, as the user's "Allow" would.
  async open({ grant = true, timeout = 30000 }) {
    browser ??= await chromium.launch({
      executablePath, headless: true, chromiumSandbox: false, args: chromiumArgs, timeout,
    });
    await context?.close();
    context = await browser.newContext({
      viewport: { width: 1000, height: 900 },
      locale: 'pt-BR',
      ...(grant ? { permissions: ['local-network-access'] } : {}),
    });
    page = await context.newPage();
    page.setDefaultTimeout(timeout);
    page.on('console', (message) => log(`console ${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => log(`page error: ${error.message}`));
    page.on('requestfailed', (request) => log(`request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`));
    return browser.version();
  },
  async goto({ url }) {
    const response = await page.goto(url, { waitUntil: 'load' });
    return response?.status() ?? 0;
  },
  async reload() {
    await page.reload({ waitUntil: 'load' });
  },
  async click({ selector }) {
    await page.click(selector);
  },
  async setFiles({ selector, files }) {
    await page.setInputFiles(selector, files);
  },
  // Waits for the selector in a state: attached, detached, visible, hidden.
  // Drops files on the element as a user dragging them from the desktop would.
  async dropFiles({ selector, files }) {
    const items = await Promise.all(files.map(async (path) => ({
      name: basename(path), data: (await readFile(path)).toString('base64'),
    })));
    const dataTransfer = await page.evaluateHandle((list) => {
      const transfer = new DataTransfer();
      for (const { name, data } of list) {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], name));
      }
      return transfer;
    }, items);
    await page.dispatchEvent(selector, 'dragover', { dataTransfer });
    await page.dispatchEvent(selector, 'drop', { dataTransfer });
    await dataTransfer.dispose();
  },
  async waitFor({ selector, state = 'visible', timeout }) {
    await page.waitForSelector(selector, { state, timeout });
  },
  async text({ selector }) {
    return page.textContent(selector);
  },
  async texts({ selector }) {
    return page.$$eval(selector, (elements) => elements.map((e) => e.textContent));
  },
  async eval({ expression }) {
    return page.evaluate(expression);
  },
  async screenshot({ path }) {
    await page.screenshot({ path, fullPage: true });
  },
  async close() {
    await shutdown();
  },
};

async function shutdown() {
  const b = browser;
  browser = undefined;
  await b?.close().catch(() => {});
}

process.on('SIGTERM', async () => {
  await shutdown();
  process.exit(143);
});

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    log(`not JSON: ${line}`);
    continue;
  }
  const { id, op, ...args } = command;
  let reply;
  try {
    if (!ops[op]) throw new Error(`unknown op ${op}`);
    const value = await ops[op](args);
    reply = { id, ok: true, value: value ?? null };
  } catch (error) {
    reply = { id, ok: false, error: String(error?.message ?? error) };
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
  if (op === 'close') break;
}
await shutdown();
process.exit(0);
