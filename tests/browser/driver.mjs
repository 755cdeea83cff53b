// Drives a browser for the end-to-end browser story, one command per line:
// reads {"id", "op", ...} as JSON lines on stdin, answers
// {"id", "ok": true, "value"} or {"id", "ok": false, "error"} on stdout.
// Page console messages and failed requests go to stderr. Ends, closing the
// browser, on the "close" command, at the end of stdin, or on SIGTERM.
//
//   node driver.mjs chromium|firefox
//
// Chromium is Debian's, driven by playwright-core over CDP; Firefox is
// Debian's firefox-esr, driven by puppeteer-core over WebDriver BiDi, which
// puppeteer documents for Firefox (playwright-core reaches Firefox only
// through an undocumented channel). Neither downloads a browser: both are
// pointed at the installed executable.
//
// Environment: CHROMIUM (default /usr/lib/chromium/chromium), FIREFOX
// (default /usr/bin/firefox-esr), CHROMIUM_ARGS (more switches for
// Chromium, separated by blanks, to try one without editing this file),
// DRIVER_PROBE (set: a Chromium click that gives up also logs where the
// GPU process's and the renderers' threads wait, with the GPU process's
// stacks when gdb is installed, asks the browser for its GPU state and
// processes, takes a screenshot, and tries whether bringing the tab to the
// front or resizing it makes the page draw again; up to a minute more).
import { execFile } from 'node:child_process';
import { readdir, readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { basename } from 'node:path';
import { createInterface } from 'node:readline';
import { headlessEnv } from './headless_env.mjs';

const engine = process.argv[2] || 'chromium';
const require = createRequire(import.meta.url);

// The page is served as https://velunara.com.br from 127.0.0.1:443 with a
// throwaway certificate. Both browsers are told that the name is that
// address and that the address is public, so that each applies its local
// network access check to the page's requests to the connector, as it does
// for the real site.
const ORIGIN = 'https://velunara.com.br';

const chromiumArgs = [
  '--host-resolver-rules=MAP velunara.com.br 127.0.0.1, MAP www.velunara.com.br 127.0.0.1',
  '--ignore-certificate-errors',
  '--ip-address-space-overrides=127.0.0.1:443=public',
];

const firefoxPrefs = {
  // Firefox has no host-resolver flag; these names resolve to the loopback.
  'network.dns.localDomains': 'velunara.com.br,www.velunara.com.br',
  'network.lna.address_space.public.override': '127.0.0.1:443',
  // The browser's own question about the loopback waits five minutes for an
  // answer; the story lets it run out sooner.
  'network.lna.prompt.timeout': 12000,
  'intl.accept_languages': 'pt-BR',
};

// The permission's name in each engine. Firefox accepts Chromium's name
// without complaint and does nothing with it, which would leave its prompt
// pending.
const PERMISSION = { chromium: 'local-network-access', firefox: 'loopback-network' };

let browser;
let browserPrefs;
let context;
let tabs = [];

function log(text) {
  process.stderr.write(`[${new Date().toISOString()}] ${text}\n`);
}

function watch(page, index) {
  page.on('console', (message) => log(`tab ${index} console ${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => log(`tab ${index} page error: ${error.message ?? error}`));
  page.on('requestfailed', (request) =>
    log(`tab ${index} request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`));
}

// What differs between the two drivers.
const chromiumEngine = {
  async launch({ headed, timeout }) {
    const { chromium } = await import('playwright-core');
    return chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/lib/chromium/chromium',
      headless: !headed, chromiumSandbox: false, timeout,
      args: [...chromiumArgs, ...(process.env.CHROMIUM_ARGS ?? '').split(' ').filter(Boolean)],
      env: headed ? process.env : headlessEnv(),
    });
  },
  version: (b) => b.version(),
  async newContext(b, permission) {
    const c = await b.newContext({
      viewport: { width: 1000, height: 900 }, locale: 'pt-BR',
      ...(permission === 'granted' ? { permissions: [PERMISSION.chromium] } : {}),
    });
    // 'denied': headless Chromium answers the permission's question itself,
    // with a refusal, at the first request (the page's state reads 'prompt'
    // until then); a headed one shows the question and waits.
    return c;
  },
  newPage: (c) => c.newPage(),
  evaluate: (page, fn, arg) => page.evaluate(fn, arg),
  waitForFunction: (page, fn, arg, timeout) => page.waitForFunction(fn, arg, { timeout, polling: 100 }),
  setFiles: (page, selector, files) => page.setInputFiles(selector, files),
  closeContext: (c) => c.close(),
};

const firefoxEngine = {
  async launch({ headed, timeout, prefs }) {
    const { default: puppeteer } = await import('puppeteer-core');
    return puppeteer.launch({
      browser: 'firefox', executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
      headless: !headed, acceptInsecureCerts: true, timeout, protocolTimeout: timeout,
      env: headed ? process.env : headlessEnv(),
      extraPrefsFirefox: { ...firefoxPrefs, ...prefs },
      defaultViewport: { width: 1000, height: 900 },
    });
  },
  version: (b) => b.version(),
  async newContext(b, permission) {
    const c = await b.createBrowserContext();
    if (permission === 'granted' || permission === 'denied') {
      await c.setPermission(ORIGIN, { permission: { name: PERMISSION.firefox }, state: permission });
    }
    return c;
  },
  async newPage(c) {
    const page = await c.newPage();
    await page.setViewport({ width: 1000, height: 900 });
    return page;
  },
  evaluate: (page, fn, arg) => page.evaluate(fn, arg),
  waitForFunction: (page, fn, arg, timeout) => page.waitForFunction(fn, { timeout, polling: 100 }, arg),
  async setFiles(page, selector, files) {
    const input = await page.$(selector);
    if (!input) throw new Error(`no element ${selector}`);
    await input.uploadFile(...files);
  },
  closeContext: (c) => c.close(),
};

const driver = engine === 'firefox' ? firefoxEngine : chromiumEngine;

function tab(index = 0) {
  const page = tabs[index];
  if (!page) throw new Error(`no tab ${index}`);
  return page;
}

// Page-side condition for waitFor: the selector's nth match (default the
// first) is in the state, and, when `text` is given, has exactly that text.
function condition({ selector, state, text, nth }) {
  const element = document.querySelectorAll(selector)[nth ?? 0];
  const shown = (e) => !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const textOk = (e) => text == null || (e && e.textContent === text);
  switch (state) {
    case 'attached': return !!element && textOk(element);
    case 'detached': return !element;
    case 'hidden': return !shown(element);
    default: return shown(element) && textOk(element);
  }
}

let axeSource;

// The page's visibility and focus, whether it draws animation frames (one
// within a second), and where `selector` is.
async function pageState(page, selector) {
  const state = await driver.evaluate(page, (s) => new Promise((resolve) => {
    const e = document.querySelector(s);
    const r = e?.getBoundingClientRect();
    const facts = {
      visibilityState: document.visibilityState, hasFocus: document.hasFocus(),
      rect: r ? [r.x, r.y, r.width, r.height].map(Math.round) : null,
    };
    const timer = setTimeout(() => resolve({ ...facts, frame: 'none within 1 s' }), 1000);
    requestAnimationFrame(() => { clearTimeout(timer); resolve({ ...facts, frame: 'drawn' }); });
  }), selector);
  return JSON.stringify(state);
}

// What `promise` gives, or 'no answer within 5 s': a browser that stopped
// drawing may leave a question about its page unanswered too.
function within5s(promise) {
  const silent = new Promise((resolve) => setTimeout(() => resolve('no answer within 5 s'), 5000));
  return Promise.race([promise, silent]);
}

// Every process of the machine as pid -> {ppid, state, ticks, kind}, and
// which of them descend from this driver (the browser's).
async function processTable() {
  const table = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // (Chromium's children rewrite their command line as one string.)
      const line = (await readFile(`/proc/${name}/cmdline`, 'utf8')).replaceAll('\0', ' ');
      const kind = line.match(/--type=([\w-]+)/)?.[1] ?? basename(line.split(' ')[0] || '?');
      table.set(Number(name), { ppid: Number(f[1]), state: f[0], ticks: Number(f[11]) + Number(f[12]), kind });
    } catch { /* ended meanwhile */ }
  }
  return table;
}

function browserPids(table) {
  const out = [];
  const add = (pid) => { for (const [p, e] of table) if (e.ppid === pid) { out.push(p); add(p); } };
  add(process.pid);
  return out;
}

// The browser's processes: kind, state, and the share of a core each used
// over one second (in clock ticks of 10 ms), to tell a starved or hung
// process from an idle one.
async function browserProcesses() {
  const before = await processTable();
  await new Promise((r) => setTimeout(r, 1000));
  const after = await processTable();
  return JSON.stringify(browserPids(after).map((p) => {
    const e = after.get(p);
    return `${p} ${e.kind} ${e.state} ${e.ticks - (before.get(p)?.ticks ?? 0)}% cpu`;
  }));
}

// Where the browser's GPU process and renderers wait: each thread's
// state, kernel wait channel and CPU ticks, and (when gdb is installed) the
// GPU process's stacks, written to the log; answers a one-line summary.
async function threadsOfTheStuck() {
  const summary = [];
  const table = await processTable();
  for (const pid of browserPids(table)) {
    const { kind } = table.get(pid);
    if (kind !== 'gpu-process' && kind !== 'renderer') continue;
    const threads = [];
    for (const t of await readdir(`/proc/${pid}/task`).catch(() => [])) {
      try {
        const stat = await readFile(`/proc/${pid}/task/${t}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const wchan = await readFile(`/proc/${pid}/task/${t}/wchan`, 'utf8').catch(() => '?');
        threads.push(`${comm} ${f[0]} ${wchan} ${Number(f[11]) + Number(f[12])}`);
      } catch { /* ended meanwhile */ }
    }
    log(`${kind} ${pid} threads (name, state, wait channel, ticks): ${threads.join('; ')}`);
    summary.push(`${kind} ${pid}: ${threads.length} threads`);
    if (kind !== 'gpu-process') continue;
    const stacks = await new Promise((resolve) => execFile(
      'gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'thread apply all bt 12'],
      { timeout: 30000, maxBuffer: 1 << 22 },
      (error, stdout) => resolve(error && !stdout ? `no stacks (${error.code ?? error.message})` : stdout)));
    log(`${kind} ${pid} stacks:\n${stacks}`);
  }
  return summary.join(', ') + ' (see the log)';
}

