// The client module against a scripted transport: what it sends, and which
// error each answer of the connector becomes. Run with `node --test`.
import assert from 'node:assert/strict';
import { getEventListeners } from 'node:events';
import { test } from 'node:test';

import * as mod from '../../web/conector.js';

const TOKEN = 'ab'.repeat(32);
const ID = 'c0'.repeat(32);
const ORIGIN = 'https://velunara.com.br';

class MemoryStorage {
  constructor(items = {}) { this.items = new Map(Object.entries(items)); }
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
}

// A scripted connector: `answer(request)` returns {status, body} or throws
// (a failed connection); {status, broken: true} is an answer whose body
// breaks off. Every request is recorded. A pending request ends with its
// signal's reason when the signal is aborted, and lets go of the signal when
// it ends, as fetch does.
function transport(answer) {
  const sent = [];
  globalThis.fetch = (url, init) => new Promise((resolve, reject) => {
    const request = { url, method: init.method, headers: { ...init.headers }, body: init.body };
    sent.push(request);
    const onAbort = () => reject(init.signal.reason);
    init.signal?.addEventListener('abort', onAbort, { once: true });
    (async () => answer(request))().finally(() => init.signal?.removeEventListener('abort', onAbort))
      .then(({ status, body, broken }) => resolve({
        status,
        text: async () => {
          if (broken) throw new TypeError('network error');
          return typeof body === 'string' ? body : JSON.stringify(body ?? '');
        },
      }), reject);
  });
  globalThis.XMLHttpRequest = class {
    constructor() { this.upload = {}; this.headers = {}; this.readyState = 0; this.status = 0; }
    open(method, url) { this.method = method; this.url = url; this.readyState = 1; }
    setRequestHeader(name, value) { this.headers[name] = value; }
    abort() { this.aborted = true; this.onabort?.(); }
    send(body) {
      const request = { url: this.url, method: this.method, headers: { ...this.headers }, body };
      sent.push(request);
      queueMicrotask(async () => {
        let result;
        try {
          result = await answer(request);
        } catch {
          if (!this.aborted) this.onerror?.();
          return;
        }
        if (this.aborted) return;
        const size = body?.size ?? 0;
        this.upload.onprogress?.({ loaded: size / 2, total: size, lengthComputable: true });
        this.upload.onprogress?.({ loaded: size, total: size, lengthComputable: true });
        this.status = result.status;
        this.readyState = 2;
        if (result.broken) {
          this.onerror?.();
          return;
        }
        this.readyState = 4;
        this.responseText = JSON.stringify(result.body ?? '');
        this.onload?.();
      });
    }
  };
  return sent;
}

// A client with its own storage, no other tabs, no locks, and no wait for a
// restarting connector (that wait is tested against a connector over HTTP,
// in conector-http.test.mjs). `permission` is a state, a list of states
// given one per query (the last one repeats), or a function.
function client({ token = TOKEN, origin = ORIGIN, permission = 'granted', ...options } = {}) {
  const states = Array.isArray(permission) ? [...permission] : [permission];
  const storage = options.storage ?? new MemoryStorage(token ? { [mod.TOKEN_KEY]: token } : {});
  const c = new mod.Connector({
    storage, origin, channel: null, locks: null, storageEvents: null, promptAfter: 20, restartWait: 0,
    permission: typeof permission === 'function' ? permission
      : async () => (states.length > 1 ? states.shift() : states[0]),
    ...options,
  });
  return { c, storage };
}

// Records the events a connector dispatches, as [type, detail].
function events(c, types = ['paired', 'unpaired', 'fontschange', 'permissionprompt']) {
  const seen = [];
  for (const type of types) c.addEventListener(type, (event) => seen.push([type, event.detail]));
  return seen;
}

const tick = (ms = 0) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `done()` holds, polling, at most `ms`: messages of a real
// BroadcastChannel arrive when the event loop polls, which on a loaded
// machine may be after any fixed tick.
async function until(done, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!done() && Date.now() < deadline) await tick(10);
}

// A promise settled from outside.
function deferred() {
  let resolve, reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  return { promise, resolve, reject };
}

const font = (size = 10, name = 'Minha Fonte.ttf') => ({ size, name });
const refused = () => { throw new TypeError('Failed to fetch'); };

test('pairing sends only the marker and keeps the token for the origin', async () => {
  const sent = transport(() => ({ status: 200, body: { token: TOKEN, version: '1.0.1' } }));
  const { c, storage } = client({ token: '' });
  assert.equal(c.paired, false);
  assert.deepEqual(await c.connect(), { version: '1.0.1' });
  assert.equal(storage.getItem(mod.TOKEN_KEY), TOKEN);
  assert.equal(c.paired, true);
  assert.deepEqual(sent, [{ url: 'http://127.0.0.1:47736/v1/conectar', method: 'POST',
    headers: { 'X-Letravento': '1' }, body: undefined }]);
});

test('requests carry the marker, the bearer token and, for uploads, the one content type', async () => {
  const sent = transport((r) => (r.method === 'GET' ? { status: 200, body: { fonts: [], version: '1.0.1' } }
    : r.method === 'DELETE' ? { status: 200, body: { removed: true } }
      : { status: 200, body: { id: ID, family: 'Minha Fonte', ext: '.ttf', active: true, visibleToApplications: true } }));
  const { c } = client();
  const progress = [];
  assert.deepEqual(await c.list(), []);
  const record = await c.activate(font(10), { onProgress: (p) => progress.push(p) });
  assert.equal(record.visibleToApplications, true);
  await c.deactivate(ID);
  const auth = { 'X-Letravento': '1', Authorization: 'Bearer ' + TOKEN };
  assert.deepEqual(sent.map((r) => [r.method, r.url, r.headers]), [
    ['GET', 'http://127.0.0.1:47736/v1/fontes', auth],
    ['POST', 'http://127.0.0.1:47736/v1/fontes?nome=Minha%20Fonte',
      { ...auth, 'Content-Type': 'application/octet-stream' }],
    ['DELETE', 'http://127.0.0.1:47736/v1/fontes/' + ID, auth],
  ]);
  assert.deepEqual(progress, [{ loaded: 5, total: 10 }, { loaded: 10, total: 10 }]);
});

test('the name sent is cut to 150 code points without splitting a pair', async () => {
  const sent = transport(() => ({ status: 200, body: { id: ID } }));
  const { c } = client();
  await c.activate(font(), { name: '𝒜'.repeat(200) });
  const nome = decodeURIComponent(new URL(sent[0].url).searchParams.get('nome'));
  assert.equal(Array.from(nome).length, 150);
  assert.equal(nome, '𝒜'.repeat(150));
});

// [operation, status, body, error class, code]
const answers = [
  ['connect', 403, { error: 'Conexão recusada no Windows.' }, mod.PairingRefusedError, 'pairing-refused'],
  ['connect', 409, { error: 'Já existe um pedido de conexão aberto no Windows.' }, mod.PairingOpenError, 'pairing-open'],
  ['connect', 410, { error: 'O pedido de conexão expirou antes da sua resposta no Windows. Clique em Conectar ao Windows para tentar de novo.' }, mod.PairingTimedOutError, 'pairing-timed-out'],
  ['connect', 408, { error: 'x' }, mod.UnexpectedAnswerError, 'unexpected'],
  ['connect', 500, { error: 'Não foi possível salvar a conexão.' }, mod.UnexpectedAnswerError, 'unexpected'],
  ['list', 401, { error: 'Conecte este navegador ao Windows.' }, mod.NotPairedError, 'not-paired'],
  ['list', 400, { error: 'Pedido inválido.' }, mod.UnexpectedAnswerError, 'unexpected'],
  ['activate', 401, { error: 'Conecte este navegador ao Windows.' }, mod.NotPairedError, 'not-paired'],
  ['activate', 409, { error: 'Outra fonte está sendo ativada. Tente novamente em instantes.' }, mod.UploadBusyError, 'upload-busy'],
  ['activate', 409, { error: 'A ativação falhou. Confira a fonte e o espaço disponível no computador.' },
    mod.ActivationFailedError, 'activation-failed'],
  ['activate', 413, { error: 'A fonte excede 128 MB.' }, mod.TooLargeError, 'too-large'],
  ['activate', 415, { error: 'Escolha uma fonte TTF ou OTF.' }, mod.UnsupportedTypeError, 'unsupported-type'],
  ['activate', 422, { error: 'Escolha uma fonte TTF ou OTF individual válida.' }, mod.NotAFontError, 'not-a-font'],
  ['deactivate', 409, { error: 'O Windows não conseguiu desativar a fonte. Feche os documentos que a utilizam e tente novamente.' },
    mod.RemovalFailedError, 'removal-failed'],
  ['deactivate', 400, { error: 'Identificador inválido.' }, mod.InvalidIdError, 'invalid-id'],
  ['deactivate', 404, { error: 'Operação desconhecida.' }, mod.UnexpectedAnswerError, 'unexpected'],
];

