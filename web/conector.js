// Client of the Velunara font connector, for the pages of the Letravento web
// application. A plain ES module: no dependencies, no build step.
//
//   import { connect, list, activate, deactivate } from './conector.js';
//
// Every failure is a ConnectorError subclass with a `code`, a `message` in
// Brazilian Portuguese for the page's user and, when the connector answered
// with one, the connector's own sentence in `connectorMessage`. The guide for
// the web application's developers is docs/web.md.

export const CONNECTOR_URL = 'http://127.0.0.1:47736';
export const ALLOWED_ORIGINS = Object.freeze(['https://velunara.com.br', 'https://www.velunara.com.br']);
// The connector refuses bodies above this size (128 MiB, this value included).
export const MAX_FONT_BYTES = 134217728;
// The connector keeps this many characters of the name and drops the rest.
export const MAX_NAME_LENGTH = 150;
export const TOKEN_KEY = 'velunara.conector.token';
export const INTERFACE_VERSION = '1.0.1';

// The connector's own sentence for an upload refused because another one is
// running. It shares status 409 with a failed activation, so the sentence is
// the only thing that tells the two apart.
const UPLOAD_BUSY_SENTENCE = 'Outra fonte está sendo ativada. Tente novamente em instantes.';
const FONT_ID = /^[0-9a-f]{64}$/;
// A refused connection fails at once. A pairing request that ends without an
// answer after this long was taken by the connector, which then gave up on
// it (it stops waiting for the user after two minutes): ask again.
const PAIRING_DROPPED_AFTER_MS = 30000;

// ---------------------------------------------------------------- errors

export class ConnectorError extends Error {
  constructor(code, message, { status = 0, connectorMessage = '', cause } = {}) {
    super(connectorMessage || message, cause ? { cause } : undefined);
    this.name = new.target.name;
    this.code = code;
    this.status = status;
    // The sentence the connector sent, word for word, or '' when it sent none.
    this.connectorMessage = connectorMessage;
  }
}

// The connection was refused: the connector is not installed or not running.
export class NotRunningError extends ConnectorError {
  constructor(cause) {
    super('not-running', 'O conector de fontes não está em execução neste computador.', { cause });
  }
}

// The browser keeps the page from reaching the computer's own address:
// `state` is 'denied' (the user or a policy refused) or 'prompt' (not given
// yet; the browser asks at the next request).
export class LocalNetworkPermissionError extends ConnectorError {
  constructor(state, cause) {
    super(state === 'denied' ? 'permission-denied' : 'permission-needed',
      state === 'denied'
        ? 'O navegador bloqueou o acesso deste site aos aplicativos do seu computador.'
        : 'O navegador ainda não permitiu que este site acesse os aplicativos do seu computador.',
      { cause });
    this.state = state;
  }
}

// The page is not served from one of the origins the connector admits; it
// would answer nothing that the page could read.
export class OriginNotAllowedError extends ConnectorError {
  constructor(origin) {
    super('origin-not-allowed', `O conector de fontes só atende às páginas do Letravento (não a ${origin}).`);
    this.origin = origin;
  }
}

export class PairingRefusedError extends ConnectorError {
  constructor(sentence) {
    super('pairing-refused', 'A conexão foi recusada no Windows.', { status: 403, connectorMessage: sentence });
  }
}

export class PairingOpenError extends ConnectorError {
  constructor(sentence) {
    super('pairing-open', 'Já existe um pedido de conexão aberto no Windows.', { status: 409, connectorMessage: sentence });
  }
}

// The user answered after the connector had given up waiting: ask again.
// `status` is 410 when the connector said so (with its sentence), 0 when the
// request ended without an answer (a connector that was stopped meanwhile).
export class PairingTimedOutError extends ConnectorError {
  constructor(status, sentence = '', cause = undefined) {
    super('pairing-timed-out', 'O pedido de conexão expirou. Clique em Conectar ao Windows de novo.',
      { status, connectorMessage: sentence, cause });
  }
}

// No token, or the connector no longer knows it (401). `pairAgain()` starts a
// new pairing, for a button such as "Conectar de novo".
export class NotPairedError extends ConnectorError {
  constructor(sentence, pairAgain) {
    super('not-paired', 'Conecte este navegador ao Windows.', { status: sentence ? 401 : 0, connectorMessage: sentence });
    this.pairAgain = pairAgain;
  }
}

export class UploadBusyError extends ConnectorError {
  constructor(sentence) {
    super('upload-busy', UPLOAD_BUSY_SENTENCE, { status: 409, connectorMessage: sentence });
  }
}

export class ActivationFailedError extends ConnectorError {
  constructor(sentence) {
    super('activation-failed', 'A ativação falhou.', { status: 409, connectorMessage: sentence });
  }
}

export class NotAFontError extends ConnectorError {
  constructor(sentence) {
    super('not-a-font', 'Escolha uma fonte TTF ou OTF individual válida.', { status: 422, connectorMessage: sentence });
  }
}