// Logs how long a page just loaded took to draw its first animation
// frame, or that it drew none within 10 s: a click needs frames, and a
// page that never draws one is the browser's failure, not the story's.
async function noteFirstFrame(page, url) {
  const took = await driver.evaluate(page, () => new Promise((resolve) => {
    const start = performance.now();
    const timer = setTimeout(() => resolve(null), 10000);
    requestAnimationFrame(() => { clearTimeout(timer); resolve(Math.round(performance.now() - start)); });
  })).catch(() => undefined);
  if (took === null) log(`${url}: no animation frame within 10 s of its load`);
  else if (took !== undefined && took > 1000) log(`${url}: first animation frame ${took} ms after its load`);
}

// What DRIVER_PROBE adds to a click's account (Chromium only), each step
// bounded.
async function probe(page, selector) {
  const out = [];
  const step = async (name, fn) => {
    out.push(`${name}: ${await within5s(fn()).catch((e) => `failed (${e.message ?? e})`)}`);
  };
  if (engine === 'chromium') {
    // First, as the click found them. Not bounded by within5s: gdb takes
    // seconds on a loaded machine, and is bounded itself.
    out.push(`threads: ${await threadsOfTheStuck().catch((e) => `failed (${e.message ?? e})`)}`);
    const cdp = await page.context().newCDPSession(page);
    const b = await browser.newBrowserCDPSession();
    await step('gpu', async () => JSON.stringify((await b.send('SystemInfo.getInfo')).gpu.featureStatus));
    await step('processes', async () => JSON.stringify((await b.send('SystemInfo.getProcessInfo')).processInfo));
    await step('screenshot', async () => `${(await cdp.send('Page.captureScreenshot', {})).data.length} base64 chars`);
    await step('frame after screenshot', () => pageState(page, selector));
    await step('bringToFront', async () => { await page.bringToFront(); return pageState(page, selector); });
    await step('viewport', async () => { await page.setViewportSize({ width: 1001, height: 900 }); return pageState(page, selector); });
  }
  return '\n' + out.join('\n');
}