const run = (c, operation) => ({
  connect: () => c.connect(),
  list: () => c.list(),
  activate: () => c.activate(font(), { busyRetry: false }),
  deactivate: () => c.deactivate(ID),
}[operation]());

for (const [operation, status, body, type, code] of answers) {
  test(`${operation}: ${status} "${body.error}" is ${type.name}`, async () => {
    transport(() => ({ status, body }));
    const { c } = client();
    const error = await run(c, operation).catch((e) => e);
    assert.ok(error instanceof type, `${error}`);
    assert.ok(error instanceof mod.ConnectorError);
    assert.equal(error.code, code);
    assert.equal(error.status, status);
    assert.equal(error.connectorMessage, body.error);
    assert.equal(error.message, body.error);
  });
}

test('a 401 forgets the token, and pairAgain pairs anew', async () => {
  let paired = false;
  transport((r) => (r.url.endsWith('/v1/conectar') ? (paired = true, { status: 200, body: { token: 'cd'.repeat(32) } })
    : { status: 401, body: { error: 'Conecte este navegador ao Windows.' } }));
  const { c, storage } = client();
  const error = await c.list().catch((e) => e);
  assert.equal(error.code, 'not-paired');
  assert.equal(storage.getItem(mod.TOKEN_KEY), null);
  await error.pairAgain();
  assert.ok(paired);
  assert.equal(storage.getItem(mod.TOKEN_KEY), 'cd'.repeat(32));
});

// What is refused before anything is sent: [case, client options, operation, code]
const refusedLocally = [
  ['no token', { token: '' }, (c) => c.list(), 'not-paired'],
  ['a page of another origin', { origin: 'https://velunara.com.br:8443' }, (c) => c.connect(), 'origin-not-allowed'],
  ['the permission denied', { permission: 'denied' }, (c) => c.connect(), 'permission-denied'],
  ['over 128 MiB', {}, (c) => c.activate(font(mod.MAX_FONT_BYTES + 1)), 'too-large'],
  ['a malformed id', {}, (c) => c.deactivate(ID.toUpperCase()), 'invalid-id'],
];

for (const [name, options, operation, code] of refusedLocally) {
  test(`nothing is sent for ${name}`, async () => {
    const sent = transport(() => ({ status: 200, body: {} }));
    const error = await operation(client(options).c).catch((e) => e);
    assert.equal(error.code, code);
    assert.equal(error.status, 0);
    assert.deepEqual(sent, []);
  });
}

test('exactly 128 MiB is sent', async () => {
  const sent = transport(() => ({ status: 200, body: { id: ID } }));
  await client().c.activate(font(mod.MAX_FONT_BYTES));
  assert.equal(sent.length, 1);
});

test('a pairing dropped after a long wait is to be tried again; a quick failure means not running', async () => {
  for (const [elapsed, code] of [[29999, 'not-running'], [30000, 'pairing-timed-out']]) {
    transport(refused);
    const times = [1000, 1000 + elapsed];
    const c = new mod.Connector({ storage: new MemoryStorage(), origin: ORIGIN,
      permission: async () => 'granted', now: () => times.shift() });
    const error = await c.connect().catch((e) => e);
    assert.equal(error.code, code);
    assert.equal(error.status, 0);
  }
});

test('the permission is queried as loopback-network, then under its older name', async () => {
  const asked = [];
  globalThis.navigator = { permissions: { query: async ({ name }) => {
    asked.push(name);
    if (name === 'loopback-network') throw new TypeError('not a permission name');
    return { state: 'granted' };
  } } };
  try {
    assert.equal(await mod.localNetworkPermission(), 'granted');
    assert.deepEqual(asked, ['loopback-network', 'local-network-access']);
    globalThis.navigator = {};
    assert.equal(await mod.localNetworkPermission(), 'unsupported');
  } finally {
    delete globalThis.navigator;
  }
});


// ---------------------------------------------------------------- no answer: not running, or the browser

// A request without an answer, and what the permission said around it.
// `answer` plays the browser and the connector: a refused connection fails
// at once; Chromium's headless prompt fails the request at once and leaves
// the state 'denied'; a question the user closes or answers keeps the
// request pending first.
// [case, first state, answer(perm), code, the question seen open]
const noAnswer = [
  ['granted, refused', 'granted', refused, 'not-running', false],
  ['no such permission, refused', 'unsupported', refused, 'not-running', false],
  // The first visit: never asked, and nothing listens.
  ['never asked, refused at once', 'prompt', refused, 'not-running', false],
  ['never asked, the browser denies at once', 'prompt',
    (perm) => { perm.state = 'denied'; refused(); }, 'permission-denied', false],
  ['the question closed without an answer', 'prompt',
    async () => { await tick(80); refused(); }, 'permission-needed', true],
  ['the question answered Bloquear', 'prompt',
    async (perm) => { await tick(80); perm.state = 'denied'; refused(); }, 'permission-denied', true],
  ['allowed, then refused', 'prompt',
    async (perm) => { await tick(80); perm.state = 'granted'; await tick(30); refused(); }, 'not-running', true],
];

for (const [name, first, answer, code, asked] of noAnswer) {
  for (const operation of ['connect', 'list', 'activate']) {
    test(`${operation} without an answer, ${name}: ${code}`, async () => {
      const perm = { state: first };
      const sent = transport(() => answer(perm));
      const { c } = client({ permission: async () => perm.state });
      const seen = events(c, ['permissionprompt']);
      const error = await run(c, operation).catch((e) => e);
      assert.equal(error.code, code);
      assert.equal(sent.length, 1);
      assert.deepEqual(seen.map(([, d]) => d.open), asked ? [true, false] : []);
      assert.equal(c.permissionPromptOpen, false);
    });
  }
}

test("while the browser's question is open, the page is told and a second request waits its turn", async () => {
  const perm = { state: 'prompt' };
  const gate = deferred();
  const sent = transport(async () => {
    if (sent.length === 1) await gate.promise;
    return { status: 200, body: { fonts: [], version: '1.0.1' } };
  });
  const { c } = client({ permission: async () => perm.state });
  const seen = events(c, ['permissionprompt']);
  // Both requests end with the test, whatever it finds.
  const end = new AbortController();
  try {
    const first = c.list({ signal: end.signal });
    await tick(60);
    assert.equal(c.permissionPromptOpen, true);
    assert.deepEqual(seen, [['permissionprompt', { open: true }]]);
    const second = c.list({ signal: end.signal });
    await tick(60);
    assert.equal(sent.length, 1, 'a second request would make the browser fail the first');
    perm.state = 'granted'; // the user chose Permitir
    await tick(600);
    assert.equal(c.permissionPromptOpen, false);
    assert.deepEqual(seen.at(-1), ['permissionprompt', { open: false }]);
    assert.equal(sent.length, 2, 'once answered, the next request goes at once');
    gate.resolve();
    assert.deepEqual(await first, []);
    assert.deepEqual(await second, []);
  } finally {
    end.abort();
  }
});

// ---------------------------------------------------------------- cancellation

// Where the abort arrives: [case, client options, how the connector answers,
// operation(c, signal), what may have been sent].
const hang = () => new Promise(() => {});
const abortMoments = [
  ['before the call', {}, hang, (c, signal) => c.list({ signal }), 0, 'before'],
  ['during the permission query', { permission: () => new Promise((resolve) => setTimeout(() => resolve('granted'), 30)) },
    hang, (c, signal) => c.activate(font(), { signal }), 0, 10],
  ['while waiting for the pairing box', {}, hang, (c, signal) => c.connect({ signal }), 1, 10],
  ['during an upload', {}, hang, (c, signal) => c.activate(font(), { signal }), 1, 10],
  ['while an earlier request holds the open question', { permission: 'prompt' }, hang,
    (c, signal) => {
      // The earlier request ends with the call (its question stays open
      // until then): the page's other requests wait behind it.
      const earlier = new AbortController();
      c.list({ signal: earlier.signal }).catch(() => {});
      const call = c.deactivate(ID, { signal });
      call.catch(() => {}).finally(() => earlier.abort());
      return call;
    }, 1, 60],
  ['during the back-off after upload-busy', {},
    () => ({ status: 409, body: { error: 'Outra fonte está sendo ativada. Tente novamente em instantes.' } }),
    (c, signal) => c.activate(font(), { signal, busyRetry: { delay: 5000 } }), 1, 30],
  ['while waiting to be running', {}, refused, (c, signal) => c.waitUntilRunning({ signal, interval: 5000 }), 1, 30],
];

