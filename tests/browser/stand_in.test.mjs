// The stand-in connector (@velunara/conector/testing) over real HTTP on the
// loopback: its gate and its routes, each scripted state a page must handle,
// and the client module against it, as a web team's test would use the
// two. Run with `node --test`.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { connect as tcpConnect } from 'node:net';
import { test } from 'node:test';

import * as mod from '../../web/conector.js';
import { startFakeConnector } from '../../web/testing.js';

const ORIGIN = 'https://velunara.com.br';
const OTHER_ORIGIN = 'https://www.velunara.com.br';
const OCTET = { 'Content-Type': 'application/octet-stream' };
const JSON_TYPE = 'application/json; charset=utf-8';
const UNKNOWN_TOKEN = 'ab'.repeat(32);
const DEJAVU = readFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf');
const CANTARELL = readFileSync('/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf');
const COLLECTION = readFileSync('/usr/share/fonts/truetype/wqy/wqy-microhei.ttc');

// A font whose name table the connector does not read (Macintosh names
// only): its family comes from the upload's name. Made by hand so that
// every byte is known.
function namelessFont(tag = 0) {
  const out = new Uint8Array(12 + 3 * 16 + 4 + 54 + 6);
  const view = new DataView(out.buffer);
  view.setUint32(0, 0x00010000);
  view.setUint16(4, 3);
  [['cmap', 4], ['head', 54], ['name', 6]].reduce((offset, [name, length], i) => {
    for (let k = 0; k < 4; k += 1) out[12 + 16 * i + k] = name.charCodeAt(k);
    view.setUint32(12 + 16 * i + 8, offset);
    view.setUint32(12 + 16 * i + 12, length);
    return offset + length;
  }, 60);
  out[60] = tag; // cmap's first byte: another file, another identifier
  return out;
}

// Starts a stand-in that a test closes whatever happens.
async function fake(t, options) {
  const f = await startFakeConnector(options);
  t.after(() => f.close());
  return f;
}

// One request on a connection of its own, headers exactly as given: by
// default those of a page of ORIGIN, with `token` as its bearer token.
// Resolves to {status, headers, text}; rejects when no whole answer came.
function send(f, method, path, { token, headers = {}, body, origin = ORIGIN, write } = {}) {
  const base = { Host: `127.0.0.1:${f.port}`, Origin: origin, 'X-Letravento': '1' };
  if (token) base.Authorization = `Bearer ${token}`;
  const all = Object.fromEntries(Object.entries({ ...base, ...headers }).filter(([, v]) => v != null));
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: f.port, method, path, headers: all, setHost: false, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }));
        res.on('error', reject);
      });
    req.on('error', reject);
    if (write) write(req);
    else req.end(body);
  });
}

const errorBody = (sentence) => `{"error":"${sentence}"}\n`;
const upload = (f, token, bytes, query = '') => send(f, 'POST', '/v1/fontes' + query, { token, headers: OCTET, body: bytes });
const refusedConnection = (port) => new Promise((resolve) => {
  const socket = tcpConnect(port, '127.0.0.1');
  socket.on('connect', () => { socket.destroy(); resolve(false); });
  socket.on('error', (error) => resolve(error.code === 'ECONNREFUSED'));
});

// ---------------------------------------------------------------- the gate

const PREFLIGHT = {
  'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
  'access-control-allow-headers': 'Authorization, Content-Type, X-Letravento',
  'access-control-allow-private-network': 'true',
};

