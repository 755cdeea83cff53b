// The client module over real HTTP, against a scripted connector on a free
// port of 127.0.0.1: a connection cut in the middle of an upload, a
// connector that goes away and comes back, a slow answer. Node's own fetch
// carries the requests, and Node has no XMLHttpRequest: uploads go through
// fetch, as in a worker. Run with `node --test`.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { after, test } from 'node:test';

import * as mod from '../../web/conector.js';

const TOKEN = 'ab'.repeat(32);
const ORIGIN = 'https://velunara.com.br';
const MiB = 1024 * 1024;

const tick = (ms = 0) => new Promise((resolve) => setTimeout(resolve, ms));

function deferred() {
  let resolve;
  const promise = new Promise((yes) => { resolve = yes; });
  return { promise, resolve };
}

// A hold for the scripted connector's next list: `taken` settles once the
// list is taken, the answer leaves once the hold is resolved.
function hold() {
  return { ...deferred(), taken: deferred() };
}

// The connector's routes as a page meets them, with its fonts in memory.
// `script` changes a route for a test: script[route]({request, response,
// body, connector}) answers instead of the connector, or returns false to
// let it answer. A list is taken when its request arrives; `holds` keeps its
// answer back until the test lets it go, and says when it was taken.
class ScriptedConnector {
  fonts = [];
  holds = [];
  script = {};
  seen = [];
  #sockets = new Set();
  #server = createServer((request, response) => this.#serve(request, response));

  constructor() {
    this.#server.on('connection', (socket) => {
      this.#sockets.add(socket);
      socket.on('close', () => this.#sockets.delete(socket));
    });
  }

  async start(port = 0) {
    await new Promise((resolve, reject) => {
      this.#server.once('error', reject);
      this.#server.listen(port, '127.0.0.1', () => {
        this.#server.off('error', reject);
        resolve();
      });
    });
    this.port = this.#server.address().port;
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  // Gone: connections refused, those open cut.
  async stop() {
    const closed = new Promise((resolve) => this.#server.close(resolve));
    for (const socket of this.#sockets) socket.destroy();
    await closed;
  }

  // Away for `ms`, then back on the same port.
  async restart(ms) {
    await this.stop();
    await tick(ms);
    await this.start(this.port);
  }

  cut(request) {
    request.socket.destroy();
  }

  async #serve(request, response) {
    const route = `${request.method} ${new URL(request.url, this.url).pathname.replace(/[0-9a-f]{64}$/, '<id>')}`;
    this.seen.push(route);
    const chunks = [];
    let received = 0;
    request.on('data', (chunk) => {
      chunks.push(chunk);
      received += chunk.length;
      this.script.receiving?.({ request, received, connector: this });
    });
    await new Promise((resolve) => request.on('end', resolve).on('close', resolve));
    if (request.socket.destroyed) return;
    const body = Buffer.concat(chunks);
    if (await this.script[route]?.({ request, response, body, connector: this })) return;
    const answer = (status, json) => {
      response.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      response.end(JSON.stringify(json) + '\n');
    };
    if (request.headers['x-letravento'] !== '1') return answer(400, { error: 'Pedido inválido.' });
    if (route === 'POST /v1/conectar') return answer(200, { token: TOKEN, version: '1.0.1' });
    if (request.headers.authorization !== `Bearer ${TOKEN}`) return answer(401, { error: 'Conecte este navegador ao Windows.' });
    switch (route) {
      case 'GET /v1/fontes': {
        const fonts = structuredClone(this.fonts);
        const held = this.holds.shift();
        if (held) {
          held.taken.resolve();
          await held.promise;
        }
        return answer(200, { fonts, version: '1.0.1' });
      }
      case 'POST /v1/fontes': {
        const id = createHash('sha256').update(body).digest('hex');
        const font = { id, family: new URL(request.url, this.url).searchParams.get('nome'), ext: '.ttf', active: true };
        this.fonts = [...this.fonts.filter((f) => f.id !== id), font];
        return answer(200, { ...font, visibleToApplications: true });
      }
      case 'DELETE /v1/fontes/<id>':
        this.fonts = this.fonts.filter((f) => !request.url.endsWith(f.id));
        return answer(200, { removed: true });
      default:
        return answer(404, { error: 'Operação desconhecida.' });
    }
  }
}

const connectors = [];
after(() => Promise.all(connectors.map((c) => c.stop().catch(() => {}))));

async function scripted(fonts = []) {
  const connector = await new ScriptedConnector().start();
  connector.fonts = fonts;
  connectors.push(connector);
  return connector;
}