for (const [name, options, answer, operation, sentCount, when] of abortMoments) {
  test(`an abort ${name} rejects with the signal's reason and sends nothing more`, async () => {
    for (const reason of [undefined, new Error('the page left')]) {
      const sent = transport(answer);
      const { c } = client(options);
      const controller = new AbortController();
      if (when === 'before') controller.abort(reason);
      const pending = operation(c, controller.signal);
      if (when !== 'before') {
        await tick(when);
        controller.abort(reason);
      }
      const error = await pending.catch((e) => e);
      assert.equal(error, controller.signal.reason);
      if (reason === undefined) {
        assert.ok(error instanceof DOMException);
        assert.equal(error.name, 'AbortError');
      }
      await tick(60);
      assert.equal(sent.length, sentCount);
    }
  });
}

test('AbortSignal.timeout is told apart from a cancel by its reason', async () => {
  transport(hang);
  // Node's timeout signal holds no timer of its own that keeps it waiting.
  const awake = setTimeout(() => {}, 1000);
  const error = await client().c.list({ signal: AbortSignal.timeout(10) }).catch((e) => e);
  clearTimeout(awake);
  assert.equal(error.name, 'TimeoutError');
});

test('an answer whose body breaks off is reported, not taken as empty', async () => {
  for (const operation of ['list', 'activate', 'deactivate']) {
    transport(() => ({ status: 200, broken: true }));
    const error = await run(client().c, operation).catch((e) => e);
    assert.ok(error instanceof mod.AnswerLostError, `${operation}: ${error}`);
    assert.equal(error.code, 'answer-lost');
    assert.equal(error.status, 200);
  }
});

// ---------------------------------------------------------------- status and version

const fontsAnswer = (version = '1.0.1') => ({ status: 200, body: { fonts: [], version } });

// [case, token kept, connector's answer, status(), token kept afterwards]
const granted = { permission: 'granted' };
const statuses = [
  ['not running, no token', '', refused, { running: false, paired: false, ...granted }, ''],
  ['not running, a token kept', TOKEN, refused, { running: false, paired: true, ...granted }, TOKEN],
  ['running, no token', '', () => ({ status: 401, body: { error: 'Conecte este navegador ao Windows.' } }),
    { running: true, paired: false, ...granted }, ''],
  ['running, token forgotten by the connector', TOKEN,
    () => ({ status: 401, body: { error: 'Conecte este navegador ao Windows.' } }), { running: true, paired: false, ...granted }, ''],
  ['running and paired', TOKEN, () => fontsAnswer(), { running: true, paired: true, version: '1.0.1', ...granted }, TOKEN],
  ['the connector of another Windows user', TOKEN,
    () => ({ status: 421, body: { error: 'Esse conector é de outro usuário.' } }),
    { running: true, paired: false, ...granted, reason: 'other-user', message: 'Esse conector é de outro usuário.' }, TOKEN],
];

for (const [name, token, answer, expected, after] of statuses) {
  test(`status: ${name}`, async () => {
    const sent = transport(answer);
    const { c } = client({ token });
    const seen = events(c, ['unpaired']);
    assert.deepEqual(await c.status(), expected);
    assert.equal(c.token, after);
    assert.equal(seen.length, token && !after ? 1 : 0);
    // Never the pairing route: no box in Windows.
    assert.deepEqual(sent.map((r) => [r.method, r.url, r.headers.Authorization]),
      [['GET', 'http://127.0.0.1:47736/v1/fontes', token ? 'Bearer ' + token : undefined]]);
  });
}

test('status with the permission denied rejects; it does not say "not running"', async () => {
  for (const [permission, options] of [['denied', {}], [['prompt', 'denied'], { probe: true }]]) {
    const sent = transport(refused);
    const error = await client({ permission }).c.status(options).catch((e) => e);
    assert.equal(error.code, 'permission-denied');
    assert.equal(sent.length, 0);
  }
});

test('waitUntilRunning polls with growing pauses until the connector answers, and never pairs', async () => {
  const times = [];
  let calls = 0;
  const sent = transport(() => {
    times.push(Date.now());
    calls += 1;
    if (calls < 4) refused();
    return { status: 401, body: { error: 'Conecte este navegador ao Windows.' } };
  });
  const state = await client({ token: '' }).c.waitUntilRunning({ interval: 40, maxInterval: 60 });
  assert.deepEqual(state, { running: true, paired: false, permission: 'granted' });
  assert.ok(sent.every((r) => r.method === 'GET'));
  // Each pause is its nominal length (40, 60, 60) less up to a quarter.
  const pauses = times.slice(1).map((t, i) => t - times[i]);
  assert.ok(pauses[0] >= 28 && pauses[1] >= 43 && pauses[2] >= 43 && pauses[2] < 500, `${pauses}`);
});

// [version reported, outdated]
const versions = [['1.0.1', false], ['1.0.0', true], ['0.9', true], ['1.0.10', false], ['1.1', false],
  ['2.0.0', false], ['', false], ['beta', false]];

for (const [version, outdated] of versions) {
  test(`a connector reporting "${version}" is ${outdated ? '' : 'not '}outdated`, async () => {
    for (const operation of ['connect', 'list', 'status']) {
      transport((r) => (r.method === 'POST' ? { status: 200, body: { token: TOKEN, version } } : fontsAnswer(version)));
      const { c } = client({ token: operation === 'connect' ? '' : TOKEN });
      const result = await c[operation]().catch((e) => e);
      if (outdated) {
        assert.ok(result instanceof mod.OutdatedConnectorError, `${operation}: ${result}`);
        assert.equal(result.code, 'outdated');
        assert.equal(result.version, version);
        assert.match(result.message, /desatualizado.*Instale a versão mais recente/);
      } else {
        assert.ok(!(result instanceof Error), `${operation}: ${result}`);
      }
      // The user said Yes: the pairing is kept even from an outdated connector.
      assert.equal(c.paired, true);
    }
  });
}

// ---------------------------------------------------------------- several tabs

// In a browser each tab runs its own copy of the module, which marks its
// messages with a mark of its own; the tabs of a test share one copy. So the
// fakes below give a message that crosses to another tab another mark.
const fromOtherTab = (message) => (message && typeof message === 'object' ? { ...message, page: `other:${message.page}` } : message);

// BroadcastChannel between the tabs of one test: delivered later, never to
// the sender, as browsers do. Each call makes the channel of another tab,
// unless it names the tab of an earlier one.
function channels() {
  const members = new Set();
  let tabs = 0;
  return (tab = `tab ${(tabs += 1)}`) => {
    const target = new EventTarget();
    const channel = {
      postMessage(data) {
        if (channel.closed) throw new Error('closed');
        for (const other of members) {
          if (other === channel) continue;
          const copy = structuredClone(other.tab === tab ? data : fromOtherTab(data));
          setTimeout(() => other.target.dispatchEvent(new MessageEvent('message', { data: copy })));
        }
      },
      addEventListener: (...a) => target.addEventListener(...a),
      removeEventListener: (...a) => target.removeEventListener(...a),
      close() { channel.closed = true; members.delete(channel); },
      target,
      tab,
    };
    members.add(channel);
    return channel;
  };
}

// localStorage shared by tabs, with `storage` events to the other tabs.
function sharedStorage() {
  const items = new Map();
  const windows = new Set();
  const tab = () => {
    const win = new EventTarget();
    windows.add(win);
    const change = (key, oldValue, newValue) => {
      for (const other of windows) {
        if (other === win) continue;
        const event = new Event('storage');
        const crossed = newValue?.startsWith('{') ? JSON.stringify(fromOtherTab(JSON.parse(newValue))) : newValue;
        Object.assign(event, { key, oldValue, newValue: crossed, storageArea: other.storage });
        setTimeout(() => other.dispatchEvent(event));
      }
    };
    win.storage = {
      getItem: (key) => (items.has(key) ? items.get(key) : null),
      setItem(key, value) { const old = win.storage.getItem(key); items.set(key, String(value)); if (old !== String(value)) change(key, old, String(value)); },
      removeItem(key) { const old = win.storage.getItem(key); items.delete(key); if (old !== null) change(key, old, null); },
    };
    return win;
  };
  return tab;
}