// [case, method, path, request options (token: true for a paired one), status, body]
const gate = [
  ['a preflight on any path, without the marker', 'OPTIONS', '/x', { headers: { 'X-Letravento': undefined } }, 204, ''],
  ['another origin', 'GET', '/v1/fontes', { origin: 'https://example.com' }, 403, 'Origem não autorizada.\n'],
  ['an allowed origin with a slash', 'GET', '/v1/fontes', { origin: ORIGIN + '/' }, 403, 'Origem não autorizada.\n'],
  ['an allowed origin in capitals', 'GET', '/v1/fontes', { origin: ORIGIN.toUpperCase() }, 403, 'Origem não autorizada.\n'],
  ['no origin', 'GET', '/v1/fontes', { origin: null }, 403, 'Origem não autorizada.\n'],
  ['the host by name', 'GET', '/v1/fontes', { headers: { Host: 'localhost' } }, 403, 'Origem não autorizada.\n'],
  ['the host without its port', 'GET', '/v1/fontes', { headers: { Host: '127.0.0.1' } }, 403, 'Origem não autorizada.\n'],
  ['a preflight of another origin', 'OPTIONS', '/v1/fontes', { origin: 'https://example.com' }, 403,
    'Origem não autorizada.\n'],
  ['no marker', 'GET', '/v1/fontes', { headers: { 'X-Letravento': undefined } }, 400, errorBody('Pedido inválido.')],
  ['the marker true', 'GET', '/v1/fontes', { headers: { 'X-Letravento': 'true' } }, 400, errorBody('Pedido inválido.')],
  ['the marker 11', 'POST', '/v1/conectar', { headers: { 'X-Letravento': '11' } }, 400, errorBody('Pedido inválido.')],
  ['no token', 'GET', '/v1/fontes', {}, 401, errorBody('Conecte este navegador ao Windows.')],
  ['a token it does not know', 'GET', '/v1/fontes', { token: UNKNOWN_TOKEN }, 401,
    errorBody('Conecte este navegador ao Windows.')],
  ['the scheme in lower case', 'GET', '/v1/fontes', { token: true, bearer: 'bearer ' }, 401,
    errorBody('Conecte este navegador ao Windows.')],
  ['two blanks after the scheme', 'GET', '/v1/fontes', { token: true, bearer: 'Bearer  ' }, 401,
    errorBody('Conecte este navegador ao Windows.')],
  ['the token of the other origin', 'GET', '/v1/fontes', { token: true, origin: OTHER_ORIGIN }, 401,
    errorBody('Conecte este navegador ao Windows.')],
  ['an unknown route without a token', 'PUT', '/v1/fontes', {}, 401, errorBody('Conecte este navegador ao Windows.')],
  ['an unknown method with a token', 'PUT', '/v1/fontes', { token: true }, 404, errorBody('Operação desconhecida.')],
  ['GET of the pairing path', 'GET', '/v1/conectar', { token: true }, 404, errorBody('Operação desconhecida.')],
  ['the list with a slash', 'GET', '/v1/fontes/', { token: true }, 404, errorBody('Operação desconhecida.')],
  ['a removal without the slash', 'DELETE', '/v1/fontes', { token: true }, 404, errorBody('Operação desconhecida.')],
  ['the list by an escaped path', 'GET', '/v1/%66ontes?x=%zz', { token: true }, 200, '{"fonts":[],"version":"1.0.1"}\n'],
  ['a removal without an id', 'DELETE', '/v1/fontes/', { token: true }, 400, errorBody('Identificador inválido.')],
  ['a removal of an id in capitals', 'DELETE', '/v1/fontes/' + 'E'.repeat(64), { token: true }, 400,
    errorBody('Identificador inválido.')],
  ['a removal with a slash after the id', 'DELETE', `/v1/fontes/${'e'.repeat(64)}/`, { token: true }, 400,
    errorBody('Identificador inválido.')],
  ['a removal of a font not held', 'DELETE', '/v1/fontes/' + 'e'.repeat(64), { token: true }, 200, '{"removed":true}\n'],
  ['a path with a broken escape', 'GET', '/v1/%zzfontes', {}, 400, '400 Bad Request'],
];

for (const [name, method, path, { token, bearer, headers = {}, ...rest }, status, body] of gate) {
  test(`the gate: ${name} is ${status}`, async (t) => {
    const f = await fake(t);
    const paired = token === true ? f.pair() : token;
    const auth = bearer ? { Authorization: bearer + paired } : {};
    const answer = await send(f, method, path, { token: bearer ? undefined : paired, headers: { ...auth, ...headers }, ...rest });
    assert.equal(answer.status, status);
    assert.equal(answer.text, body);
    // The page reads an answer only when it names its origin.
    const admitted = status !== 403 && body !== '400 Bad Request';
    assert.equal(answer.headers['access-control-allow-origin'], admitted ? (rest.origin ?? ORIGIN) : undefined);
    // The server's own answer to a request it cannot parse has none.
    assert.equal(answer.headers['x-content-type-options'], body === '400 Bad Request' ? undefined : 'nosniff');
    if (admitted) {
      assert.equal(answer.headers.vary, 'Origin');
      assert.equal(answer.headers['cache-control'], 'no-store');
    }
    for (const [header, value] of Object.entries(PREFLIGHT)) {
      assert.equal(answer.headers[header], status === 204 ? value : undefined, header);
    }
    assert.equal(answer.headers['content-type'],
      status === 204 ? undefined : (admitted ? JSON_TYPE : 'text/plain; charset=utf-8'));
  });
}

