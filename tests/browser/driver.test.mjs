// The stories' browser driver on its own: a headless browser draws, and a
// click lands, whatever the X display named by $DISPLAY does. Headless
// Chromium's GPU process connects to that display when it is named, and
// draws nothing until the server answers; a click then waits for frames
// that never come.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const DRIVER = join(dirname(fileURLToPath(import.meta.url)), 'driver.mjs');

// A display that takes every client in and never answers one, as a busy
// shared X server keeps a new client waiting: a Unix socket where X
// clients look for display :N that accepts and stays silent.
async function silentDisplay() {
  if (!existsSync('/tmp/.X11-unix')) {
    // As X servers make it: everyone's, sticky (the umask would narrow mkdir's mode).
    mkdirSync('/tmp/.X11-unix', { recursive: true });
    chmodSync('/tmp/.X11-unix', 0o1777);
  }
  for (let n = 600; n < 700; n++) {
    const path = `/tmp/.X11-unix/X${n}`;
    if (existsSync(path) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const clients = [];
    const server = createServer((socket) => clients.push(socket));
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(path, resolve);
      });
    } catch {
      continue; // taken meanwhile
    }
    return {
      display: `:${n}`,
      close() {
        for (const socket of clients) socket.destroy();
        server.close();
        rmSync(path, { force: true });
      },
    };
  }
  throw new Error('no free display number in 600..699');
}

// The driver as the stories run it: JSON lines in, JSON lines out.
function startDriver(engine, env) {
  const child = spawn(process.execPath, [DRIVER, engine], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    const reply = JSON.parse(line);
    waiting.get(reply.id)?.(reply);
  });
  let next = 0;
  return {
    log: () => log,
    call(op, args = {}) {
      const id = ++next;
      return new Promise((resolve, reject) => {
        waiting.set(id, (reply) => (reply.ok ? resolve(reply.value) : reject(new Error(`${op}: ${reply.error}`))));
        child.stdin.write(JSON.stringify({ id, op, ...args }) + '\n');
      });
    },
    async close() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      if (child.exitCode === null) {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
        await ended;
        clearTimeout(timer);
      }
    },
  };
}

const PAGE = 'data:text/html,<title>0</title><button id="b" onclick="document.title = 1">Conectar</button>';

for (const engine of ['chromium', 'firefox']) {
  test(`headless ${engine} draws and clicks while $DISPLAY names a display that never answers`, async (t) => {
    const x = await silentDisplay();
    t.after(() => x.close());
    const driver = startDriver(engine, { ...process.env, DISPLAY: x.display });
    t.after(() => driver.close());
    try {
      await driver.call('open', { permission: 'granted' });
      await driver.call('goto', { url: PAGE });
      await driver.call('click', { selector: '#b' });
      assert.equal(await driver.call('eval', { expression: 'document.title' }), '1');
    } catch (error) {
      error.message += `\n${driver.log().slice(-3000)}`;
      throw error;
    }
  });
}