const paired = () => ({ status: 200, body: { token: TOKEN, version: '1.0.1' } });
const tabAnswers = (r) => (r.url.endsWith('/v1/conectar') ? paired()
  : r.method === 'DELETE' ? { status: 200, body: { removed: true } }
    : r.method === 'POST' ? { status: 200, body: { id: ID, family: 'F', ext: '.ttf', active: true } }
      : r.headers.Authorization ? { status: 401, body: { error: 'Conecte este navegador ao Windows.' } } : fontsAnswer());

for (const medium of ['BroadcastChannel', 'storage events']) {
  test(`tabs learn of pairings, font changes and forgotten tokens through ${medium}`, async () => {
    transport(tabAnswers);
    const tab = sharedStorage();
    const channel = channels();
    const [a, b] = [tab(), tab()].map((win) => client({
      token: '', storage: win.storage,
      ...(medium === 'BroadcastChannel' ? { channel: channel() } : { storageEvents: win }),
    }).c);
    const seenA = events(a);
    const seenB = events(b);

    await a.connect();
    await tick(10);
    assert.equal(b.paired, true);
    assert.deepEqual(seenA, [['paired', { remote: false }]]);
    assert.deepEqual(seenB, [['paired', { remote: true }]]);

    await a.activate(font());
    await tick(10);
    await b.deactivate(ID);
    await tick(10);
    assert.deepEqual(seenA.slice(1), [['fontschange', { remote: false, change: 'activated', id: ID }],
      ['fontschange', { remote: true, change: 'deactivated', id: ID }]]);
    assert.deepEqual(seenB.slice(1), [['fontschange', { remote: true, change: 'activated', id: ID }],
      ['fontschange', { remote: false, change: 'deactivated', id: ID }]]);

    // Tab B learns that the connector forgot the token; tab A is told.
    await b.list().catch(() => {});
    await tick(10);
    assert.equal(a.paired, false);
    assert.deepEqual(seenB.at(-1), ['unpaired', { remote: false }]);
    assert.deepEqual(seenA.at(-1), ['unpaired', { remote: true }]);
    a.close();
    b.close();
  });
}

test('with storage blocked, the token lives in memory and still reaches the other tabs', async () => {
  const sent = transport(tabAnswers);
  const blocked = { getItem() { throw new Error('SecurityError'); }, setItem() { throw new Error('SecurityError'); },
    removeItem() { throw new Error('SecurityError'); } };
  const channel = channels();
  const { c: a } = client({ token: '', storage: blocked, channel: channel() });
  const { c: b } = client({ token: '', storage: blocked, channel: channel() });
  // Tab B follows the others while it has a subscriber.
  b.subscribe(() => {});
  await a.connect();
  assert.equal(a.paired, true);
  await a.activate(font());
  assert.equal(sent.at(-1).headers.Authorization, 'Bearer ' + TOKEN);
  await tick(10);
  assert.equal(b.paired, true);
  a.forget();
  assert.equal(a.paired, false);
  await tick(10);
  assert.equal(b.paired, false);
});

// Web Locks as one browser has them: one holder per name, the others queued.
function lockManager() {
  const queues = new Map();
  return {
    request(name, options, callback) {
      const previous = queues.get(name) ?? Promise.resolve();
      const { signal } = options;
      if (signal?.aborted) return Promise.reject(signal.reason);
      let granted = false;
      const run = previous.then(() => {
        if (signal?.aborted) throw signal.reason;
        granted = true;
        return callback({ name });
      });
      queues.set(name, run.catch(() => {}));
      if (!signal) return run;
      return new Promise((resolve, reject) => {
        const onAbort = () => { if (!granted) reject(signal.reason); };
        signal.addEventListener('abort', onAbort, { once: true });
        run.finally(() => signal.removeEventListener('abort', onAbort)).then(resolve, reject);
      });
    },
  };
}

test("uploads of one browser's tabs go one after another under a lock", async () => {
  let running = 0;
  let most = 0;
  transport(async () => {
    running += 1;
    most = Math.max(most, running);
    await tick(20);
    running -= 1;
    return { status: 200, body: { id: ID } };
  });
  const locks = lockManager();
  const tabs = [client({ locks }).c, client({ locks }).c, client({ locks }).c];
  await Promise.all(tabs.map((c) => c.activate(font())));
  assert.equal(most, 1);
});

test('a wait for the upload lock ends with an abort, and nothing is sent', async () => {
  const sent = transport(() => new Promise((resolve) => setTimeout(() => resolve({ status: 200, body: { id: ID } }), 50)));
  const locks = lockManager();
  const first = client({ locks }).c.activate(font());
  const controller = new AbortController();
  const second = client({ locks }).c.activate(font(), { signal: controller.signal });
  await tick(5);
  controller.abort();
  assert.equal((await second.catch((e) => e)).name, 'AbortError');
  await first;
  assert.equal(sent.length, 1);
});

const busy = { status: 409, body: { error: 'Outra fonte está sendo ativada. Tente novamente em instantes.' } };

// [busyRetry, answers in turn, requests sent, result code or null]
const retries = [
  [{ delay: 5 }, [busy, busy, { status: 200, body: { id: ID } }], 3, null],
  [{ attempts: 2, delay: 5 }, [busy, busy, busy, busy], 3, 'upload-busy'],
  [false, [busy, { status: 200, body: { id: ID } }], 1, 'upload-busy'],
  [{ delay: 5 }, [{ status: 409, body: { error: 'A ativação falhou.' } }], 1, 'activation-failed'],
];

for (const [busyRetry, answersInTurn, count, code] of retries) {
  test(`upload-busy with busyRetry ${JSON.stringify(busyRetry)}: ${count} requests, ${code ?? 'uploaded'}`, async () => {
    const queue = [...answersInTurn];
    const sent = transport(() => queue.shift() ?? busy);
    const result = await client().c.activate(font(), { busyRetry }).catch((e) => e);
    assert.equal(sent.length, count);
    if (code) assert.equal(result.code, code);
    else assert.equal(result.id, ID);
  });
}

// ---------------------------------------------------------------- the connector of another Windows user

const OTHER_USER = 'O conector em execução neste computador pertence a outro usuário do Windows.';

test('a 421 on any route is other-user, with the connector\'s sentence, and the kept token stays', async () => {
  for (const operation of ['connect', 'list', 'activate', 'deactivate']) {
    for (const body of [{ error: OTHER_USER }, '']) {
      const sent = transport(() => ({ status: 421, body }));
      const { c, storage } = client();
      const seen = events(c, ['unpaired']);
      const error = await run(c, operation).catch((e) => e);
      assert.ok(error instanceof mod.OtherUserError, `${operation}: ${error}`);
      assert.equal(error.code, 'other-user');
      assert.equal(error.status, 421);
      // Its own sentence when the connector sent none.
      assert.equal(error.message, body ? OTHER_USER : 'O conector de fontes em execução neste computador pertence a outro usuário do Windows.');
      assert.equal(storage.getItem(mod.TOKEN_KEY), TOKEN);
      assert.deepEqual(seen, []);
      assert.equal(sent.length, 1, 'not sent again as a busy upload would be');
      assert.equal(c.getSnapshot().otherUser, true);
      assert.equal(c.getSnapshot().running, true);
    }
  }
});

// ---------------------------------------------------------------- errors

test('isConnectorError: every error of the module, also from another copy of it, and nothing else', () => {
  const classes = Object.values(mod).filter((v) => typeof v === 'function' && v.prototype instanceof mod.ConnectorError);
  assert.equal(classes.length, 18);
  for (const Class of classes) {
    const error = new Class();
    assert.ok(mod.isConnectorError(error), Class.name);
    // The name is written in each class, not taken from the class.
    assert.equal(error.name, Class.name);
    assert.match(String(error), new RegExp(`^${Class.name}: `));
  }
  // What another copy of the module makes: another class, the same mark.
  class Elsewhere extends Error {
    get [Symbol.for('velunara.conector.error')]() { return true; }
  }
  const foreign = Object.assign(new Elsewhere('x'), { code: 'not-running' });
  assert.ok(mod.isConnectorError(foreign));
  for (const value of [new Error('x'), new DOMException('x', 'AbortError'), { code: 'not-running' }, null, undefined, 'not-running']) {
    assert.equal(mod.isConnectorError(value), false, String(value));
  }
});

// ---------------------------------------------------------------- the url