export class UnsupportedTypeError extends ConnectorError {
  constructor(sentence) {
    super('unsupported-type', 'Escolha uma fonte TTF ou OTF.', { status: 415, connectorMessage: sentence });
  }
}

// Over 128 MiB. `status` is 0 when the module refused the file before
// sending it, 413 when the connector did.
export class TooLargeError extends ConnectorError {
  constructor(sentence) {
    super('too-large', 'A fonte excede 128 MB.', { status: sentence ? 413 : 0, connectorMessage: sentence });
  }
}

export class RemovalFailedError extends ConnectorError {
  constructor(sentence) {
    super('removal-failed', 'O Windows não conseguiu desativar a fonte.', { status: 409, connectorMessage: sentence });
  }
}

export class InvalidIdError extends ConnectorError {
  constructor(sentence) {
    super('invalid-id', 'Identificador inválido.', { status: sentence ? 400 : 0, connectorMessage: sentence });
  }
}

export class AbortedError extends ConnectorError {
  constructor() {
    super('aborted', 'O envio foi cancelado.');
  }
}

// Any other answer (a connector newer or older than this module, or a fault).
export class UnexpectedAnswerError extends ConnectorError {
  constructor(status, sentence) {
    super('unexpected', `O conector respondeu de forma inesperada (${status}).`, { status, connectorMessage: sentence });
  }
}

// ---------------------------------------------------------------- permission

// The state of the browser's local network access permission for reaching
// the loopback address: 'granted', 'prompt', 'denied', or 'unsupported' when
// the browser has no such permission (or no Permissions API). Chrome names it
// 'loopback-network'; its first releases with the check named it
// 'local-network-access'.
export async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions?.query) return 'unsupported';
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // Unknown name in this browser: try the next one.
    }
  }
  return 'unsupported';
}

// ---------------------------------------------------------------- client

export class Connector {
  // options: storage (default localStorage), origin (default the page's),
  // permission (default localNetworkPermission) and now (default Date.now),
  // both for tests, url.
  constructor({ storage, origin, permission, now, url } = {}) {
    this.storage = storage ?? globalThis.localStorage;
    this.origin = origin ?? globalThis.location?.origin ?? '';
    this.permission = permission ?? localNetworkPermission;
    this.now = now ?? (() => Date.now());
    this.url = url ?? CONNECTOR_URL;
  }

  get token() {
    try {
      return this.storage?.getItem(TOKEN_KEY) || '';
    } catch {
      return '';
    }
  }

  set token(value) {
    try {
      if (value) this.storage?.setItem(TOKEN_KEY, value);
      else this.storage?.removeItem(TOKEN_KEY);
    } catch {
      // Storage disabled: the token lives as long as nothing asks for it.
    }
  }

  // Whether a token is kept. It says nothing about the connector knowing it:
  // only a request tells (NotPairedError).
  get paired() {
    return FONT_ID.test(this.token);
  }

  forget() {
    this.token = '';
  }

  // Asks the connector to pair this browser. The user answers a box in
  // Windows; the promise settles when they do. Resolves to {version}.
  async connect({ signal } = {}) {
    const started = this.now();
    let answer;
    try {
      answer = await this.#send('POST', '/v1/conectar', { signal });
    } catch (error) {
      if (error instanceof NotRunningError && this.now() - started >= PAIRING_DROPPED_AFTER_MS) {
        throw new PairingTimedOutError(0, '', error);
      }
      throw error;
    }
    const body = answer.json;
    if (answer.status === 200 && typeof body?.token === 'string' && FONT_ID.test(body.token)) {
      this.token = body.token;
      return { version: body.version };
    }
    const sentence = errorSentence(body);
    switch (answer.status) {
      case 403: throw new PairingRefusedError(sentence);
      case 410: throw new PairingTimedOutError(410, sentence);
      case 409: throw new PairingOpenError(sentence);
      default: throw new UnexpectedAnswerError(answer.status, sentence);
    }
  }

  // The fonts the connector holds, sorted by family: [{id, family, ext,
  // menu?, active}].
  async list({ signal } = {}) {
    const answer = await this.#authorized('GET', '/v1/fontes', { signal });
    if (answer.status === 200 && Array.isArray(answer.json?.fonts)) return answer.json.fonts;
    throw this.#failure(answer);
  }

  // Uploads and activates one font file (a File or Blob). options: name (the
  // family to use when the file names none; default: the file's name without
  // its extension), onProgress({loaded, total}), signal. Resolves to the
  // stored record with `visibleToApplications` when the connector checked.
  async activate(file, { name, onProgress, signal } = {}) {
    if (typeof file?.size === 'number' && file.size > MAX_FONT_BYTES) throw new TooLargeError();
    const nome = cutName(name ?? baseName(file?.name ?? ''));
    const path = '/v1/fontes?nome=' + encodeURIComponent(nome);
    const answer = await this.#authorized('POST', path, { body: file, onProgress, signal });
    if (answer.status === 200 && typeof answer.json?.id === 'string') return answer.json;
    const sentence = errorSentence(answer.json);
    switch (answer.status) {
      case 409:
        throw sentence === UPLOAD_BUSY_SENTENCE ? new UploadBusyError(sentence) : new ActivationFailedError(sentence);
      case 413: throw new TooLargeError(sentence);
      case 415: throw new UnsupportedTypeError(sentence);
      case 422: throw new NotAFontError(sentence);
      default: throw this.#failure(answer);
    }
  }

