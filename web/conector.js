// Client of the Velunara font connector, for the pages of the Letravento web
// application. A plain ES module: no dependencies, no build step.
//
//   import { connect, list, activate, deactivate } from './conector.js';
//
// Every failure is a ConnectorError subclass with a `code`, a `message` in
// Brazilian Portuguese for the page's user and, when the connector answered
// with one, the connector's own sentence in `connectorMessage`. A cancelled
// call rejects with its signal's reason, as the platform's own calls do. The
// guide for the web application's developers is docs/web.md.

export const CONNECTOR_URL = 'http://127.0.0.1:47736';
export const ALLOWED_ORIGINS = Object.freeze(['https://velunara.com.br', 'https://www.velunara.com.br']);
// The connector refuses bodies above this size (128 MiB, this value included).
export const MAX_FONT_BYTES = 134217728;
// The connector keeps this many characters of the name and drops the rest.
export const MAX_NAME_LENGTH = 150;
export const TOKEN_KEY = 'velunara.conector.token';
// The interface this module was written against, and the oldest one it works
// with: a connector that reports an older version must be updated.
export const INTERFACE_VERSION = '1.0.1';
export const MIN_INTERFACE_VERSION = '1.0.1';
// The tabs of one browser tell each other about pairings and font changes on
// this channel, and take this lock around an upload.
export const CHANNEL_NAME = 'velunara.conector';
export const UPLOAD_LOCK = 'velunara.conector.upload';
// Without BroadcastChannel, font changes travel through this storage key.
const FONTS_KEY = 'velunara.conector.fontes';

// The connector's own sentence for an upload refused because another one is
// running. It shares status 409 with a failed activation, so the sentence is
// the only thing that tells the two apart.
const UPLOAD_BUSY_SENTENCE = 'Outra fonte está sendo ativada. Tente novamente em instantes.';
const FONT_ID = /^[0-9a-f]{64}$/;
// A refused connection fails at once. A pairing request that ends without an
// answer after this long was taken by the connector, which then gave up on
// it (it stops waiting for the user after two minutes): ask again.
const PAIRING_DROPPED_AFTER_MS = 30000;
// A request still pending this long while the permission reads 'prompt' is
// held by the browser's own question to the user. A refused connection
// fails sooner: at once on Linux, after about two seconds on Windows, whose
// TCP sends its SYN again after a reset. Shorter, the first visit of every
// Windows user would read as a question left unanswered.
const PROMPT_SHOWN_AFTER_MS = 3000;
// How often the permission is read while the browser's question is open, to
// learn when the user answered it.
const PROMPT_POLL_MS = 500;
const BUSY_RETRY = Object.freeze({ attempts: 4, delay: 1000, maxDelay: 8000 });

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
// `state` is 'denied' (the user or a policy refused) or 'prompt' (the browser
// asked and the user did not allow it).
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