// ---------------------------------------------------------------- pairing and the fonts

test('a pairing approved gives a token for its origin; 32 newer pairings forget it', async (t) => {
  const f = await fake(t);
  const answer = await send(f, 'POST', '/v1/conectar', { origin: OTHER_ORIGIN });
  assert.equal(answer.status, 200);
  const { token } = JSON.parse(answer.text);
  assert.equal(answer.text, `{"token":"${token}","version":"1.0.1"}\n`);
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.equal((await send(f, 'GET', '/v1/fontes', { token, origin: OTHER_ORIGIN })).status, 200);
  assert.equal((await send(f, 'GET', '/v1/fontes', { token })).status, 401);
  for (let i = 0; i < 31; i += 1) f.pair(OTHER_ORIGIN);
  assert.equal((await send(f, 'GET', '/v1/fontes', { token, origin: OTHER_ORIGIN })).status, 200);
  f.pair(OTHER_ORIGIN);
  assert.equal((await send(f, 'GET', '/v1/fontes', { token, origin: OTHER_ORIGIN })).status, 401);
});

test('uploads: real fonts stored under their digest with their own names, the list sorted by the bytes of the family', async (t) => {
  const f = await fake(t);
  const token = f.pair();
  const dejavu = await upload(f, token, DEJAVU, '?nome=Ignorado');
  assert.equal(dejavu.status, 200);
  assert.equal(dejavu.text, '{"id":"0d977336a6d5fba34eab8e3199eb218327161b5143749f802982c2bc34df0c96",'
    + '"family":"DejaVu Sans Bold","ext":".ttf","menu":"DejaVu Sans","active":true,"visibleToApplications":true}\n');
  const cantarell = JSON.parse((await upload(f, token, CANTARELL)).text);
  assert.deepEqual([cantarell.family, cantarell.menu, cantarell.ext], ['Cantarell Regular', 'Cantarell', '.otf']);
  // Fonts that name no family: the upload's name, trimmed, or "Fonte local".
  const named = JSON.parse((await upload(f, token, namelessFont(1), '?nome=%20%20arial%20')).text);
  assert.deepEqual(named, { id: named.id, family: 'arial', ext: '.ttf', active: true, visibleToApplications: true });
  const unnamed = JSON.parse((await upload(f, token, namelessFont(2), '?nome=%E3%80%80%C2%85')).text);
  assert.equal(unnamed.family, 'Fonte local');
  const cut = JSON.parse((await upload(f, token, namelessFont(3), `?nome=${'Z'.repeat(200)}`)).text);
  assert.equal(cut.family, 'Z'.repeat(150));
  // The same bytes again: the record of the first time, whatever the name.
  const again = await upload(f, token, namelessFont(1), '?nome=Outro');
  assert.equal(again.text, `{"id":"${named.id}","family":"arial","ext":".ttf","active":true,"visibleToApplications":true}\n`);

  const listed = await send(f, 'GET', '/v1/fontes', { token });
  const families = JSON.parse(listed.text).fonts.map((font) => font.family);
  assert.deepEqual(families, ['Cantarell Regular', 'DejaVu Sans Bold', 'Fonte local', 'Z'.repeat(150), 'arial']);
  assert.equal(listed.text, `{"fonts":${JSON.stringify(f.fonts)},"version":"1.0.1"}\n`);
  assert.ok(!listed.text.includes('visibleToApplications'));

  assert.equal((await send(f, 'DELETE', '/v1/fontes/' + named.id, { token })).text, '{"removed":true}\n');
  assert.deepEqual(f.fonts.map((font) => font.family), ['Cantarell Regular', 'DejaVu Sans Bold', 'Fonte local', 'Z'.repeat(150)]);
});

// [case, request options, status, sentence]
const refusals = [
  ['a type with a parameter', { headers: { 'Content-Type': 'application/octet-stream; charset=binary' }, body: DEJAVU },
    415, 'Escolha uma fonte TTF ou OTF.'],
  ['no type', { body: DEJAVU }, 415, 'Escolha uma fonte TTF ou OTF.'],
  ['a declared length over 128 MiB, body unsent', {
    headers: { ...OCTET, 'Content-Length': '134217729' }, write: (req) => req.flushHeaders(),
  }, 413, 'A fonte excede 128 MB.'],
  ['a collection', { headers: OCTET, body: COLLECTION }, 422, 'Escolha uma fonte TTF ou OTF individual válida.'],
  ['an empty body', { headers: OCTET, body: Buffer.alloc(0) }, 422, 'Escolha uma fonte TTF ou OTF individual válida.'],
];