const ops = {
  // A new context with one tab. permission: 'granted' (as the user's
  // "Allow"), 'denied' (as "Block"), or 'prompt' (never asked). headed: the
  // browser shows its windows on $DISPLAY; headless Chromium refuses the
  // permission's question by itself, so a story that leaves the question
  // open needs a headed Chromium. prefs: Firefox preferences for this
  // launch (the browser is started again when they differ).
  async open({ permission = 'granted', headed = false, prefs = {}, timeout = 30000 }) {
    const wanted = JSON.stringify({ headed, prefs });
    if (browser && browserPrefs !== wanted) await shutdown();
    if (!browser) {
      browser = await driver.launch({ headed, timeout, prefs });
      browserPrefs = wanted;
    }
    if (context) await driver.closeContext(context).catch(() => {});
    context = await driver.newContext(browser, permission);
    const page = await driver.newPage(context);
    page.setDefaultTimeout(timeout);
    tabs = [page];
    watch(page, 0);
    return driver.version(browser);
  },
  // Another tab of the same context; answers its index.
  async newTab({ url }) {
    const page = await driver.newPage(context);
    page.setDefaultTimeout(30000);
    tabs.push(page);
    watch(page, tabs.length - 1);
    if (url) await page.goto(url, { waitUntil: 'load' });
    return tabs.length - 1;
  },
  async goto({ url, tab: index }) {
    const page = tab(index);
    const response = await page.goto(url, { waitUntil: 'load' });
    await noteFirstFrame(page, url);
    return response?.status() ?? 0;
  },
  async reload({ tab: index }) {
    await tab(index).reload({ waitUntil: 'load' });
  },
  async click({ selector, tab: index }) {
    const page = tab(index);
    try {
      await page.click(selector);
    } catch (error) {
      // What the page looked like when the click gave up: a click waits for
      // the element to keep its place over two animation frames, and a page
      // that draws no frames (hidden, or starved) never gives it them.
      const seen = await within5s(pageState(page, selector))
        .catch((e) => `unknown (${e.message ?? e})`);
      const processes = await browserProcesses().catch((e) => `unknown (${e.message ?? e})`);
      const extra = process.env.DRIVER_PROBE ? await probe(page, selector) : '';
      const account = `page state: ${seen}\nbrowser processes: ${processes}${extra}`;
      log(`click ${selector} gave up; ${account}`);
      throw new Error(`${error.message ?? error}\n${account}`);
    }
  },
  async setFiles({ selector, files, tab: index }) {
    await driver.setFiles(tab(index), selector, files);
  },
  // Drops files on the element as a user dragging them from the desktop would.
  async dropFiles({ selector, files, tab: index }) {
    const items = await Promise.all(files.map(async (path) => ({
      name: basename(path), data: (await readFile(path)).toString('base64'),
    })));
    await driver.evaluate(tab(index), ({ selector, items }) => {
      const transfer = new DataTransfer();
      for (const { name, data } of items) {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], name));
      }
      const target = document.querySelector(selector);
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    }, { selector, items });
  },
  // Waits for the selector in a state: attached, detached, visible, hidden;
  // with `text`, for that exact text; with `nth`, for the nth match.
  async waitFor({ selector, state = 'visible', text = null, nth = 0, timeout = 30000, tab: index }) {
    await driver.waitForFunction(tab(index), condition, { selector, state, text, nth }, timeout);
  },
  async text({ selector, tab: index }) {
    return driver.evaluate(tab(index), (s) => document.querySelector(s)?.textContent ?? null, selector);
  },
  async texts({ selector, tab: index }) {
    return driver.evaluate(tab(index), (s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);
  },
  // The element that has the focus, as "tag#id" (or the tag alone).
  async focused({ tab: index }) {
    return driver.evaluate(tab(index), () => {
      const e = document.activeElement;
      return e ? e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') : null;
    });
  },
  async press({ key, tab: index }) {
    await tab(index).keyboard.press(key);
  },
  async eval({ expression, tab: index }) {
    return tab(index).evaluate(expression);
  },
  // The page checked by axe-core (from node_modules, put into the page):
  // the violations, each with its rule and the elements concerned.
  async axe({ tab: index }) {
    axeSource ??= await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
    const page = tab(index);
    await page.evaluate(`if (!window.axe) { ${axeSource}\n }`);
    return page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }).then((result) =>
      result.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`),
      }))));
  },
  async screenshot({ path, tab: index }) {
    await tab(index).screenshot({ path, fullPage: true });
  },
  async close() {
    await shutdown();
  },
};

async function shutdown() {
  const b = browser;
  browser = undefined;
  context = undefined;
  tabs = [];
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