// The connector reports an interface older than this module needs.
export class OutdatedConnectorError extends ConnectorError {
  constructor(version, minVersion) {
    super('outdated',
      `O conector de fontes deste computador está desatualizado (versão ${version}). Instale a versão mais recente do conector e tente de novo.`,
      { status: 200 });
    this.version = version;
    this.minVersion = minVersion;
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

// The connector answered (`status`), but its answer broke off before its end.
// What was asked may have been done: after an upload, list the fonts.
export class AnswerLostError extends ConnectorError {
  constructor(status, cause) {
    super('answer-lost', 'A resposta do conector de fontes foi interrompida. Confira a lista de fontes e tente de novo.',
      { status, cause });
  }
}

// Any other answer (a connector newer than this module, or a fault).
export class UnexpectedAnswerError extends ConnectorError {
  constructor(status, sentence) {
    super('unexpected', `O conector respondeu de forma inesperada (${status}).`, { status, connectorMessage: sentence });
  }
}

// ---------------------------------------------------------------- permission

// The state of the browser's local network access permission for reaching
// the loopback address: 'granted', 'prompt', 'denied', or 'unsupported' when
// the browser has no such permission (or no Permissions API). Chrome and
// Firefox name it 'loopback-network'; Chrome's first releases with the check
// named it 'local-network-access'.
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

export class Connector extends EventTarget {
  #storage;
  // The token as this tab last knew it: the one copy when storage is blocked,
  // and how a tab told that a token was dropped knows whether it held it.
  #memory = '';
  #channel;
  #storageEvents;
  #onStorage;
  #promptTurns = Promise.resolve();
  #promptOpen = false;

  // options (all optional; the defaults are the browser's own):
  //   storage      where the token is kept (localStorage)
  //   origin       the page's origin (location.origin)
  //   permission   async () => the permission's state (localNetworkPermission)
  //   now          () => milliseconds (Date.now)
  //   url          the connector's address (CONNECTOR_URL)
  //   minVersion   the oldest interface accepted (MIN_INTERFACE_VERSION)
  //   channel      a BroadcastChannel to the other tabs, null for none
  //   locks        a LockManager (navigator.locks), null for none
  //   storageEvents where `storage` events arrive when there is no channel
  //                (the window)
  //   promptAfter  ms a request waits, permission 'prompt', before the
  //                browser's question is taken as open (3000)
  constructor({
    storage, origin, permission, now, url, minVersion, channel, locks, storageEvents, promptAfter,
  } = {}) {
    super();
    this.#storage = storage !== undefined ? storage : defaultStorage();
    this.origin = origin ?? globalThis.location?.origin ?? '';
    this.permission = permission ?? localNetworkPermission;
    this.now = now ?? (() => Date.now());
    this.url = url ?? CONNECTOR_URL;
    this.minVersion = minVersion ?? MIN_INTERFACE_VERSION;
    this.locks = locks !== undefined ? locks : (globalThis.navigator?.locks ?? null);
    this.promptAfter = promptAfter ?? PROMPT_SHOWN_AFTER_MS;
    this.#memory = this.#readStorage() ?? '';
    this.#channel = channel !== undefined ? channel : defaultChannel();
    if (this.#channel) {
      // Node's channel would keep a process alive; browsers have no unref.
      this.#channel.unref?.();
      this.#channel.addEventListener('message', (event) => this.#heard(event.data));
    } else {
      this.#storageEvents = storageEvents !== undefined ? storageEvents
        : (typeof globalThis.addEventListener === 'function' ? globalThis : null);
      this.#onStorage = (event) => this.#storageChanged(event);
      this.#storageEvents?.addEventListener('storage', this.#onStorage);
    }
  }

  get token() {
    return this.#readStorage() || this.#memory;
  }

  set token(value) {
    this.#memory = value;
    try {
      if (value) this.#storage?.setItem(TOKEN_KEY, value);
      else this.#storage?.removeItem(TOKEN_KEY);
    } catch {
      // Storage blocked (cookies off): the token lives in memory for the
      // page's life.
    }
  }

  // Whether a token is kept. It says nothing about the connector knowing it:
  // a request tells (status(), or NotPairedError).
  get paired() {
    return FONT_ID.test(this.token);
  }

  // True while the browser's own question about reaching this computer's
  // applications is taken to be open (see the `permissionprompt` event).
  get permissionPromptOpen() {
    return this.#promptOpen;
  }

  // Drops the token; an `unpaired` event follows when there was one.
  forget() {
    this.#dropToken(this.token);
  }

  // Stops listening to the other tabs.
  close() {
    this.#channel?.close();
    this.#channel = null;
    this.#storageEvents?.removeEventListener('storage', this.#onStorage);
    this.#storageEvents = null;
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
      // The user said Yes: the pairing stands even when the connector is too
      // old for the rest, so that updating it is the only step left.
      this.token = body.token;
      this.#announce({ type: 'paired', token: body.token });
      this.#emit('paired', { remote: false });
      this.#checkVersion(body.version);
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

  // Whether the connector runs and knows this browser's token, without any
  // box in Windows: the list route answers 401 to a request without a token
  // it knows. Resolves to {running, paired, version?}; when not running,
  // `paired` tells whether a token is kept.
  async status({ signal } = {}) {
    const token = this.paired ? this.token : '';
    let answer;
    try {
      answer = await this.#send('GET', '/v1/fontes', { token, signal });
    } catch (error) {
      if (error instanceof NotRunningError) return { running: false, paired: Boolean(token) };
      throw error;
    }
    if (answer.status === 200 && Array.isArray(answer.json?.fonts)) {
      this.#checkVersion(answer.json.version);
      return { running: true, paired: true, version: answer.json.version };
    }
    if (answer.status === 401) {
      if (token) this.#dropToken(token);
      return { running: true, paired: false };
    }
    throw this.#failure(answer);
  }

  // Resolves to status() once the connector answers, asking every `interval`
  // ms at first, less often later (up to `maxInterval`). It never pairs.
  async waitUntilRunning({ signal, interval = 1000, maxInterval = 5000 } = {}) {
    let delay = interval;
    for (;;) {
      const status = await this.status({ signal });
      if (status.running) return status;
      await sleep(delay, signal);
      delay = Math.min(delay * 1.5, Math.max(interval, maxInterval));
    }
  }

  // The fonts the connector holds, sorted by family: [{id, family, ext,
  // menu?, active}].
  async list({ signal } = {}) {
    const answer = await this.#authorized('GET', '/v1/fontes', { signal });
    if (answer.status === 200 && Array.isArray(answer.json?.fonts)) {
      this.#checkVersion(answer.json.version);
      return answer.json.fonts;
    }
    throw this.#failure(answer);
  }

  // Uploads and activates one font file (a File or Blob). options: name (the
  // family to use when the file names none; default: the file's name without
  // its extension), onProgress({loaded, total}), signal, busyRetry. Resolves
  // to the stored record with `visibleToApplications` when the connector
  // checked.
  //
  // The tabs of this browser upload one at a time (a Web Lock). The connector
  // takes one upload at a time from anywhere; when another browser's upload
  // holds it, the upload is sent again after 1, 2, 4, 8 s: busyRetry
  // {attempts, delay, maxDelay} changes that, false sends once.
  async activate(file, { name, onProgress, signal, busyRetry } = {}) {
    if (typeof file?.size === 'number' && file.size > MAX_FONT_BYTES) throw new TooLargeError();
    const nome = cutName(name ?? baseName(file?.name ?? ''));
    const path = '/v1/fontes?nome=' + encodeURIComponent(nome);
    const retry = busyRetry === false ? { ...BUSY_RETRY, attempts: 0 } : { ...BUSY_RETRY, ...busyRetry };
    let delay = retry.delay;
    for (let attempt = 0; ; attempt += 1) {
      try {
        const record = await this.#uploadLocked(() => this.#upload(path, file, onProgress, signal), signal);
        this.#fontsChanged('activated', record.id);
        return record;
      } catch (error) {
        if (!(error instanceof UploadBusyError) || attempt >= retry.attempts) throw error;
      }
      await sleep(delay, signal);
      delay = Math.min(delay * 2, retry.maxDelay);
    }
  }

  // Removes a font. Resolves also when the connector did not hold it.
  async deactivate(id, { signal } = {}) {
    if (typeof id !== 'string' || !FONT_ID.test(id)) throw new InvalidIdError();
    const answer = await this.#authorized('DELETE', '/v1/fontes/' + id, { signal });
    if (answer.status === 200) {
      this.#fontsChanged('deactivated', id);
      return;
    }
    const sentence = errorSentence(answer.json);
    switch (answer.status) {
      case 400: throw new InvalidIdError(sentence);
      case 409: throw new RemovalFailedError(sentence);
      default: throw this.#failure(answer);
    }
  }

  async #upload(path, file, onProgress, signal) {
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

  // Runs `upload` holding the browser-wide upload lock, where there is one.
  // A wait for the lock ends with the signal's reason when it is aborted.
  #uploadLocked(upload, signal) {
    if (typeof this.locks?.request !== 'function') return upload();
    return this.locks.request(UPLOAD_LOCK, signal ? { signal } : {}, upload);
  }

  async #authorized(method, path, options) {
    const token = this.token;
    if (!FONT_ID.test(token)) throw new NotPairedError('', () => this.connect());
    const answer = await this.#send(method, path, { ...options, token });
    if (answer.status === 401) {
      this.#dropToken(token);
      throw new NotPairedError(errorSentence(answer.json), () => this.connect());
    }
    return answer;
  }

  #failure(answer) {
    return new UnexpectedAnswerError(answer.status, errorSentence(answer.json));
  }