for (const [name, options, status, sentence] of refusals) {
  test(`an upload: ${name} is ${status}`, async (t) => {
    const f = await fake(t);
    const answer = await send(f, 'POST', '/v1/fontes', { token: f.pair(), ...options });
    assert.equal(answer.status, status);
    assert.equal(answer.text, errorBody(sentence));
    assert.deepEqual(f.fonts, []);
  });
}

test('an upload over 128 MiB without a declared length is read one byte past the limit and refused', async (t) => {
  const f = await fake(t);
  const mib = Buffer.alloc(1024 * 1024);
  const answer = await send(f, 'POST', '/v1/fontes', {
    token: f.pair(), headers: OCTET,
    write: (req) => {
      let left = 129;
      const more = () => {
        while (left > 0) {
          left -= 1;
          if (!req.write(mib)) {
            req.once('drain', more);
            return;
          }
        }
        req.end();
      };
      more();
      // The stand-in answers and closes before the rest is taken.
      req.on('error', () => {});
    },
  });
  assert.equal(answer.status, 413);
  assert.equal(answer.text, errorBody('A fonte excede 128 MB.'));
});

test('a second upload while one is received is refused as busy, and the first goes on', async (t) => {
  const f = await fake(t);
  const token = f.pair();
  let finish;
  const first = send(f, 'POST', '/v1/fontes', {
    token, headers: OCTET,
    write: (req) => { req.write(DEJAVU.subarray(0, 1000)); finish = () => req.end(DEJAVU.subarray(1000)); },
  });
  await waitFor(() => f.requests.length === 1);
  const second = await upload(f, token, CANTARELL);
  assert.equal(second.status, 409);
  assert.equal(second.text, errorBody('Outra fonte está sendo ativada. Tente novamente em instantes.'));
  finish();
  assert.equal((await first).status, 200);
  assert.equal((await upload(f, token, CANTARELL)).status, 200);
});

async function waitFor(condition, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error('the condition never came');
    await new Promise((resolve) => { setTimeout(resolve, 5); });
  }
}

// ---------------------------------------------------------------- the scripted states

// [case, script, request, status, body]
const states = [
  ['pairing refused', { pairing: 'refuse' }, ['POST', '/v1/conectar'], 403, errorBody('Conexão recusada no Windows.')],
  ['a pairing box already open', { pairing: 'open' }, ['POST', '/v1/conectar'], 409,
    errorBody('Já existe um pedido de conexão aberto no Windows.')],
  ['pairing answered too late', { pairing: 'expire' }, ['POST', '/v1/conectar'], 410,
    errorBody('O pedido de conexão expirou antes da sua resposta no Windows. Clique em Conectar ao Windows para tentar de novo.')],
  ['pairing by a function that refuses', { pairing: async () => false }, ['POST', '/v1/conectar'], 403,
    errorBody('Conexão recusada no Windows.')],
  ["another account's connector", { otherUser: 'account' }, ['GET', '/v1/fontes', { token: true }], 421,
    errorBody('O conector em execução neste computador pertence a outra conta do Windows ou a um programa do sistema. '
      + 'Para usar o seu, essa conta precisa sair do Windows; depois execute o Velunaria-Conector.exe novamente.')],
  ["another account's connector, before the marker test", { otherUser: 'account' },
    ['GET', '/v1/fontes', { headers: { 'X-Letravento': null } }], 421,
    errorBody('O conector em execução neste computador pertence a outra conta do Windows ou a um programa do sistema. '
      + 'Para usar o seu, essa conta precisa sair do Windows; depois execute o Velunaria-Conector.exe novamente.')],
  ["this account's connector in another session", { otherUser: 'session' }, ['POST', '/v1/conectar'], 421,
    errorBody('O conector em execução neste computador pertence à sua conta em outra sessão do Windows. Para usar o '
      + 'desta sessão, saia da sua conta na outra sessão e depois execute o Velunaria-Conector.exe novamente.')],
  ['another browser uploading', { uploadBusy: true }, ['POST', '/v1/fontes', { token: true, headers: OCTET, body: DEJAVU }],
    409, errorBody('Outra fonte está sendo ativada. Tente novamente em instantes.')],
  ['activation failing', { activationFails: true }, ['POST', '/v1/fontes', { token: true, headers: OCTET, body: DEJAVU }],
    409, errorBody('A ativação falhou. Confira a fonte e o espaço disponível no computador.')],
  ['activation failing, for a file that is no font', { activationFails: true },
    ['POST', '/v1/fontes', { token: true, headers: OCTET, body: COLLECTION }], 422,
    errorBody('Escolha uma fonte TTF ou OTF individual válida.')],
  ['removal failing, for a font not held', { removalFails: true }, ['DELETE', '/v1/fontes/' + 'e'.repeat(64), { token: true }],
    200, '{"removed":true}\n'],
  ['an older interface', { version: '1.0.0' }, ['GET', '/v1/fontes', { token: true }], 200, '{"fonts":[],"version":"1.0.0"}\n'],
  ['not visible to applications', { visibleToApplications: false },
    ['POST', '/v1/fontes', { token: true, headers: OCTET, body: namelessFont() }], 200,
    `{"id":"${sha(namelessFont())}","family":"Fonte local","ext":".ttf","active":true,"visibleToApplications":false}\n`],
  ['no visibility answer', { visibleToApplications: undefined },
    ['POST', '/v1/fontes', { token: true, headers: OCTET, body: namelessFont() }], 200,
    `{"id":"${sha(namelessFont())}","family":"Fonte local","ext":".ttf","active":true}\n`],
  ['a page of localhost admitted', { origins: ['http://localhost:5173'] },
    ['GET', '/v1/fontes', { token: true, origin: 'http://localhost:5173' }], 200, '{"fonts":[],"version":"1.0.1"}\n'],
  ['the allowed origins then refused', { origins: ['http://localhost:5173'] }, ['GET', '/v1/fontes', { token: true }], 403,
    'Origem não autorizada.\n'],
];