// [url, accepted]
const urls = [
  ['http://127.0.0.1:47736', true], ['http://127.0.0.1:47736/', true], ['http://localhost:8080', true],
  ['http://localhost:65535', true],
  ['https://127.0.0.1:47736', false], ['http://127.0.0.1', false], ['http://localhost', false],
  ['http://velunara.com.br:47736', false], ['http://127.0.0.1.nip.io:47736', false], ['http://localhost.:47736', false],
  ['http://[::1]:47736', false], ['http://user@127.0.0.1:47736', false], ['http://127.0.0.1:47736/v1', false],
  ['http://127.0.0.2:47736', false], ['http://localhost:0', false], ['http://localhost:65536', false],
  ['HTTP://127.0.0.1:47736', false], [' http://127.0.0.1:47736', false], ['', false], [42, false],
];

for (const [url, accepted] of urls) {
  test(`the url ${JSON.stringify(url)} is ${accepted ? 'taken' : 'a TypeError before anything is sent'}`, async () => {
    const sent = transport(() => fontsAnswer());
    if (!accepted) {
      assert.throws(() => client({ url }), TypeError);
      assert.deepEqual(sent, []);
      return;
    }
    const { c } = client({ url });
    await c.list();
    assert.equal(sent[0].url, url.replace(/\/$/, '') + '/v1/fontes');
    assert.equal(c.url, url.replace(/\/$/, ''));
  });
}

// ---------------------------------------------------------------- a status that never asks

test('status() with the permission at prompt sends nothing and knows nothing more; probe sends', async () => {
  const sent = transport(() => fontsAnswer());
  const { c } = client({ permission: 'prompt' });
  assert.deepEqual(await c.status(), { running: undefined, paired: true, permission: 'prompt' });
  assert.deepEqual(sent, []);
  assert.equal(c.getSnapshot().running, undefined);
  assert.equal(c.getSnapshot().permission, 'prompt');
  assert.deepEqual(await c.status({ probe: true }), { running: true, paired: true, permission: 'prompt', version: '1.0.1' });
  assert.equal(sent.length, 1);
  // What an earlier request told is kept.
  transport(refused);
  assert.equal((await c.status()).running, true);
});

test('waitUntilRunning sends while the permission is at prompt, unless told not to; maxWait ends it', async () => {
  const sent = transport(refused);
  const { c } = client({ permission: 'prompt' });
  const started = Date.now();
  // (A window of 30 intervals and a bound of ten windows: a loaded machine
  // may hold this process back for a good part of a short one.)
  assert.deepEqual(await c.waitUntilRunning({ interval: 10, maxWait: 300 }), { running: false, paired: true, permission: 'prompt' });
  assert.ok(Date.now() - started < 3000, `took ${Date.now() - started} ms`);
  assert.ok(sent.length >= 2, `${sent.length}`);
  const before = sent.length;
  const quiet = await c.waitUntilRunning({ interval: 10, maxWait: 60, probe: false });
  assert.equal(quiet.running, false, 'the earlier requests told');
  assert.equal(sent.length, before);
});

// ---------------------------------------------------------------- the store

test('the snapshot is frozen, the same object until something changes, and follows the calls', async () => {
  const font = (id, family) => ({ id, family, ext: '.ttf', active: true });
  const [A, B, C] = ['a1', 'b2', 'c3'].map((x) => x.repeat(32));
  let fonts = [font(B, 'Beta'), font(C, 'Zeta')];
  const answer = (r) => (r.method === 'GET' ? { status: 200, body: { fonts, version: '1.2.0' } }
    : r.method === 'DELETE' ? { status: 200, body: { removed: true } }
      : { status: 200, body: { ...font(A, 'Álef'), visibleToApplications: true } });
  transport(answer);
  const { c } = client();
  let calls = 0;
  const unsubscribe = c.subscribe(() => { calls += 1; });
  const first = c.getSnapshot();
  assert.ok(Object.isFrozen(first));
  assert.deepEqual({ ...first }, { paired: true, running: undefined, permission: undefined, permissionPromptOpen: false,
    fonts: undefined, version: undefined, otherUser: false,
    pending: { connect: false, list: false, activate: false, deactivate: false }, lastError: undefined });
  await tick(5); // the permission, read once at the first subscription
  assert.equal(c.getSnapshot().permission, 'granted');

  await c.list();
  const listed = c.getSnapshot();
  assert.notEqual(listed, first);
  assert.deepEqual([listed.running, listed.version, listed.fonts.map((f) => f.family)], [true, '1.2.0', ['Beta', 'Zeta']]);
  assert.ok(Object.isFrozen(listed.fonts) && Object.isFrozen(listed.fonts[0]));
  const seen = calls;
  await c.list();
  assert.equal(c.getSnapshot(), listed, 'the same list: the same snapshot');
  assert.equal(calls, seen + 2, 'the subscribers told only of the call on its way, and of its end');

  // A new font goes where the connector lists it: by the family's code
  // points ('Á' after 'Z'), without the upload's own member.
  await c.activate({ size: 10, name: 'a.ttf' });
  assert.deepEqual(c.getSnapshot().fonts.map((f) => f.family), ['Beta', 'Zeta', 'Álef']);
  assert.equal('visibleToApplications' in c.getSnapshot().fonts[2], false);
  await c.deactivate(B);
  assert.deepEqual(c.getSnapshot().fonts.map((f) => f.id), [C, A]);

  transport(refused);
  await c.status();
  assert.equal(c.getSnapshot().running, false);
  transport(() => ({ status: 401, body: { error: 'Conecte este navegador ao Windows.' } }));
  await c.list().catch(() => {});
  assert.deepEqual([c.getSnapshot().running, c.getSnapshot().paired], [true, false]);
  const before = calls;
  unsubscribe();
  unsubscribe();
  c.forget();
  await c.connect().catch(() => {});
  assert.equal(calls, before);
});

test('the snapshot follows an upload made in another tab', async () => {
  transport((r) => (r.method === 'GET' ? fontsAnswer() : { status: 200, body: { id: ID, family: 'Nova', ext: '.otf', active: true } }));
  const channel = channels();
  const { c: a } = client({ channel: channel() });
  const { c: b } = client({ channel: channel() });
  // A tab that never listed knows no list, and an upload elsewhere does not
  // make one up.
  await a.activate(font());
  await tick(10);
  assert.equal(b.getSnapshot().fonts, undefined);
  await b.list();
  let told = 0;
  b.subscribe(() => { told += 1; });
  await a.deactivate(ID);
  await a.activate(font());
  await tick(10);
  assert.deepEqual(b.getSnapshot().fonts, [{ id: ID, family: 'Nova', ext: '.otf', active: true }]);
  assert.ok(told >= 1);
  await a.deactivate(ID);
  await tick(10);
  assert.deepEqual(b.getSnapshot().fonts, []);
  a.close();
  b.close();
});

test('getServerSnapshot makes no instance and touches no browser global', async () => {
  const names = ['localStorage', 'sessionStorage', 'navigator', 'location', 'window', 'document', 'BroadcastChannel',
    'addEventListener', 'fetch', 'XMLHttpRequest'];
  const saved = names.map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]);
  const touched = [];
  for (const name of names) {
    Object.defineProperty(globalThis, name, { configurable: true, get() { touched.push(name); throw new Error(name); } });
  }
  let snapshot;
  try {
    snapshot = mod.getServerSnapshot();
    assert.equal(mod.getServerSnapshot(), snapshot);
  } finally {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete globalThis[name];
    }
  }
  assert.deepEqual(touched, []);
  assert.ok(Object.isFrozen(snapshot));
  assert.deepEqual([snapshot.paired, snapshot.running, snapshot.fonts], [false, undefined, undefined]);
  assert.equal(client().c.getServerSnapshot(), snapshot);
});

// A PermissionStatus with its change event, as browsers have it; the module
// queries it through navigator.permissions. `queries` counts the queries.
function browserPermission(state) {
  class Status extends EventTarget {
    state = state;
    onchange = null;
  }
  const status = new Status();
  const fake = { status, queries: 0, set(next) { status.state = next; status.dispatchEvent(new Event('change')); } };
  globalThis.navigator = { permissions: { query: async ({ name }) => {
    if (name !== 'loopback-network') throw new TypeError('not a permission name');
    fake.queries += 1;
    return status;
  } } };
  return fake;
}