  // Removes a font. Resolves also when the connector did not hold it.
  async deactivate(id, { signal } = {}) {
    if (typeof id !== 'string' || !FONT_ID.test(id)) throw new InvalidIdError();
    const answer = await this.#authorized('DELETE', '/v1/fontes/' + id, { signal });
    if (answer.status === 200) return;
    const sentence = errorSentence(answer.json);
    switch (answer.status) {
      case 400: throw new InvalidIdError(sentence);
      case 409: throw new RemovalFailedError(sentence);
      default: throw this.#failure(answer);
    }
  }

  async #authorized(method, path, options) {
    if (!this.paired) throw new NotPairedError('', () => this.connect());
    const answer = await this.#send(method, path, { ...options, token: this.token });
    if (answer.status === 401) {
      this.forget();
      throw new NotPairedError(errorSentence(answer.json), () => this.connect());
    }
    return answer;
  }

  #failure(answer) {
    return new UnexpectedAnswerError(answer.status, errorSentence(answer.json));
  }

  // One request as the connector's gate wants it: from an admitted origin,
  // with the marker header, the bearer token when there is one and, for a
  // body, the only content type it takes. Answers with a status always come
  // back (the gate's answers carry the CORS header, so they can be read);
  // a request that got no answer at all becomes NotRunningError or
  // LocalNetworkPermissionError.
  async #send(method, path, { body, token, onProgress, signal } = {}) {
    if (!ALLOWED_ORIGINS.includes(this.origin)) throw new OriginNotAllowedError(this.origin);
    if (signal?.aborted) throw new AbortedError();
    // A permission already refused makes every request fail unseen; do not
    // send one, and say why.
    if (await this.permission() === 'denied') throw new LocalNetworkPermissionError('denied');
    const headers = { 'X-Letravento': '1' };
    if (token) headers.Authorization = 'Bearer ' + token;
    if (body !== undefined) headers['Content-Type'] = 'application/octet-stream';
    let answer;
    try {
      answer = body !== undefined
        ? await xhrRequest(this.url + path, method, headers, body, onProgress, signal)
        : await fetchRequest(this.url + path, method, headers, signal);
    } catch (error) {
      if (error instanceof ConnectorError) throw error;
      // No answer at all. A failure of the browser's permission looks exactly
      // like a refused connection to the page; the permission's state after
      // the attempt tells them apart.
      const state = await this.permission();
      if (state === 'denied' || state === 'prompt') throw new LocalNetworkPermissionError(state, error);
      throw new NotRunningError(error);
    }
    return answer;
  }
}

// ---------------------------------------------------------------- transport

async function fetchRequest(url, method, headers, signal) {
  let response;
  try {
    response = await fetch(url, { method, headers, signal, cache: 'no-store', credentials: 'omit', mode: 'cors' });
  } catch (error) {
    if (signal?.aborted) throw new AbortedError();
    throw error;
  }
  const text = await response.text().catch(() => '');
  return { status: response.status, json: parseJSON(text) };
}

// XMLHttpRequest for uploads: fetch reports no upload progress.
function xhrRequest(url, method, headers, body, onProgress, signal) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
    if (onProgress) {
      xhr.upload.onprogress = (event) => {
        onProgress({ loaded: event.loaded, total: event.lengthComputable ? event.total : (body?.size ?? 0) });
      };
    }
    const onAbort = () => xhr.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    const done = () => signal?.removeEventListener('abort', onAbort);
    xhr.onload = () => {
      done();
      resolve({ status: xhr.status, json: parseJSON(xhr.responseText) });
    };
    xhr.onerror = () => {
      done();
      reject(new TypeError('XMLHttpRequest failed'));
    };
    xhr.onabort = () => {
      done();
      reject(new AbortedError());
    };
    xhr.send(body);
  });
}

function parseJSON(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function errorSentence(body) {
  return typeof body?.error === 'string' ? body.error : '';
}

function baseName(fileName) {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

// The connector keeps the first 150 code points; cutting here keeps the
// query short and never splits a surrogate pair.
function cutName(name) {
  return Array.from(String(name)).slice(0, MAX_NAME_LENGTH).join('');
}

// ---------------------------------------------------------------- default client

let defaultConnector;

export function connector() {
  defaultConnector ??= new Connector();
  return defaultConnector;
}

export const connect = (options) => connector().connect(options);
export const list = (options) => connector().list(options);
export const activate = (file, options) => connector().activate(file, options);
export const deactivate = (id, options) => connector().deactivate(id, options);
