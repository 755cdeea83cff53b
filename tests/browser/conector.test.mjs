// The client module against a scripted transport: what it sends, and which
// error each answer of the connector becomes. Run with `node --test`.
import assert from 'node:assert/strict';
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
// (a failed connection). Every request is recorded.
function transport(answer) {
  const sent = [];
  globalThis.fetch = async (url, init) => {
    const request = { url, method: init.method, headers: { ...init.headers }, body: init.body };
    sent.push(request);
    const { status, body } = await answer(request);
    return { status, text: async () => (typeof body === 'string' ? body : JSON.stringify(body ?? '')) };
  };
  globalThis.XMLHttpRequest = class {
    constructor() { this.upload = {}; this.headers = {}; }
    open(method, url) { this.method = method; this.url = url; }
    setRequestHeader(name, value) { this.headers[name] = value; }
    abort() { this.onabort?.(); }
    send(body) {
      const request = { url: this.url, method: this.method, headers: { ...this.headers }, body };
      sent.push(request);
      queueMicrotask(async () => {
        let result;
        try {
          result = await answer(request);
        } catch {
          this.onerror?.();
          return;
        }
        const size = body?.size ?? 0;
        this.upload.onprogress?.({ loaded: size / 2, total: size, lengthComputable: true });
        this.upload.onprogress?.({ loaded: size, total: size, lengthComputable: true });
        this.status = result.status;
        this.responseText = JSON.stringify(result.body ?? '');
        this.onload?.();
      });
    }
  };
  return sent;
}

function client({ token = TOKEN, origin = ORIGIN, permission = 'granted' } = {}) {
  const states = Array.isArray(permission) ? [...permission] : [permission];
  const storage = new MemoryStorage(token ? { [mod.TOKEN_KEY]: token } : {});
  const c = new mod.Connector({
    storage, origin,
    permission: async () => (states.length > 1 ? states.shift() : states[0]),
  });
  return { c, storage };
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
  activate: () => c.activate(font()),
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

// A request without an answer: the permission's state afterwards tells why.
// [state before, state after, code]
const noAnswer = [
  ['granted', 'granted', 'not-running'],
  ['unsupported', 'unsupported', 'not-running'],
  ['prompt', 'denied', 'permission-denied'],
  ['prompt', 'prompt', 'permission-needed'],
];

for (const [before, after, code] of noAnswer) {
  for (const operation of ['connect', 'list', 'activate']) {
    test(`${operation} without an answer, permission ${before} then ${after}: ${code}`, async () => {
      const sent = transport(refused);
      const error = await run(client({ permission: [before, after] }).c, operation).catch((e) => e);
      assert.equal(error.code, code);
      assert.equal(sent.length, 1);
    });
  }
}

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

test('an aborted upload is AbortedError', async () => {
  transport(() => new Promise(() => {}));
  const controller = new AbortController();
  const pending = client().c.activate(font(), { signal: controller.signal });
  await new Promise((resolve) => setTimeout(resolve, 10));
  controller.abort();
  const error = await pending.catch((e) => e);
  assert.equal(error.code, 'aborted');
});