test("the snapshot's permission follows the change event while subscribed, and lets go of it after", async () => {
  const perm = browserPermission('prompt');
  try {
    const { c } = client({ permission: mod.localNetworkPermission });
    const unsubscribe = c.subscribe(() => {});
    await tick(5);
    assert.equal(c.getSnapshot().permission, 'prompt');
    perm.set('granted');
    assert.equal(c.getSnapshot().permission, 'granted');
    unsubscribe();
    assert.equal(getEventListeners(perm.status, 'change').length, 0);
    perm.set('denied');
    assert.equal(c.getSnapshot().permission, 'granted');
  } finally {
    delete globalThis.navigator;
  }
});

// ---------------------------------------------------------------- the permission's change event

test("the browser's question: opened after promptAfter, closed by the change event, without polling", async () => {
  const perm = browserPermission('prompt');
  const gate = deferred();
  const sent = transport(async () => {
    if (sent.length === 1) await gate.promise;
    return fontsAnswer();
  });
  try {
    const { c } = client({ permission: mod.localNetworkPermission });
    const seen = events(c, ['permissionprompt']);
    const first = c.list();
    const second = c.list();
    await tick(60);
    assert.deepEqual(seen, [['permissionprompt', { open: true }]]);
    assert.equal(sent.length, 1);
    const queried = perm.queries;
    await tick(1200);
    assert.ok(perm.queries - queried <= 1, `read ${perm.queries - queried} times while open`);
    perm.set('granted'); // Permitir
    assert.deepEqual(seen.at(-1), ['permissionprompt', { open: false }]);
    await tick(5);
    assert.equal(sent.length, 2, 'the next request goes once the user answered');
    gate.resolve();
    await Promise.all([first, second]);
    assert.equal(getEventListeners(perm.status, 'change').length, 0);
  } finally {
    delete globalThis.navigator;
  }
});

// ---------------------------------------------------------------- one page, one queue

test('while the browser may ask, one request at a time in the page, whatever the instance', async () => {
  const perm = { state: 'prompt' };
  let inFlight = 0;
  let most = 0;
  transport(async () => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await tick(30);
    inFlight -= 1;
    return fontsAnswer();
  });
  const clients = [0, 1, 2].map(() => client({ permission: async () => perm.state }).c);
  await Promise.all([...clients, ...clients].map((c) => c.list()));
  assert.equal(most, 1);
  // Granted, they go together.
  perm.state = 'granted';
  most = 0;
  await Promise.all(clients.map((c) => c.list()));
  assert.ok(most > 1);
});

test("an instance of the same tab is not remote; another tab's is", async () => {
  const storage = new MemoryStorage();
  transport(tabAnswers);
  // The browser's own channel (Node's BroadcastChannel delivers to the other
  // channels of the same name in this process, as a browser does in a tab).
  const make = () => new mod.Connector({ storage, origin: ORIGIN, permission: async () => 'granted', locks: null });
  const [a, b] = [make(), make()];
  const seen = events(b);
  await a.connect();
  await a.activate(font());
  const elsewhere = new BroadcastChannel(mod.CHANNEL_NAME);
  elsewhere.postMessage({ type: 'fontschange', change: 'deactivated', id: ID, page: 'another tab' });
  await until(() => seen.length >= 3);
  await tick(30);
  assert.deepEqual(seen, [['paired', { remote: false }], ['fontschange', { remote: false, change: 'activated', id: ID }],
    ['fontschange', { remote: true, change: 'deactivated', id: ID }]]);
  elsewhere.close();
  a.close();
  b[Symbol.dispose]();
  // Closed: nothing more is heard, though another listener hears it.
  const witness = new BroadcastChannel(mod.CHANNEL_NAME);
  let witnessed = false;
  witness.onmessage = () => { witnessed = true; };
  const late = new BroadcastChannel(mod.CHANNEL_NAME);
  late.postMessage({ type: 'fontschange', change: 'deactivated', id: ID, page: 'another tab' });
  await until(() => witnessed);
  await tick(30);
  late.close();
  witness.close();
  assert.ok(witnessed, 'the late message was sent');
  assert.equal(seen.length, 3);
});

test('Symbol.dispose closes an instance', () => {
  const channel = channels()();
  const { c } = client({ channel });
  c[Symbol.dispose]();
  assert.equal(channel.closed, true);
});

test('the default instance, closed, opens again at the next connector(), with its subscribers', async () => {
  const c = mod.connector();
  let told = 0;
  mod.subscribe(() => { told += 1; });
  c.close();
  const witness = new BroadcastChannel(mod.CHANNEL_NAME);
  let witnessed = 0;
  witness.onmessage = () => { witnessed += 1; };
  const other = new BroadcastChannel(mod.CHANNEL_NAME);
  other.postMessage({ type: 'paired', token: TOKEN, page: 'another tab' });
  await until(() => witnessed === 1);
  await tick(30);
  assert.equal(told, 0, 'closed, it hears nothing');
  assert.equal(mod.connector(), c);
  other.postMessage({ type: 'paired', token: TOKEN, page: 'another tab' });
  await until(() => told >= 1);
  witness.close();
  assert.ok(told >= 1);
  assert.equal(mod.getSnapshot().paired, true);
  other.close();
  c.close();
});

// ---------------------------------------------------------------- no leaks

test('one long-lived signal across many waits, retries and failed calls keeps no listener of the module', async () => {
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  const page = new AbortController();
  const { signal } = page;
  const counts = [];
  const count = () => counts.push(getEventListeners(signal, 'abort').length);
  try {
    // A long wait for the connector: 150 refused tries.
    let tries = 0;
    transport(() => {
      count();
      tries += 1;
      if (tries < 150) refused();
      return fontsAnswer();
    });
    const { c } = client();
    await c.waitUntilRunning({ signal, interval: 1, maxInterval: 1 });
    // Busy retries: 40 of them.
    let busyLeft = 40;
    transport(() => {
      count();
      busyLeft -= 1;
      return busyLeft >= 0 ? busy : { status: 200, body: { id: ID } };
    });
    await c.activate(font(), { signal, busyRetry: { attempts: 50, delay: 1, maxDelay: 1 } });
    // Failed calls, and calls through the page's queue while the browser
    // may ask, some of them cancelled by a signal of their own.
    transport(() => { count(); refused(); });
    for (let i = 0; i < 40; i += 1) await c.list({ signal }).catch(() => {});
    const { c: asking } = client({ permission: 'prompt' });
    for (let i = 0; i < 20; i += 1) {
      const own = new AbortController();
      const calls = [asking.list({ signal }), asking.list({ signal: own.signal }), asking.list({ signal })];
      own.abort();
      await Promise.allSettled(calls);
    }
  } finally {
    process.off('warning', onWarning);
  }
  assert.ok(counts.length > 250);
  assert.ok(Math.max(...counts) <= 3, `at most ${Math.max(...counts)} listeners at once`);
  assert.equal(getEventListeners(signal, 'abort').length, 0);
  assert.deepEqual(warnings.map(String), []);
});

// ---------------------------------------------------------------- what a network failure is

// An XMLHttpRequest whose upload reports `progress` bytes sent, then ends
// with `event` ('error' or 'timeout'), before any header. Other requests go
// through `fetch`.
function cutUpload(progress, event = 'error') {
  return class {
    constructor() { this.upload = {}; this.readyState = 0; this.status = 0; }
    open(method, url) { this.method = method; this.url = url; this.readyState = 1; }
    setRequestHeader() {}
    abort() {}
    send(body) {
      setTimeout(() => {
        if (progress) this.upload.onprogress?.({ loaded: progress, total: body.size, lengthComputable: true });
        this[`on${event}`]?.();
      });
    }
  };
}

const pageBug = new RangeError('a fault of the page');
const typeBug = new TypeError('thrown at once, not a failed request');

// [case, options of the client, operation, what it rejects with: the very
// error, or a code]
const failures = [
  ['an injected fetch that rejects a RangeError', { fetch: async () => { throw pageBug; } }, 'list', pageBug],
  ['an injected fetch that throws a TypeError at once', { fetch: () => { throw typeBug; } }, 'list', typeBug],
  ['an injected fetch that rejects a TypeError', { fetch: async () => { throw new TypeError('Failed to fetch'); } },
    'list', 'not-running'],
  ['a permission function that throws', { permission: async () => { throw pageBug; } }, 'deactivate', pageBug],
  ['a lock manager that throws', { locks: { request: () => { throw pageBug; } } }, 'activate', pageBug],
  ['an upload through an injected fetch, rejected', { fetch: async () => { throw pageBug; } }, 'activate', pageBug],
];