function sha(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

for (const [name, script, [method, path, { token, ...options } = {}], status, body] of states) {
  test(`scripted: ${name} is ${status}`, async (t) => {
    const f = await fake(t, script);
    const answer = await send(f, method, path, { token: token ? f.pair(options.origin) : undefined, ...options });
    assert.equal(answer.status, status);
    assert.equal(answer.text, body);
    // A preflight is answered whatever the state, so that the page can read
    // the answer.
    const foreign = body === 'Origem não autorizada.\n';
    assert.equal((await send(f, 'OPTIONS', path, { origin: options.origin })).status, foreign ? 403 : 204);
  });
}

test('scripted: removal failing keeps the font', async (t) => {
  const f = await fake(t, { removalFails: true });
  const token = f.pair();
  const { id } = JSON.parse((await upload(f, token, DEJAVU)).text);
  const answer = await send(f, 'DELETE', '/v1/fontes/' + id, { token });
  assert.equal(answer.status, 409);
  assert.equal(answer.text, errorBody('O Windows não conseguiu desativar a fonte. Feche os documentos que a utilizam e tente novamente.'));
  assert.deepEqual(f.fonts.map((font) => font.id), [id]);
});

test('scripted: the next uploads busy, then taken; set() changes the script for what follows', async (t) => {
  const f = await fake(t, { uploadBusy: 2 });
  const token = f.pair();
  const statuses = [];
  for (let i = 0; i < 3; i += 1) statuses.push((await upload(f, token, DEJAVU)).status);
  assert.deepEqual(statuses, [409, 409, 200]);
  f.set({ uploadBusy: 1, visibleToApplications: (font) => font.family.startsWith('Cantarell') });
  assert.equal((await upload(f, token, CANTARELL)).status, 409);
  assert.equal(JSON.parse((await upload(f, token, CANTARELL)).text).visibleToApplications, true);
});

test('scripted: a pairing box left open refuses the second pairing, and the page leaving makes no token', async (t) => {
  const answers = [];
  const f = await fake(t, { pairing: () => new Promise((resolve) => { answers.push(resolve); }) });
  const first = send(f, 'POST', '/v1/conectar');
  await waitFor(() => answers.length === 1);
  assert.equal((await send(f, 'POST', '/v1/conectar')).status, 409);
  answers[0](true);
  const { token } = JSON.parse((await first).text);
  assert.equal((await send(f, 'GET', '/v1/fontes', { token })).status, 200);

  // The page gives up while the box is open: Yes then makes no token. A
  // key stored all the same would make the first token the 33rd below.
  const leaving = send(f, 'POST', '/v1/conectar', { write: (req) => { req.end(); setTimeout(() => req.destroy(), 50); } });
  await waitFor(() => answers.length === 2);
  await assert.rejects(leaving);
  await new Promise((resolve) => { setTimeout(resolve, 50); });
  answers[1](true);
  await new Promise((resolve) => { setImmediate(resolve); });
  for (let i = 0; i < 31; i += 1) f.pair();
  assert.equal((await send(f, 'GET', '/v1/fontes', { token })).status, 200);
  assert.deepEqual(f.requests.filter((r) => r.url === '/v1/conectar').map((r) => r.status), [200, 409, undefined]);
  f.forget();
  assert.equal((await send(f, 'GET', '/v1/fontes', { token })).status, 401);
});

test('scripted: a slow list made before a removal arrives after it, still holding the font', async (t) => {
  const f = await fake(t, { delay: { list: 300 } });
  const token = f.pair();
  const { id } = JSON.parse((await upload(f, token, DEJAVU)).text);
  const started = Date.now();
  const slow = send(f, 'GET', '/v1/fontes', { token });
  await waitFor(() => f.requests.length === 2);
  assert.equal((await send(f, 'DELETE', '/v1/fontes/' + id, { token })).status, 200);
  const stale = await slow;
  assert.ok(Date.now() - started >= 290);
  assert.deepEqual(JSON.parse(stale.text).fonts.map((font) => font.id), [id]);
  assert.deepEqual(f.fonts, []);
});

test('scripted: an upload cut off mid-body stores nothing and frees the connector for the next', async (t) => {
  const f = await fake(t, { cutUpload: 64 * 1024 });
  const token = f.pair();
  await assert.rejects(upload(f, token, DEJAVU), /socket hang up|ECONNRESET|EPIPE/);
  assert.deepEqual(f.fonts, []);
  f.set({ cutUpload: undefined });
  assert.equal((await upload(f, token, DEJAVU)).status, 200);
});

test('scripted: an answer cut after its headers, the change made', async (t) => {
  const f = await fake(t, { cutAnswer: ['upload', 'removal'] });
  const token = f.pair();
  await assert.rejects(upload(f, token, DEJAVU), /aborted|ECONNRESET|socket hang up/);
  assert.equal(f.fonts.length, 1);
  await assert.rejects(send(f, 'DELETE', '/v1/fontes/' + f.fonts[0].id, { token }), /aborted|ECONNRESET|socket hang up/);
  assert.deepEqual(f.fonts, []);
  assert.equal((await send(f, 'GET', '/v1/fontes', { token })).status, 200);
});

test('a restart: refused while away, back on the same port with its browsers and fonts; what was under way is lost', async (t) => {
  const f = await fake(t, { delay: { list: 200 } });
  const { port } = f;
  const token = f.pair();
  await upload(f, token, DEJAVU);
  const underWay = send(f, 'GET', '/v1/fontes', { token });
  await waitFor(() => f.requests.length === 2);
  const back = f.restart({ downFor: 300 });
  await assert.rejects(underWay);
  assert.equal(await refusedConnection(port), true);
  await back;
  assert.equal(f.port, port);
  const listed = await send(f, 'GET', '/v1/fontes', { token });
  assert.equal(listed.status, 200);
  assert.equal(JSON.parse(listed.text).fonts.length, 1);
});

test('an upload cut off by a restart: the connection drops mid-body, and the stand-in comes back', async (t) => {
  const f = await fake(t, { cutUpload: { after: 200 * 1024, downFor: 300 } });
  const token = f.pair();
  await assert.rejects(upload(f, token, DEJAVU));
  assert.equal(await refusedConnection(f.port), true);
  await waitFor(async () => !(await refusedConnection(f.port)));
  f.set({ cutUpload: undefined });
  assert.equal((await upload(f, token, DEJAVU)).status, 200);
});

// [options, what is wrong]
const wrongOptions = [
  [{ pairing: 'maybe' }, 'pairing'], [{ otherUser: true }, 'otherUser'], [{ uploadBusy: -1 }, 'uploadBusy'],
  [{ delay: { upload: -5 } }, 'delay'], [{ delay: { uploads: 5 } }, 'delay'], [{ cutUpload: { downFor: 5 } }, 'cutUpload'],
  [{ cutAnswer: 'uploads' }, 'cutAnswer'], [{ origins: 'https://velunara.com.br' }, 'origins'], [{ pairng: 'refuse' }, 'pairng'],
  [{ port: 70000 }, 'port'],
];

test('a script with an unknown option or a wrong value is a TypeError, at the start and in set()', async (t) => {
  const f = await fake(t);
  for (const [options, name] of wrongOptions) {
    await assert.rejects(startFakeConnector(options), (e) => e instanceof TypeError && e.message.includes(name), name);
    if (!('port' in options)) assert.throws(() => f.set(options), TypeError, name);
  }
  assert.throws(() => f.restart({ downFor: -1 }), TypeError);
});

test('requests are recorded with the status answered, and close() refuses the next', async (t) => {
  const f = await fake(t);
  await send(f, 'GET', '/v1/fontes?x=1', { headers: { 'X-Letravento': undefined } });
  assert.deepEqual(f.requests.map((r) => [r.method, r.url, r.headers.origin, r.status]),
    [['GET', '/v1/fontes?x=1', ORIGIN, 400]]);
  await f.close();
  assert.equal(await refusedConnection(f.port), true);
});

// ---------------------------------------------------------------- the client module against it

// The module in Node as a web team's test runs it: Node's fetch sends no
// Origin (a browser does), so the test's fetch adds the page's; uploads go
// through an XMLHttpRequest made of fetch, without progress.
function asPage(t, origin) {
  const nodeFetch = globalThis.fetch;
  const pageFetch = (url, init = {}) => nodeFetch(url, { ...init, headers: { ...init.headers, Origin: origin } });
  globalThis.fetch = pageFetch;
  globalThis.XMLHttpRequest = class {
    constructor() { this.upload = {}; this.readyState = 0; this.status = 0; this.headers = {}; this.aborting = new AbortController(); }
    open(method, url) { this.method = method; this.url = url; this.readyState = 1; }
    setRequestHeader(name, value) { this.headers[name] = value; }
    abort() { this.aborting.abort(); }
    async send(body) {
      let res;
      try {
        res = await pageFetch(this.url, { method: this.method, headers: this.headers, body, signal: this.aborting.signal });
      } catch {
        (this.aborting.signal.aborted ? this.onabort : this.onerror)?.();
        return;
      }
      this.status = res.status;
      this.readyState = 2;
      try {
        this.responseText = await res.text();
      } catch {
        this.onerror?.();
        return;
      }
      this.readyState = 4;
      this.onload?.();
    }
  };
  t.after(() => {
    globalThis.fetch = nodeFetch;
    delete globalThis.XMLHttpRequest;
  });
}

class MemoryStorage {
  constructor() { this.items = new Map(); }
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
}

const pageClient = (f, options = {}) => new mod.Connector({
  url: f.url, origin: ORIGIN, storage: new MemoryStorage(), channel: null, locks: null, storageEvents: null,
  permission: async () => 'granted', ...options,
});
const dejavuFile = () => new File([DEJAVU], 'DejaVu.ttf');

test('the module against the stand-in: pair, upload, list, remove, the store following', async (t) => {
  asPage(t, ORIGIN);
  const f = await fake(t);
  const c = pageClient(f);
  assert.deepEqual(await c.connect(), { version: '1.0.1' });
  const font = await c.activate(dejavuFile());
  assert.deepEqual([font.family, font.visibleToApplications], ['DejaVu Sans Bold', true]);
  assert.deepEqual(await c.list(), f.fonts);
  assert.deepEqual(c.getSnapshot().fonts, f.fonts);
  await c.deactivate(font.id);
  assert.deepEqual(c.getSnapshot().fonts, []);
  assert.deepEqual(await c.status(), { running: true, paired: true, permission: 'granted', version: '1.0.1' });
});

// [state, what the stand-in does once the page paired, the call, the error's code]
const pageStates = [
  ['pairing refused', (f) => f.set({ pairing: 'refuse' }), (c) => c.connect(), 'pairing-refused'],
  ['a box already open', (f) => f.set({ pairing: 'open' }), (c) => c.connect(), 'pairing-open'],
  ['pairing answered too late', (f) => f.set({ pairing: 'expire' }), (c) => c.connect(), 'pairing-timed-out'],
  ['the browser forgotten', (f) => f.forget(), (c) => c.list(), 'not-paired'],
  ["another user's connector", (f) => f.set({ otherUser: 'account' }), (c) => c.list(), 'other-user'],
  ['another upload', (f) => f.set({ uploadBusy: true }), (c) => c.activate(dejavuFile(), { busyRetry: false }), 'upload-busy'],
  ['activation failing', (f) => f.set({ activationFails: true }), (c) => c.activate(dejavuFile()), 'activation-failed'],
  ['a collection', () => {}, (c) => c.activate(new File([COLLECTION], 'wqy.ttc')), 'not-a-font'],
  ['removal failing', (f) => f.set({ removalFails: true }),
    async (c) => c.deactivate((await c.activate(dejavuFile())).id), 'removal-failed'],
  ['an older interface', (f) => f.set({ version: '1.0.0' }), (c) => c.list(), 'outdated'],
  ['an upload answer lost', (f) => f.set({ cutAnswer: 'upload' }), (c) => c.activate(dejavuFile()), 'answer-lost'],
  ['not running', (f) => f.close(), (c) => c.list(), 'not-running'],
];

for (const [name, arrange, call, code] of pageStates) {
  test(`the module against the stand-in: ${name} is ${code}`, async (t) => {
    asPage(t, ORIGIN);
    const f = await fake(t);
    const c = pageClient(f);
    await c.connect();
    await arrange(f);
    const error = await call(c).catch((e) => e);
    assert.ok(error instanceof mod.ConnectorError, String(error));
    assert.equal(error.code, code);
  });
}

// ---------------------------------------------------------------- a page of localhost

// [page origin, taken with localOrigin]
const localPages = [
  ['http://localhost:5173', true], ['http://127.0.0.1:8080', true], ['http://[::1]:3000', true],
  ['http://localhost', true], ['https://localhost:8443', true],
  ['http://localhost.example.com:5173', false], ['http://127.0.0.2:8080', false], ['http://localhost:5173/', false],
  ['https://staging.velunara.com.br', false], ['file://', false], ['null', false], ['', false],
];

for (const [origin, taken] of localPages) {
  test(`a page of ${JSON.stringify(origin)} ${taken ? 'reaches the stand-in with localOrigin, and only then' : 'is refused even with localOrigin'}`, async (t) => {
    asPage(t, origin);
    const f = await fake(t, { origins: [origin] });
    for (const localOrigin of [undefined, false, true]) {
      const c = pageClient(f, { origin, localOrigin });
      assert.equal(c.localOrigin, localOrigin ?? false);
      const results = [await c.status().then((r) => r.running, (e) => e.code),
        await c.connect().then(() => 'paired', (e) => e.code)];
      assert.deepEqual(results, taken && localOrigin ? [true, 'paired'] : ['origin-not-allowed', 'origin-not-allowed'],
        `localOrigin ${localOrigin}`);
    }
    // Refused by the module: nothing was sent.
    assert.equal(f.requests.length, taken ? 2 : 0);
  });
}

test('localOrigin takes only true or false', () => {
  for (const localOrigin of ['true', 1, null, {}]) {
    assert.throws(() => new mod.Connector({ origin: 'http://localhost:5173', localOrigin, storage: null, channel: null }),
      TypeError, String(localOrigin));
  }
});

test("a local page needs no browser permission: the browser's own reading is not asked, an explicit one is", async (t) => {
  const origin = 'http://localhost:5173';
  asPage(t, origin);
  const f = await fake(t, { origins: [origin] });
  // What Chromium answers on a page of localhost, though it never asks.
  const queried = [];
  Object.defineProperty(globalThis, 'navigator', {
    configurable: true,
    value: { permissions: { query: async ({ name }) => { queried.push(name); return { state: 'prompt' }; } } },
  });
  t.after(() => { delete globalThis.navigator; });
  const local = new mod.Connector({ url: f.url, origin, localOrigin: true, storage: new MemoryStorage(), channel: null, locks: null });
  assert.deepEqual(await local.status(), { running: true, paired: false, permission: 'unsupported' });
  assert.deepEqual(queried, []);
  const told = pageClient(f, { origin, localOrigin: true, permission: async () => 'prompt' });
  assert.deepEqual(await told.status(), { running: undefined, paired: false, permission: 'prompt' });
  // A page of the site keeps the browser's own permission, localOrigin or not.
  const site = new mod.Connector({ url: f.url, origin: ORIGIN, localOrigin: true, storage: new MemoryStorage(), channel: null, locks: null });
  assert.equal((await site.status()).permission, 'prompt');
  assert.deepEqual(queried, ['loopback-network']);
  assert.equal(f.requests.length, 1);
});