class MemoryStorage {
  constructor(items = {}) { this.items = new Map(Object.entries(items)); }
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
}

function client(connector, options = {}) {
  return new mod.Connector({
    url: connector.url, origin: ORIGIN, storage: new MemoryStorage({ [mod.TOKEN_KEY]: TOKEN }),
    permission: async () => 'granted', channel: null, locks: null, storageEvents: null, ...options,
  });
}

const FONT = { id: 'f1'.repeat(32), family: 'Alfa', ext: '.ttf', active: true };
const upload = (size = 2 * MiB) => new Blob([new Uint8Array(size).fill(7)]);

test('in Node, without XMLHttpRequest, an upload goes through fetch and reaches the connector whole', async () => {
  assert.equal(typeof globalThis.XMLHttpRequest, 'undefined');
  const connector = await scripted();
  const file = upload(3 * MiB);
  const record = await client(connector).activate(file, { name: 'Grande' });
  const digest = createHash('sha256').update(Buffer.from(await file.arrayBuffer())).digest('hex');
  assert.equal(record.id, digest);
  assert.equal(record.family, 'Grande');
});

// What happens to a change that got no answer: [case, the change, what the
// connector does meanwhile, restartWait, code, whether the connector took
// the change]
const lostChanges = [
  ['an upload cut after 1 MiB, the connector still running', 'activate',
    { receiving: ({ request, received, connector }) => received >= MiB && connector.cut(request) },
    3000, 'answer-lost', false],
  ['an upload cut after 1 MiB by a restart of 300 ms', 'activate',
    { receiving: ({ request, received, connector }) => received >= MiB && (connector.cut(request), connector.restart(300)) },
    3000, 'answer-lost', false],
  ['an upload taken whole, its answer cut by a restart of 300 ms', 'activate',
    {
      'POST /v1/fontes': ({ request, body, connector }) => {
        connector.fonts = [{ ...FONT, id: createHash('sha256').update(body).digest('hex'), family: 'Nova' }];
        connector.cut(request);
        connector.restart(300);
        return true;
      },
    },
    3000, 'answer-lost', true],
  ['an upload cut after 1 MiB, the connector gone', 'activate',
    { receiving: ({ request, received, connector }) => received >= MiB && (connector.cut(request), connector.stop()) },
    400, 'not-running', false],
  ['a removal made, its answer cut by a restart of 300 ms', 'deactivate',
    {
      'DELETE /v1/fontes/<id>': ({ request, connector }) => {
        connector.fonts = [];
        connector.cut(request);
        connector.restart(300);
        return true;
      },
    },
    3000, 'answer-lost', true],
  ['a removal cut, the connector gone', 'deactivate',
    { 'DELETE /v1/fontes/<id>': ({ request, connector }) => { connector.cut(request); connector.stop(); return true; } },
    400, 'not-running', false],
];

for (const [name, operation, script, restartWait, code, taken] of lostChanges) {
  test(`${name}: ${code}`, async () => {
    const connector = await scripted([FONT]);
    const c = client(connector, { restartWait });
    await c.list();
    connector.script = script;
    const started = Date.now();
    const error = await (operation === 'activate' ? c.activate(upload(), { name: 'Nova' }) : c.deactivate(FONT.id))
      .catch((e) => e);
    assert.equal(error.code, code, `${error}`);
    assert.equal(error.status, 0);
    assert.ok(error.cause instanceof TypeError, 'the network failure is its cause');
    // Sent once: a change is never sent again.
    assert.equal(connector.seen.filter((r) => !r.startsWith('GET')).length, 1);
    if (code === 'answer-lost') {
      assert.match(error.message, /alteração pode ter sido feita/);
      assert.equal(c.getSnapshot().running, true);
      // The store shows what the connector holds, taken or not.
      await tick(50);
      assert.deepEqual(c.getSnapshot().fonts.map((f) => f.id), connector.fonts.map((f) => f.id));
      assert.equal(connector.fonts.length === 1 && connector.fonts[0].id === FONT.id, !taken);
    } else {
      assert.equal(c.getSnapshot().running, false);
      assert.ok(Date.now() - started >= restartWait, 'not before the restart wait ran out');
    }
  });
}