for (const [name, options, operation, expected] of failures) {
  test(`${name}: ${typeof expected === 'string' ? expected : 'passed on as it is'}`, async () => {
    transport(() => fontsAnswer());
    const { c } = client(options);
    const error = await run(c, operation).catch((e) => e);
    if (typeof expected === 'string') {
      assert.equal(error.code, expected);
      assert.equal(c.getSnapshot().running, false);
    } else {
      assert.equal(error, expected);
      assert.equal(c.getSnapshot().running, undefined, 'nothing learnt of the connector');
    }
  });
}

test('uploads go through fetch where XMLHttpRequest is missing, and through the fetch option where given', async () => {
  for (const setup of ['no XMLHttpRequest', 'the fetch option']) {
    const sent = transport(() => ({ status: 200, body: { id: ID, family: 'F', ext: '.ttf', active: true } }));
    let options = {};
    if (setup === 'no XMLHttpRequest') delete globalThis.XMLHttpRequest;
    else {
      const fetchOption = globalThis.fetch;
      globalThis.fetch = () => { throw new Error('the global fetch was used'); };
      options = { fetch: fetchOption };
    }
    const record = await client(options).c.activate(new Blob(['abcd']), { name: 'F', onProgress: () => assert.fail('no progress here') });
    assert.equal(record.id, ID, setup);
    assert.equal(sent.length, 1);
    assert.ok(sent[0].body instanceof Blob, setup);
    assert.equal(sent[0].headers['Content-Type'], 'application/octet-stream');
  }
});

// [upload progress before the failure, the failure event, restartWait, code]
const cutUploads = [
  [1, 'error', 0, 'answer-lost'],
  [65536, 'timeout', 0, 'answer-lost'],
  [65536, 'error', 5000, 'answer-lost'],
  [0, 'error', 0, 'not-running'],
  [0, 'timeout', 0, 'not-running'],
];

for (const [progress, event, restartWait, code] of cutUploads) {
  test(`an upload whose XMLHttpRequest reported ${progress} bytes, then ${event}: ${code}`, async () => {
    const sent = transport(() => fontsAnswer());
    globalThis.XMLHttpRequest = cutUpload(progress, event);
    const { c } = client({ restartWait });
    const error = await c.activate(font(100000), { busyRetry: false }).catch((e) => e);
    assert.equal(error.code, code);
    assert.equal(error.status, 0);
    if (code === 'answer-lost') {
      assert.match(error.message, /alteração pode ter sido feita/);
      assert.equal(c.getSnapshot().running, true, 'bytes reached a connector: it runs');
      // Sent once, never twice; the list that follows is for the store.
      await tick(20);
      assert.deepEqual(sent.map((r) => r.method), ['GET']);
      assert.deepEqual(c.getSnapshot().fonts, []);
    } else {
      assert.equal(c.getSnapshot().running, false);
      assert.deepEqual(sent, []);
    }
  });
}

test('a removal whose answer broke off is answer-lost saying the change may be made, and the store lists again', async () => {
  const sent = transport((r) => (r.method === 'DELETE' ? { status: 200, broken: true }
    : { status: 200, body: { fonts: [{ id: ID, family: 'F', ext: '.ttf', active: true }], version: '1.0.1' } }));
  const { c } = client();
  const error = await c.deactivate(ID).catch((e) => e);
  assert.equal(error.code, 'answer-lost');
  assert.equal(error.status, 200);
  assert.match(error.message, /alteração pode ter sido feita/);
  await tick(20);
  assert.deepEqual(sent.map((r) => r.method), ['DELETE', 'GET']);
  assert.deepEqual(c.getSnapshot().fonts.map((f) => f.id), [ID]);
  // A list whose answer broke off changed nothing: its message says so.
  transport(() => ({ status: 200, broken: true }));
  assert.doesNotMatch((await c.list().catch((e) => e)).message, /alteração/);
});

// ---------------------------------------------------------------- the store stays true

const F1 = { id: 'f1'.repeat(32), family: 'Alfa', ext: '.ttf', active: true };
const F2 = { id: 'f2'.repeat(32), family: 'Beta', ext: '.otf', active: true };

// A hold for `holding`'s next list: `taken` settles once the list is
// taken, the answer leaves once the hold is resolved.
const hold = () => ({ ...deferred(), taken: deferred() });

// A scripted connector that holds its fonts: lists are taken when the
// request arrives, and answered when a hold of `holds` lets them go; each
// hold's `taken` settles when its list was taken.
function holding(fonts) {
  const state = { fonts: [...fonts], holds: [] };
  state.sent = transport(async (r) => {
    if (r.method === 'GET') {
      const listed = structuredClone(state.fonts);
      const held = state.holds.shift();
      if (held) {
        held.taken.resolve();
        await held.promise;
      }
      return { status: 200, body: { fonts: listed, version: '1.0.1' } };
    }
    if (r.method === 'DELETE') {
      state.fonts = state.fonts.filter((f) => !r.url.endsWith(f.id));
      return { status: 200, body: { removed: true } };
    }
    state.fonts = [...state.fonts, F2];
    return { status: 200, body: F2 };
  });
  return state;
}

// What happens while a slow list is on its way: [case, the change]
const changesDuringAList = [
  ['this page removes a font', (c) => c.deactivate(F1.id)],
  ['this page uploads a font', (c) => c.activate(font(), { name: 'Beta' })],
  ['another tab removes a font', async (c, other) => { await other.deactivate(F1.id); await tick(10); }],
];

for (const [name, changeFonts] of changesDuringAList) {
  test(`a list asked for before ${name} is not taken into the store; a new list follows`, async () => {
    const connector = holding([F1]);
    const channel = channels();
    const { c } = client({ channel: channel() });
    const { c: other } = client({ channel: channel() });
    await c.list();
    const seen = [];
    c.subscribe(() => seen.push(c.getSnapshot().fonts));
    const slow = hold();
    connector.holds.push(slow);
    const stale = c.list();
    await slow.taken.promise;
    await changeFonts(c, other);
    const after = c.getSnapshot().fonts;
    slow.resolve();
    // The caller still gets the answer it asked for.
    assert.deepEqual((await stale).map((f) => f.id), [F1.id]);
    await tick(20);
    const expected = connector.fonts.map((f) => f.id);
    assert.deepEqual(c.getSnapshot().fonts.map((f) => f.id), expected);
    assert.deepEqual(after.map((f) => f.id), expected, 'the change itself was already in the store');
    assert.ok(seen.every((fonts) => fonts.map((f) => f.id).join() === expected.join() || fonts === seen[0]),
      'the stale list never reached the store');
    assert.equal(connector.sent.filter((r) => r.method === 'GET').length, 3, 'one list, the stale one, a new one');
    c.close();
    other.close();
  });
}

// [case, what makes the store forget its fonts]
const clearings = [
  ['a 401', async (c) => {
    transport(() => ({ status: 401, body: { error: 'Conecte este navegador ao Windows.' } }));
    await c.list().catch(() => {});
  }],
  ['forget()', async (c) => c.forget()],
  ['the unpaired of another tab', async (c, other) => { other.forget(); await tick(10); }],
];

for (const [name, clear] of clearings) {
  test(`${name} clears the fonts of the store`, async () => {
    transport(() => ({ status: 200, body: { fonts: [F1], version: '1.0.1' } }));
    const channel = channels();
    const storage = sharedStorage()().storage;
    storage.setItem(mod.TOKEN_KEY, TOKEN);
    const { c } = client({ storage, channel: channel() });
    const { c: other } = client({ storage, channel: channel() });
    c.subscribe(() => {});
    await c.list();
    assert.equal(c.getSnapshot().fonts.length, 1);
    await clear(c, other);
    assert.deepEqual([c.getSnapshot().paired, c.getSnapshot().fonts], [false, undefined]);
    c.close();
    other.close();
  });
}

test('a record that did not change stays the same object across lists; the fonts too, when none changed', async () => {
  let fonts = [F1, F2];
  transport(() => ({ status: 200, body: { fonts, version: '1.0.1' } }));
  const { c } = client();
  await c.list();
  const [a, b] = c.getSnapshot().fonts;
  await c.list();
  assert.deepEqual(c.getSnapshot().fonts, [a, b]);
  assert.equal(c.getSnapshot().fonts[0], a);
  const same = c.getSnapshot().fonts;
  fonts = [F1, { ...F2, active: false }];
  await c.list();
  const [a2, b2] = c.getSnapshot().fonts;
  assert.equal(a2, a, 'the unchanged record');
  assert.notEqual(b2, b);
  assert.equal(b2.active, false);
  assert.notEqual(c.getSnapshot().fonts, same);
  // A font listed between them: the others keep their objects.
  fonts = [F1, { ...F1, id: 'f3'.repeat(32), family: 'Alfa Nova' }, { ...F2, active: false }];
  await c.list();
  const [a3, , b3] = c.getSnapshot().fonts;
  assert.deepEqual([a3, b3], [a, b2]);
  assert.ok(a3 === a && b3 === b2);
  // An upload of a font already listed, unchanged, changes nothing.
  transport(() => ({ status: 200, body: { ...F1, visibleToApplications: true } }));
  const before = c.getSnapshot();
  await c.activate(font());
  assert.equal(c.getSnapshot(), before);
});

