// A stand-in for the Velunara font connector, for the tests and the local
// development of a page: an HTTP server on 127.0.0.1 that answers as the
// connector does, byte for byte (the gate, pairing, the bearer test and the
// three font routes with their refusals), and that a test can script into
// the states a page must handle: pairing refused or left open, a browser
// it does not know, another Windows user's connector, another upload in the
// way, slow answers, an upload or an answer cut off, a restart. Node.js
// only; nothing of it enters the browser module.
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { finished } from 'node:stream/promises';

import { ALLOWED_ORIGINS, INTERFACE_VERSION, MAX_FONT_BYTES, MAX_NAME_LENGTH } from '../lib/constants.js';
import { inspectFont } from './inspect.js';
import { byUTF8, encodeJSON, firstCodePoints, percentDecode, queryValue, trimWhiteSpace } from './text.js';

// The connector's sentences, as it sends them.
const SENTENCE = Object.freeze({
  foreignOrigin: 'Origem não autorizada.',
  unmarked: 'Pedido inválido.',
  unpaired: 'Conecte este navegador ao Windows.',
  unknownRoute: 'Operação desconhecida.',
  pairingOpen: 'Já existe um pedido de conexão aberto no Windows.',
  pairingRefused: 'Conexão recusada no Windows.',
  pairingExpired: 'O pedido de conexão expirou antes da sua resposta no Windows. '
    + 'Clique em Conectar ao Windows para tentar de novo.',
  unsupportedType: 'Escolha uma fonte TTF ou OTF.',
  tooLarge: 'A fonte excede 128 MB.',
  uploadBusy: 'Outra fonte está sendo ativada. Tente novamente em instantes.',
  notAFont: 'Escolha uma fonte TTF ou OTF individual válida.',
  activationFailed: 'A ativação falhou. Confira a fonte e o espaço disponível no computador.',
  invalidId: 'Identificador inválido.',
  removalFailed: 'O Windows não conseguiu desativar a fonte. Feche os documentos que a utilizam e tente novamente.',
  otherSession: 'O conector em execução neste computador pertence à sua conta em outra sessão do '
    + 'Windows. Para usar o desta sessão, saia da sua conta na outra sessão e depois execute '
    + 'o Velunaria-Conector.exe novamente.',
  otherAccount: 'O conector em execução neste computador pertence a outra conta do Windows ou a um '
    + 'programa do sistema. Para usar o seu, essa conta precisa sair do Windows; depois '
    + 'execute o Velunaria-Conector.exe novamente.',
});

const PAIRING_PATH = '/v1/conectar';
const FONTS_PATH = '/v1/fontes';
const REMOVAL_PREFIX = '/v1/fontes/';
const UPLOAD_TYPE = 'application/octet-stream';
const DEFAULT_FAMILY = 'Fonte local';
// The connector keeps the keys of this many paired browsers, oldest dropped.
const MAX_KEYS = 32;
// A refusal given before an upload's body was read keeps the connection
// only when what is left to drain is this small; otherwise it closes.
const DRAINED_BODY_BYTES = 256 * 1024;
// The connector closes a kept-alive connection after this long idle.
const IDLE_MS = 15000;
const ROUTES = ['pairing', 'list', 'upload', 'removal'];
const FONT_ID = /^[0-9a-f]{64}$/;
const TOO_LARGE = Symbol('too large');