  #checkVersion(version) {
    if (typeof version === 'string' && compareVersions(version, this.minVersion) < 0) {
      throw new OutdatedConnectorError(version, this.minVersion);
    }
  }

  // One request as the connector's gate wants it: from an admitted origin,
  // with the marker header, the bearer token when there is one and, for a
  // body, the only content type it takes. Answers with a status always come
  // back (the gate's answers carry the CORS header, so they can be read);
  // a request that got no answer at all becomes NotRunningError or
  // LocalNetworkPermissionError.
  async #send(method, path, { body, token, onProgress, signal } = {}) {
    if (!ALLOWED_ORIGINS.includes(this.origin)) throw new OriginNotAllowedError(this.origin);
    signal?.throwIfAborted();
    // A permission already refused makes every request fail unseen; do not
    // send one, and say why.
    let state = await untilAborted(this.permission(), signal);
    if (state === 'denied') throw new LocalNetworkPermissionError('denied');
    // While the browser may ask its question, one request at a time: a
    // second request while the question is open makes the browser fail the
    // first.
    let release = () => {};
    if (state === 'prompt') {
      release = await this.#promptTurn(signal);
      try {
        state = await untilAborted(this.permission(), signal);
      } catch (error) {
        release();
        throw error;
      }
      if (state === 'denied') {
        release();
        throw new LocalNetworkPermissionError('denied');
      }
      if (state !== 'prompt') release();
    }
    const headers = { 'X-Letravento': '1' };
    if (token) headers.Authorization = 'Bearer ' + token;
    if (body !== undefined) headers['Content-Type'] = 'application/octet-stream';
    const watch = state === 'prompt' ? this.#watchPrompt(release) : null;
    try {
      signal?.throwIfAborted();
      return body !== undefined
        ? await xhrRequest(this.url + path, method, headers, body, onProgress, signal)
        : await fetchRequest(this.url + path, method, headers, signal);
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      if (error instanceof ConnectorError) throw error;
      // No answer at all. A refusal by the browser's permission looks
      // exactly like a refused connection to the page. The browsers connect
      // before they check the permission, so with the connector not running
      // the request fails at once and the state stays 'prompt': that is not
      // running. After a question that was seen open, a state still 'prompt'
      // means the user closed it without allowing.
      const asked = watch?.shown ?? false;
      watch?.stop();
      const after = await untilAborted(this.permission(), signal);
      if (after === 'denied') throw new LocalNetworkPermissionError('denied', error);
      if (after === 'prompt' && asked) throw new LocalNetworkPermissionError('prompt', error);
      throw new NotRunningError(error);
    } finally {
      watch?.stop();
      release();
    }
  }

  // Waits for the requests sent while the permission read 'prompt' before
  // this one; resolves to the function that lets the next one go.
  async #promptTurn(signal) {
    const previous = this.#promptTurns;
    let open;
    const mine = new Promise((resolve) => { open = resolve; });
    this.#promptTurns = previous.then(() => mine);
    let done = false;
    const release = () => {
      if (!done) { done = true; open(); }
    };
    try {
      await untilAborted(previous, signal);
    } catch (error) {
      release();
      throw error;
    }
    return release;
  }

  // Watches a request sent while the permission read 'prompt': still pending
  // after `promptAfter` ms with the state unchanged, the browser is asking
  // the user. When the state changes (the user answered), the next request
  // may go.
  #watchPrompt(release) {
    const watch = { shown: false, stopped: false };
    let timer;
    const check = async () => {
      let state;
      try {
        state = await this.permission();
      } catch {
        state = 'prompt';
      }
      if (watch.stopped) return;
      if (state === 'prompt') {
        if (!watch.shown) {
          watch.shown = true;
          this.#setPromptOpen(true);
        }
        timer = setTimeout(check, PROMPT_POLL_MS);
      } else {
        this.#setPromptOpen(false);
        release();
      }
    };
    timer = setTimeout(check, this.promptAfter);
    watch.stop = () => {
      if (watch.stopped) return;
      watch.stopped = true;
      clearTimeout(timer);
      if (watch.shown) this.#setPromptOpen(false);
    };
    return watch;
  }

  #setPromptOpen(open) {
    if (this.#promptOpen === open) return;
    this.#promptOpen = open;
    this.#emit('permissionprompt', { open });
  }

  // ------------------------------------------------------------ other tabs

  #dropToken(token) {
    if (!token) return;
    const stored = this.#readStorage() === token;
    const held = stored || this.#memory === token;
    if (stored) this.token = '';
    if (this.#memory === token) this.#memory = '';
    this.#announce({ type: 'unpaired', token });
    if (held) this.#emit('unpaired', { remote: false });
  }

  #fontsChanged(change, id) {
    this.#announce({ type: 'fontschange', change, id });
    this.#emit('fontschange', { remote: false, change, id });
  }

  #announce(message) {
    if (this.#channel) {
      try {
        this.#channel.postMessage(message);
      } catch {
        // A closed channel: the other tabs learn at their next request.
      }
    } else if (message.type === 'fontschange') {
      // Token changes reach the other tabs as storage events by themselves.
      try {
        this.#storage?.setItem(FONTS_KEY, JSON.stringify({ ...message, at: this.now(), nonce: Math.random() }));
      } catch {
        // Storage blocked as well: nothing reaches the other tabs.
      }
    }
  }

  #heard(message) {
    switch (message?.type) {
      case 'paired':
        if (typeof message.token !== 'string' || !FONT_ID.test(message.token)) return;
        // The other tab wrote the shared storage already; this copy is for a
        // tab whose storage is blocked.
        this.#memory = message.token;
        this.#emit('paired', { remote: true });
        return;
      case 'unpaired':
        if (message.token && this.#memory === message.token) {
          this.#memory = '';
          if (this.#readStorage() === message.token) this.token = '';
          this.#emit('unpaired', { remote: true });
        }
        return;
      case 'fontschange':
        if (message.change !== 'activated' && message.change !== 'deactivated') return;
        this.#emit('fontschange', { remote: true, change: message.change, id: String(message.id ?? '') });
        return;
      default:
    }
  }

  #storageChanged(event) {
    if (event.storageArea && event.storageArea !== this.#storage) return;
    if (event.key === TOKEN_KEY) {
      if (FONT_ID.test(event.newValue ?? '')) {
        this.#memory = event.newValue;
        this.#emit('paired', { remote: true });
      } else if (this.#memory && this.#memory === event.oldValue) {
        this.#memory = '';
        this.#emit('unpaired', { remote: true });
      }
    } else if (event.key === FONTS_KEY && event.newValue) {
      this.#heard({ type: 'fontschange', ...parseJSON(event.newValue) });
    }
  }

  #readStorage() {
    try {
      return this.#storage?.getItem(TOKEN_KEY) ?? '';
    } catch {
      return undefined;
    }
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