test('a pairing cut by a restart is to be asked again, not "not running"', async () => {
  const connector = await scripted();
  const c = client(connector, { storage: new MemoryStorage() });
  assert.equal((await c.status()).running, true);
  connector.script = { 'POST /v1/conectar': ({ request }) => { connector.cut(request); connector.restart(300); return true; } };
  const error = await c.connect().catch((e) => e);
  assert.equal(error.code, 'pairing-timed-out');
  assert.equal(error.status, 0);
  assert.equal(c.getSnapshot().running, true);
  assert.equal(connector.seen.filter((r) => r === 'POST /v1/conectar').length, 1);
});

// A read while the connector restarts for a second: [case, the read,
// whether this page saw it running before, restartWait, code or null (it
// resolves), the least and most time it may take, in ms]
const restarts = [
  ['a list', 'list', true, 3000, null, 1000, 2900],
  ['a status', 'status', true, 3000, null, 1000, 2900],
  ['a list with the wait turned off', 'list', true, 0, 'not-running', 0, 500],
  ['a list with a wait shorter than the restart', 'list', true, 300, 'not-running', 300, 900],
  ['a first list of the page', 'list', false, 3000, 'not-running', 0, 500],
];

for (const [name, read, seen, restartWait, code, least, most] of restarts) {
  test(`${name} during a restart of 1 s${seen ? '' : ', the connector never seen'}: ${code ?? 'resolves'}`, async () => {
    const connector = await scripted([FONT]);
    const c = client(connector, { restartWait });
    if (seen) await c.list();
    const restarting = connector.restart(1000);
    await tick(20);
    const started = Date.now();
    const result = await c[read]().catch((e) => e);
    const took = Date.now() - started;
    await restarting;
    if (code) {
      assert.equal(result.code, code, `${result}`);
      assert.equal(c.getSnapshot().running, false);
    } else if (read === 'status') {
      assert.deepEqual(result, { running: true, paired: true, permission: 'granted', version: '1.0.1' });
    } else {
      assert.deepEqual(result.map((f) => f.id), [FONT.id]);
    }
    assert.ok(took >= least - 20 && took <= most, `took ${took} ms`);
  });
}

test('a slow list whose answer left before a removal does not bring the font back', async () => {
  const connector = await scripted([FONT]);
  const c = client(connector);
  await c.list();
  const shown = [];
  c.subscribe(() => shown.push(c.getSnapshot().fonts?.map((f) => f.id)));
  const slow = hold();
  connector.holds.push(slow);
  const listing = c.list();
  // The list is taken before the removal, however long its request took
  // to arrive.
  await slow.taken.promise;
  await c.deactivate(FONT.id);
  const removedAt = shown.length;
  assert.deepEqual(c.getSnapshot().fonts, []);
  slow.resolve();
  // Its caller gets what it asked for.
  assert.deepEqual((await listing).map((f) => f.id), [FONT.id]);
  await tick(100);
  assert.deepEqual(shown.slice(removedAt - 1), Array(shown.length - removedAt + 1).fill([]),
    'the font never came back in the store');
  assert.deepEqual(connector.seen.filter((r) => r === 'GET /v1/fontes').length, 3, 'a new list followed');
});

const pageBug = new RangeError('a fault of the page');

// Faults of the page's own code, around requests that reach a running
// connector: [case, options, operation]
const pageFaults = [
  ['a fetch of the page that throws before sending', { fetch: () => { throw pageBug; } }, 'list'],
  ['a fetch of the page that fails after the answer came', { fetch: async (url, init) => {
    await fetch(url, init);
    throw pageBug;
  } }, 'activate'],
  ['a permission function that throws', { permission: async () => { throw pageBug; } }, 'deactivate'],
];

for (const [name, options, operation] of pageFaults) {
  test(`${name}: the fault comes out as itself, and the connector is not taken as stopped`, async () => {
    const connector = await scripted([FONT]);
    const c = client(connector, options);
    const error = await (operation === 'list' ? c.list() : operation === 'activate' ? c.activate(upload(10)) : c.deactivate(FONT.id))
      .catch((e) => e);
    assert.equal(error, pageBug);
    assert.notEqual(c.getSnapshot().running, false);
  });
}

test('without XMLHttpRequest nor fetch, a call fails with a ReferenceError naming the option, not "not running"', async () => {
  const connector = await scripted();
  const saved = globalThis.fetch;
  delete globalThis.fetch;
  try {
    for (const call of [(c) => c.list(), (c) => c.activate(upload(10))]) {
      const c = client(connector);
      const error = await call(c).catch((e) => e);
      assert.ok(error instanceof ReferenceError, `${error}`);
      assert.match(error.message, /fetch option/);
      assert.equal(c.getSnapshot().running, undefined);
    }
  } finally {
    globalThis.fetch = saved;
  }
});