test('pending says which calls are on their way; lastError holds the last failure until a success of its kind', async () => {
  const gates = [];
  transport(async (r) => {
    const gate = deferred();
    gates.push(gate);
    await gate.promise;
    if (r.method === 'DELETE') return { status: 409, body: { error: 'O Windows não conseguiu desativar a fonte.' } };
    return r.method === 'GET' ? fontsAnswer() : { status: 200, body: { id: ID, family: 'F', ext: '.ttf', active: true } };
  });
  const { c } = client();
  const pending = () => Object.entries(c.getSnapshot().pending).filter(([, on]) => on).map(([kind]) => kind);
  assert.ok(Object.isFrozen(c.getSnapshot().pending));
  const listing = c.list();
  const removing = c.deactivate(ID);
  await tick(5);
  assert.deepEqual(pending(), ['list', 'deactivate']);
  gates[1].resolve();
  const removal = await removing.catch((e) => e);
  assert.deepEqual(pending(), ['list']);
  assert.equal(c.getSnapshot().lastError, removal);
  assert.equal(removal.code, 'removal-failed');
  gates[0].resolve();
  await listing;
  assert.deepEqual(pending(), []);
  assert.equal(c.getSnapshot().lastError, removal, 'a list does not clear a removal\'s failure');
  // A cancelled call is the page's own doing: no failure to show.
  const controller = new AbortController();
  const cancelled = c.list({ signal: controller.signal });
  controller.abort();
  await cancelled.catch(() => {});
  assert.equal(c.getSnapshot().lastError, removal);
  const uploading = c.activate(font());
  await tick(5);
  assert.deepEqual(pending(), ['activate']);
  gates.at(-1).resolve();
  await uploading;
  assert.equal(c.getSnapshot().lastError, removal, 'nor does an upload');
  transport(() => ({ status: 200, body: { removed: true } }));
  await c.deactivate(ID);
  assert.equal(c.getSnapshot().lastError, undefined, 'a removal does');
  assert.equal(c.getSnapshot().pending, mod.getServerSnapshot().pending);
});

// ---------------------------------------------------------------- lifecycles

// A channel between tabs that counts its listeners.
function countedChannel(make) {
  const channel = make();
  const add = channel.addEventListener;
  const remove = channel.removeEventListener;
  channel.listeners = 0;
  channel.addEventListener = (...a) => { channel.listeners += 1; add(...a); };
  channel.removeEventListener = (...a) => { channel.listeners -= 1; remove(...a); };
  return channel;
}

test("React's StrictMode: subscribe, unsubscribe, subscribe, and the instance still hears the other tabs", async () => {
  transport(tabAnswers);
  const make = channels();
  const tab = sharedStorage();
  const channel = countedChannel(make);
  const { c } = client({ token: '', storage: tab().storage, channel });
  assert.equal(channel.listeners, 0, 'nothing listens before anything waits on it');
  const first = c.subscribe(() => {});
  assert.equal(channel.listeners, 1);
  first();
  await tick();
  assert.equal(channel.listeners, 0, 'nor after its last subscriber left');
  // StrictMode's mount, clean-up and mount, in one go.
  let told = 0;
  c.subscribe(() => {})();
  c.subscribe(() => { told += 1; });
  await tick();
  assert.equal(channel.listeners, 1);
  const { c: other } = client({ token: '', storage: tab().storage, channel: make() });
  await other.connect();
  await tick(10);
  assert.equal(c.getSnapshot().paired, true);
  assert.ok(told >= 1);
  other.close();
  c.close();
});

test('listeners of its events hold an instance as subscribers do, until removed, called once, or their signal aborts', async () => {
  transport(tabAnswers);
  const make = channels();
  const channel = countedChannel(make);
  const { c } = client({ token: '', channel });
  const listener = () => {};
  // [what is done, listening afterwards]
  const steps = [
    [() => c.addEventListener('resize', listener), 0],
    [() => c.addEventListener('paired', listener), 1],
    [() => c.addEventListener('paired', listener), 1],
    [() => c.addEventListener('paired', listener, { capture: true }), 1],
    [() => c.removeEventListener('paired', listener), 1],
    [() => c.removeEventListener('paired', listener, true), 0],
  ];
  for (const [step, listening] of steps) {
    step();
    await tick();
    assert.equal(channel.listeners, listening, String(step));
  }
  const heard = [];
  c.addEventListener('paired', (event) => heard.push(event.detail), { once: true });
  const controller = new AbortController();
  c.addEventListener('fontschange', listener, { signal: controller.signal });
  const { c: other } = client({ token: '', channel: make() });
  await other.connect();
  await tick(10);
  assert.deepEqual(heard, [{ remote: true }]);
  assert.equal(channel.listeners, 1, 'the signal\'s listener still holds it');
  controller.abort();
  await tick();
  assert.equal(channel.listeners, 0);
  // Taken off by hand, it lets go of the signal too: what is left on the
  // signal is what the platform's own EventTarget leaves there.
  const signalListeners = (target) => {
    const kept = new AbortController();
    target.addEventListener('unpaired', listener, { signal: kept.signal });
    target.removeEventListener('unpaired', listener);
    return getEventListeners(kept.signal, 'abort').length;
  };
  assert.equal(signalListeners(c), signalListeners(new EventTarget()));
  await tick();
  assert.equal(channel.listeners, 0);
  other.close();
  c.close();
});

test('a call holds an instance while on its way: a change of another tab meanwhile is heard', async () => {
  const connector = holding([F1]);
  const make = channels();
  const channel = countedChannel(make);
  const { c } = client({ channel });
  const { c: other } = client({ channel: make() });
  const slow = hold();
  connector.holds.push(slow);
  const listing = c.list();
  await slow.taken.promise;
  assert.equal(channel.listeners, 1);
  await other.deactivate(F1.id);
  await tick(10);
  slow.resolve();
  await listing;
  await tick(20);
  assert.equal(channel.listeners, 0, 'and lets go when it ends');
  assert.deepEqual(c.getSnapshot().fonts, []);
  other.close();
});

test('a subscriber that comes back after a time without listening has the fonts listed again', async () => {
  const connector = holding([F1]);
  const { c } = client();
  const leave = c.subscribe(() => {});
  await c.list();
  leave();
  await tick();
  // Meanwhile, unheard: another browser removed the font.
  connector.fonts = [];
  c.subscribe(() => {});
  await tick(20);
  assert.deepEqual(c.getSnapshot().fonts, []);
  assert.equal(connector.sent.length, 2);
  c.close();
});

test('close() is final: every later call rejects at once, saying so, and nothing is sent', async () => {
  const sent = transport(() => fontsAnswer());
  const { c } = client();
  c.close();
  c.close();
  const calls = [() => c.connect(), () => c.status(), () => c.waitUntilRunning(), () => c.list(),
    () => c.activate(font()), () => c.deactivate(ID)];
  for (const call of calls) {
    const error = await call().catch((e) => e);
    assert.ok(error instanceof DOMException && error.name === 'InvalidStateError', `${call}: ${error}`);
    assert.match(error.message, /closed/);
    assert.equal(mod.isConnectorError(error), false);
  }
  for (const call of [() => c.subscribe(() => {}), () => c.forget()]) {
    assert.throws(call, (e) => e.name === 'InvalidStateError', String(call));
  }
  assert.deepEqual(sent, []);
  assert.ok(c.getSnapshot(), 'the last snapshot is still there to read');
});

test('pairAgain takes a signal', async () => {
  const sent = transport((r) => (r.url.endsWith('/v1/conectar') ? hang()
    : { status: 401, body: { error: 'Conecte este navegador ao Windows.' } }));
  const { c } = client();
  const error = await c.list().catch((e) => e);
  const controller = new AbortController();
  const again = error.pairAgain({ signal: controller.signal });
  await tick(5);
  controller.abort();
  assert.equal(await again.catch((e) => e), controller.signal.reason);
  assert.equal(sent.at(-1).url, 'http://127.0.0.1:47736/v1/conectar');
});