// What a test may script, and what each takes. Read at every request, so
// that set() changes the next answer.
const SCRIPT = {
  origins: (v) => Array.isArray(v) && v.every((o) => typeof o === 'string'),
  pairing: (v) => ['approve', 'refuse', 'open', 'expire'].includes(v) || typeof v === 'function',
  otherUser: (v) => v === false || v === 'account' || v === 'session',
  uploadBusy: (v) => typeof v === 'boolean' || (Number.isInteger(v) && v >= 0),
  activationFails: (v) => typeof v === 'boolean',
  removalFails: (v) => typeof v === 'boolean',
  visibleToApplications: (v) => v === undefined || typeof v === 'boolean' || typeof v === 'function',
  delay: (v) => isDelay(v) || (typeof v === 'object' && v !== null
    && Object.entries(v).every(([route, ms]) => ROUTES.includes(route) && isDelay(ms))),
  cutUpload: (v) => v === undefined || isCount(v) || (typeof v === 'object' && v !== null
    && isCount(v.after) && (v.downFor === undefined || isDelay(v.downFor))),
  cutAnswer: (v) => [v].flat().every((route) => ROUTES.includes(route)),
  version: (v) => typeof v === 'string',
};
const DEFAULT_SCRIPT = {
  origins: ALLOWED_ORIGINS,
  pairing: 'approve',
  otherUser: false,
  uploadBusy: false,
  activationFails: false,
  removalFails: false,
  visibleToApplications: true,
  delay: 0,
  cutUpload: undefined,
  cutAnswer: [],
  version: INTERFACE_VERSION,
};

function isDelay(v) { return Number.isFinite(v) && v >= 0; }
function isCount(v) { return Number.isInteger(v) && v >= 0; }