// ---------------------------------------------------------------- transport

async function fetchRequest(url, method, headers, signal) {
  let response;
  try {
    response = await fetch(url, { method, headers, signal, cache: 'no-store', credentials: 'omit', mode: 'cors' });
  } catch (error) {
    if (signal?.aborted) throw signal.reason;
    throw error;
  }
  let text;
  try {
    text = await response.text();
  } catch (error) {
    if (signal?.aborted) throw signal.reason;
    throw new AnswerLostError(response.status, error);
  }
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
      // Headers read (readyState 2 or more): the connector answered and its
      // answer broke off; otherwise no answer came at all.
      const error = new TypeError('XMLHttpRequest failed');
      reject(xhr.readyState >= 2 && xhr.status ? new AnswerLostError(xhr.status, error) : error);
    };
    xhr.onabort = () => {
      done();
      reject(signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError'));
    };
    xhr.send(body);
  });
}

// Resolves as `promise` does, or rejects with the signal's reason as soon as
// it is aborted.
function untilAborted(promise, signal) {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

function sleep(ms, signal) {
  return untilAborted(new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => clearTimeout(timer), { once: true });
  }), signal);
}

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    // Reading localStorage throws where cookies are blocked.
    return null;
  }
}

function defaultChannel() {
  try {
    return typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL_NAME) : null;
  } catch {
    return null;
  }
}

// -1, 0 or 1 for dotted version numbers ("1.0.1"); text that is not one
// compares as equal, so an unknown form is never taken as older.
function compareVersions(a, b) {
  const form = /^\d+(\.\d+)*$/;
  if (!form.test(a) || !form.test(b)) return 0;
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d) return Math.sign(d);
  }
  return 0;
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
export const status = (options) => connector().status(options);
export const waitUntilRunning = (options) => connector().waitUntilRunning(options);
export const list = (options) => connector().list(options);
export const activate = (file, options) => connector().activate(file, options);
export const deactivate = (id, options) => connector().deactivate(id, options);