function checkScript(changes) {
  if (typeof changes !== 'object' || changes === null) throw new TypeError('The script is an object of options');
  for (const [name, value] of Object.entries(changes)) {
    if (!Object.hasOwn(SCRIPT, name)) throw new TypeError(`The fake connector has no option ${name}`);
    if (!SCRIPT[name](value)) throw new TypeError(`The fake connector's option ${name} cannot be ${String(value)}`);
  }
  return changes;
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const sha256 = (...parts) => {
  const hash = createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest('hex');
};
// The stored key of a paired browser: its origin and its token, never the
// token alone.
const keyHash = (origin, token) => sha256(Buffer.from(origin, 'latin1'), Buffer.of(0), Buffer.from(token, 'latin1'));

// A header's first value, '' when absent, as the connector reads headers.
const header = (req, name) => req.headersDistinct[name]?.[0] ?? '';

// The one-holder gates of pairing and uploads. A restart makes new ones,
// as a new process would: a request of the old one releases only its own.
const newGates = () => ({ pairing: false, upload: false });

// Starts the stand-in. Resolves to {url, port, fonts, requests, set(),
// pair(), forget(), restart(), close()} once it listens.
export async function startFakeConnector({ port = 0, ...script } = {}) {
  if (!isCount(port) || port > 65535) throw new TypeError(`The fake connector's port cannot be ${String(port)}`);
  let options = { ...DEFAULT_SCRIPT, ...checkScript(script) };
  let busyLeft = options.uploadBusy;
  // Browser keys, oldest first, and the fonts held, by identifier. Both
  // outlive a restart, as the connector's files do.
  let keys = [];
  const fonts = new Map();
  const requests = [];
  let gates = newGates();
  let closed = false;
  let restarting = Promise.resolve();

  const server = createServer({ keepAliveTimeout: IDLE_MS });
  const serve = (req, res) => {
    handle(req, res).catch((error) => {
      // A fault of the stand-in itself: the test sees a 500 and the cause.
      if (!res.headersSent && !res.destroyed) {
        res.statusCode = 500;
        res.setHeader('Content-Type', 'text/plain; charset=utf-8');
        res.end(String(error?.stack ?? error));
      }
    });
  };
  server.on('request', serve);
  // A client that waits for "100 Continue" gets it when the upload route
  // reads the body, as from the connector, and no sooner.
  server.on('checkContinue', serve);

  const listen = () => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      ({ port } = server.address());
      resolve();
    });
  });
  const stopListening = () => new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });

  // ---------------------------------------------------------------- answers

  const admittedHeaders = (res, origin) => {
    res.setHeader('Access-Control-Allow-Origin', origin);
    res.setHeader('Vary', 'Origin');
    res.setHeader('Cache-Control', 'no-store');
    res.setHeader('X-Content-Type-Options', 'nosniff');
  };

  const write = (res, status, body, type) => {
    if (res.destroyed) return;
    res.statusCode = status;
    if (body === undefined) {
      res.end();
      return;
    }
    res.setHeader('Content-Type', type);
    res.setHeader('Content-Length', Buffer.byteLength(body));
    res.end(body);
  };
  const respond = (res, status, value) => write(res, status, encodeJSON(value) + '\n', 'application/json; charset=utf-8');
  const refuse = (res, status, sentence) => respond(res, status, { error: sentence });

  // The answer of a route, after its scripted delay; or, when the script
  // says so, its status line, its headers and the first byte of its body,
  // the connection then cut. Resolves once the answer is out (or lost), so
  // that a gate is held until then.
  const routeAnswer = async (route, res, status, value) => {
    const { delay, cutAnswer } = options;
    const ms = typeof delay === 'number' ? delay : (delay[route] ?? 0);
    if (ms) await sleep(ms);
    if (res.destroyed) return;
    if ([cutAnswer].flat().includes(route)) {
      const body = encodeJSON(value) + '\n';
      res.writeHead(status, {
        'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body),
      });
      await new Promise((resolve) => { res.write(body.slice(0, 1), resolve); });
      res.destroy();
      return;
    }
    respond(res, status, value);
    await finished(res).catch(() => {});
  };

  // ---------------------------------------------------------------- the gate

  const allowed = (origin, authorization) => {
    if (!authorization.startsWith('Bearer ')) return false;
    const token = authorization.slice(7);
    return FONT_ID.test(token) && keys.includes(keyHash(origin, token));
  };

  async function handle(req, res) {
    const entry = { method: req.method, url: req.url, headers: { ...req.headers }, status: undefined };
    requests.push(entry);
    res.once('finish', () => { entry.status = res.statusCode; });

    // The target's path, percent escapes resolved (bytes, kept as latin1
    // so that they compare byte for byte), and its raw query.
    const q = req.url.indexOf('?');
    const decoded = percentDecode(q < 0 ? req.url : req.url.slice(0, q));
    if (decoded === null) {
      res.setHeader('Connection', 'close');
      write(res, 400, '400 Bad Request', 'text/plain; charset=utf-8');
      return;
    }
    const path = decoded.toString('latin1');
    const rawQuery = q < 0 ? '' : req.url.slice(q + 1);

    const origin = header(req, 'origin');
    // Only a page of an admitted origin, reaching the stand-in by its
    // address itself (not by a name such as localhost).
    if (header(req, 'host') !== `127.0.0.1:${port}` || !origin || !options.origins.includes(origin)) {
      res.setHeader('X-Content-Type-Options', 'nosniff');
      write(res, 403, SENTENCE.foreignOrigin + '\n', 'text/plain; charset=utf-8');
      return;
    }
    admittedHeaders(res, origin);
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, DELETE, OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type, X-Letravento');
      res.setHeader('Access-Control-Allow-Private-Network', 'true');
      write(res, 204);
      return;
    }
    if (options.otherUser) {
      res.setHeader('Connection', 'close');
      refuse(res, 421, options.otherUser === 'session' ? SENTENCE.otherSession : SENTENCE.otherAccount);
      return;
    }
    if (header(req, 'x-letravento') !== '1') {
      refuse(res, 400, SENTENCE.unmarked);
      return;
    }
    if (path === PAIRING_PATH && req.method === 'POST') {
      await pair(req, res, origin);
      return;
    }
    // Before the route: without a token it knows, an unknown route is 401
    // too.
    if (!allowed(origin, header(req, 'authorization'))) {
      refuse(res, 401, SENTENCE.unpaired);
      return;
    }
    if (path === FONTS_PATH && req.method === 'GET') {
      await routeAnswer('list', res, 200, { fonts: listed(), version: options.version });
    } else if (path === FONTS_PATH && req.method === 'POST') {
      await upload(req, res, rawQuery);
    } else if (req.method === 'DELETE' && path.startsWith(REMOVAL_PREFIX)) {
      await removal(res, path.slice(REMOVAL_PREFIX.length));
    } else {
      refuse(res, 404, SENTENCE.unknownRoute);
    }
  }

  // ---------------------------------------------------------------- pairing

  // A new token for `origin`, its key kept with the newest.
  const newToken = (origin) => {
    const token = randomBytes(32).toString('hex');
    keys = [...keys, keyHash(origin, token)].slice(-MAX_KEYS);
    return token;
  };

  async function pair(req, res, origin) {
    const held = gates;
    if (held.pairing || options.pairing === 'open') {
      refuse(res, 409, SENTENCE.pairingOpen);
      return;
    }
    held.pairing = true;
    try {
      const { pairing } = options;
      if (pairing === 'expire') {
        await routeAnswer('pairing', res, 410, { error: SENTENCE.pairingExpired });
        return;
      }
      const approved = typeof pairing === 'function' ? await pairing(origin) : pairing === 'approve';
      if (approved !== true) {
        await routeAnswer('pairing', res, 403, { error: SENTENCE.pairingRefused });
        return;
      }
      // The page left while the user decided (or the stand-in restarted):
      // no token is made.
      if (res.destroyed || req.socket?.destroyed || held !== gates) return;
      const token = newToken(origin);
      await routeAnswer('pairing', res, 200, { token, version: options.version });
    } finally {
      held.pairing = false;
    }
  }

  // ---------------------------------------------------------------- fonts

  // A stored font's record, "menu" only when it has one; as listed, every
  // font the stand-in holds is active.
  const record = ({ id, family, ext, menu }) => (menu ? { id, family, ext, menu } : { id, family, ext });
  const view = (font) => ({ ...record(font), active: true });
  const listed = () => [...fonts.values()].sort((a, b) => byUTF8(a.family, b.family) || byUTF8(a.id, b.id)).map(view);

  // Reads an upload's body, one byte past the limit at most: its bytes,
  // TOO_LARGE past the limit, or null when the connection ended first or
  // the script cut it.
  const readBody = (req, res) => new Promise((resolve) => {
    const chunks = [];
    let total = 0;
    let settled = false;
    const cut = options.cutUpload;
    const cutAfter = typeof cut === 'number' ? cut : cut?.after;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    if (req.headers.expect?.toLowerCase() === '100-continue') res.writeContinue();
    req.on('data', (chunk) => {
      if (settled) return;
      chunks.push(chunk);
      total += chunk.length;
      if (cutAfter !== undefined && total >= cutAfter) {
        settle(null);
        req.socket?.destroy();
        if (cut?.downFor !== undefined) api.restart({ downFor: cut.downFor }).catch(() => {});
      } else if (total > MAX_FONT_BYTES) {
        req.pause();
        chunks.length = 0;
        settle(TOO_LARGE);
      }
    });
    req.on('end', () => settle(Buffer.concat(chunks)));
    req.on('close', () => settle(null));
    req.on('error', () => settle(null));
  });

  async function upload(req, res, rawQuery) {
    const declared = req.headers['content-length'];
    // A refusal before the body is read closes the connection unless the
    // rest of the body is small enough to drain.
    const unread = () => {
      if (declared === undefined || Number(declared) > DRAINED_BODY_BYTES) res.setHeader('Connection', 'close');
    };
    // Byte for byte: a parameter such as a charset means text, not a font.
    if (header(req, 'content-type') !== UPLOAD_TYPE) {
      unread();
      refuse(res, 415, SENTENCE.unsupportedType);
      return;
    }
    if (declared !== undefined && Number(declared) > MAX_FONT_BYTES) {
      res.setHeader('Connection', 'close');
      refuse(res, 413, SENTENCE.tooLarge);
      return;
    }
    const name = firstCodePoints(queryValue(rawQuery, 'nome') ?? Buffer.alloc(0), MAX_NAME_LENGTH);

    const held = gates;
    const busy = busyLeft === true || (typeof busyLeft === 'number' && busyLeft > 0);
    if (held.upload || busy) {
      if (typeof busyLeft === 'number' && busyLeft > 0) busyLeft -= 1;
      unread();
      refuse(res, 409, SENTENCE.uploadBusy);
      return;
    }
    held.upload = true;
    try {
      const body = await readBody(req, res);
      if (body === null) return;
      if (body === TOO_LARGE) {
        res.setHeader('Connection', 'close');
        await routeAnswer('upload', res, 413, { error: SENTENCE.tooLarge });
        return;
      }
      const found = inspectFont(body);
      if (!found) {
        await routeAnswer('upload', res, 422, { error: SENTENCE.notAFont });
        return;
      }
      if (options.activationFails) {
        await routeAnswer('upload', res, 409, { error: SENTENCE.activationFailed });
        return;
      }
      const id = sha256(body);
      // The same bytes again: the record stored the first time, whatever
      // name came with them now.
      if (!fonts.has(id)) {
        const family = found.family || trimWhiteSpace(name) || DEFAULT_FAMILY;
        fonts.set(id, { id, family, ext: found.ext, menu: found.menu });
      }
      const stored = fonts.get(id);
      const { visibleToApplications } = options;
      const visible = typeof visibleToApplications === 'function'
        ? await visibleToApplications(Object.freeze(record(stored)))
        : visibleToApplications;
      await routeAnswer('upload', res, 200, { ...view(stored), visibleToApplications: visible });
    } finally {
      held.upload = false;
    }
  }

  async function removal(res, id) {
    // Also keeps the path from naming anything but a font.
    if (!FONT_ID.test(id)) {
      refuse(res, 400, SENTENCE.invalidId);
      return;
    }
    if (fonts.has(id) && options.removalFails) {
      await routeAnswer('removal', res, 409, { error: SENTENCE.removalFailed });
      return;
    }
    fonts.delete(id);
    await routeAnswer('removal', res, 200, { removed: true });
  }

  // ---------------------------------------------------------------- the handle

  const api = {
    get url() { return `http://127.0.0.1:${port}`; },
    get port() { return port; },
    // The fonts it holds, as the list answer gives them.
    get fonts() { return Object.freeze(listed().map(Object.freeze)); },
    // Every request received: {method, url, headers, status}, status
    // undefined while unanswered or when no answer went out.
    get requests() { return requests; },
    // Changes the script for the requests that follow.
    set(changes) {
      options = { ...options, ...checkScript(changes) };
      if (Object.hasOwn(changes, 'uploadBusy')) busyLeft = options.uploadBusy;
    },
    // A token for `origin`, as if its page had paired and the user said
    // Yes: for a test that starts with a paired browser.
    pair(origin = options.origins[0]) {
      return newToken(origin);
    },
    // Forgets every paired browser (the connector reinstalled, its data
    // deleted): every token gets 401.
    forget() {
      keys = [];
    },
    // Goes away (connections refused, every open connection cut, a
    // pairing or upload in progress lost) and comes back on the same port
    // after `downFor` ms, with its paired browsers and its fonts.
    restart({ downFor = 1000 } = {}) {
      if (!isDelay(downFor)) throw new TypeError(`downFor cannot be ${String(downFor)}`);
      restarting = restarting.then(async () => {
        if (closed) return;
        await stopListening();
        gates = newGates();
        await sleep(downFor);
        if (!closed) await listen();
      });
      return restarting;
    },
    async close() {
      closed = true;
      await restarting.catch(() => {});
      if (server.listening) await stopListening();
    },
  };
  await listen();
  return api;
}
