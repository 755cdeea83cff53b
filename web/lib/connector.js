// The Connector: the calls a page makes, the events it listens to, and the
// store a UI framework reads (subscribe, getSnapshot, getServerSnapshot).
import {
  ALLOWED_ORIGINS, CONNECTOR_URL, FONT_ID, MAX_FONT_BYTES, MAX_NAME_LENGTH, MIN_INTERFACE_VERSION, UPLOAD_LOCK,
} from './constants.js';
import {
  ActivationFailedError, AnswerLostError, ConnectorError, InvalidIdError, LocalNetworkPermissionError, NotAFontError,
  NotPairedError, NotRunningError, OriginNotAllowedError, OtherUserError, OutdatedConnectorError, PairingOpenError,
  PairingRefusedError, PairingTimedOutError, RemovalFailedError, TooLargeError, UnexpectedAnswerError,
  UnsupportedTypeError, UploadBusyError,
} from './errors.js';
import { followPermission, isPromptOpen, localNetworkPermission, onPromptChange, promptTurn, watchPrompt } from './permission.js';
import { TabLink, defaultStorage, readToken, writeToken } from './tabs.js';
import { errorSentence, fetchRequest, jitter, sleep, untilAborted, xhrRequest } from './transport.js';

// The connector's own sentence for an upload refused because another one is
// running. It shares status 409 with a failed activation, so the sentence is
// the only thing that tells the two apart.
const UPLOAD_BUSY_SENTENCE = 'Outra fonte está sendo ativada. Tente novamente em instantes.';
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
const BUSY_RETRY = Object.freeze({ attempts: 4, delay: 1000, maxDelay: 8000 });
// The bearer token goes only to this computer's own address.
const LOOPBACK_URL = /^http:\/\/(?:127\.0\.0\.1|localhost):([0-9]{1,5})\/?$/;
// A page served by a development server on the developer's own computer,
// which the option `localOrigin` admits besides ALLOWED_ORIGINS (for the
// stand-in of @velunara/conector/testing; the connector refuses it).
const LOCAL_ORIGIN = /^https?:\/\/(?:localhost|127\.0\.0\.1|\[::1\])(?::[0-9]{1,5})?$/;

// The permission of a page that needs none.
const notApplicable = async () => 'unsupported';

// Where `using` finds the method that closes an instance (Symbol.dispose, or
// the name that TypeScript's helpers use where the runtime lacks it).
const dispose = Symbol.dispose ?? Symbol.for('Symbol.dispose');
// Opens the default instance again after a close(); not exported.
const reopen = Symbol('reopen');

// What a server renders: nothing known yet. One constant, made without
// touching any browser global.
const SERVER_SNAPSHOT = Object.freeze({
  paired: false,
  running: undefined,
  permission: undefined,
  permissionPromptOpen: false,
  fonts: undefined,
  version: undefined,
  otherUser: false,
});

export class Connector extends EventTarget {
  #storage;
  // The token as this tab last knew it: the one copy when storage is blocked,
  // and how a tab told that a token was dropped knows whether it held it.
  #memory = '';
  #origin;
  #permission;
  #now;
  #url;
  #minVersion;
  #locks;
  #promptAfter;
  #channelOption;
  #storageEventsOption;
  #localOrigin;
  #tabs = null;
  #closed = true;
  #stopPromptEvents = null;
  #stopFollowingPermission = null;
  #listeners = new Set();
  #snapshot;

  // options (all optional; the defaults are the browser's own):
  //   storage      where the token is kept (localStorage)
  //   origin       the page's origin (location.origin)
  //   permission   async () => the permission's state (localNetworkPermission)
  //   now          () => milliseconds (Date.now)
  //   url          the connector's address (CONNECTOR_URL); only
  //                http://127.0.0.1:<port> or http://localhost:<port>
  //   minVersion   the oldest interface accepted (MIN_INTERFACE_VERSION)
  //   channel      a BroadcastChannel to the other tabs, null for none
  //   locks        a LockManager (navigator.locks), null for none
  //   storageEvents where `storage` events arrive when there is no channel
  //                (the window)
  //   promptAfter  ms a request waits, permission 'prompt', before the
  //                browser's question is taken as open (3000)
  //   localOrigin  true: a page on this computer, http(s)://localhost
  //                (127.0.0.1, [::1]) on any port, may send too: to the
  //                stand-in connector, in development (false)
  constructor({
    storage, origin, permission, now, url, minVersion, channel, locks, storageEvents, promptAfter, localOrigin,
  } = {}) {
    super();
    // Checked before anything else: the token must never leave the computer.
    const address = url ?? CONNECTOR_URL;
    const port = typeof address === 'string' ? LOOPBACK_URL.exec(address)?.[1] : undefined;
    if (port === undefined || Number(port) < 1 || Number(port) > 65535) {
      throw new TypeError(`The connector's url must be http://127.0.0.1:<port> or http://localhost:<port>, not ${String(address)}`);
    }
    this.#url = address.replace(/\/$/, '');
    // Asked for in so many words: a truthy value by mistake must not open
    // the module to pages it refuses.
    if (localOrigin !== undefined && typeof localOrigin !== 'boolean') {
      throw new TypeError(`The option localOrigin is true or false, not ${String(localOrigin)}`);
    }
    this.#localOrigin = localOrigin ?? false;
    this.#storage = storage !== undefined ? storage : defaultStorage();
    this.#origin = origin ?? globalThis.location?.origin ?? '';
    // A page on this computer reaches the loopback without the browser's
    // permission: the browser never asks, though the permission may read
    // 'prompt' (Chromium), which would keep status() from sending and take
    // a slow answer for the browser's question.
    const localPage = this.#localOrigin && LOCAL_ORIGIN.test(this.#origin);
    this.#permission = permission ?? (localPage ? notApplicable : localNetworkPermission);
    this.#now = now ?? (() => Date.now());
    this.#minVersion = minVersion ?? MIN_INTERFACE_VERSION;
    this.#locks = locks !== undefined ? locks : (globalThis.navigator?.locks ?? null);
    this.#promptAfter = promptAfter ?? PROMPT_SHOWN_AFTER_MS;
    this.#channelOption = channel;
    this.#storageEventsOption = storageEvents;
    this.#memory = readToken(this.#storage) ?? '';
    this.#snapshot = Object.freeze({ ...SERVER_SNAPSHOT, paired: this.paired, permissionPromptOpen: isPromptOpen() });
    this.#open();
  }

  get origin() { return this.#origin; }
  get url() { return this.#url; }
  get minVersion() { return this.#minVersion; }
  get permission() { return this.#permission; }
  get now() { return this.#now; }
  get locks() { return this.#locks; }
  get promptAfter() { return this.#promptAfter; }
  get localOrigin() { return this.#localOrigin; }

  // The kept token, or ''.
  get token() {
    return readToken(this.#storage) || this.#memory;
  }

  // Whether a token is kept. It says nothing about the connector knowing it:
  // a request tells (status(), or NotPairedError).
  get paired() {
    return FONT_ID.test(this.token);
  }

  // True while the browser's own question about reaching this computer's
  // applications is taken to be open (see the `permissionprompt` event).
  get permissionPromptOpen() {
    return isPromptOpen();
  }

  // Drops the token; an `unpaired` event follows when there was one.
  forget() {
    this.#dropToken(this.token);
  }

  // Stops listening to the other tabs and to the permission. The store keeps
  // its subscribers; the default instance opens again at the next
  // connector().
  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#tabs?.close();
    this.#tabs = null;
    this.#stopPromptEvents?.();
    this.#stopPromptEvents = null;
    this.#stopFollowingPermission?.();
    this.#stopFollowingPermission = null;
  }

  [dispose]() {
    this.close();
  }

  [reopen]() {
    if (this.#closed) this.#open();
  }

  #open() {
    this.#closed = false;
    this.#tabs = new TabLink(
      { channel: this.#channelOption, storage: this.#storage, storageEvents: this.#storageEventsOption, now: this.#now },
      (message, remote) => this.#heard(message, remote),
      (oldValue, newValue) => this.#tokenChanged(oldValue, newValue));
    this.#stopPromptEvents = onPromptChange(() => {
      this.#emit('permissionprompt', { open: isPromptOpen() });
      this.#note({});
    });
    if (this.#listeners.size) this.#followPermission();
  }

  // ------------------------------------------------------------ the store

  // For React's useSyncExternalStore and the like: `listener` is called after
  // each change of the snapshot. Returns the function that unsubscribes.
  subscribe = (listener) => {
    if (typeof listener !== 'function') throw new TypeError('subscribe() takes a function');
    const entry = () => listener();
    this.#listeners.add(entry);
    if (this.#listeners.size === 1 && !this.#closed) this.#followPermission();
    return () => {
      if (!this.#listeners.delete(entry) || this.#listeners.size) return;
      this.#stopFollowingPermission?.();
      this.#stopFollowingPermission = null;
    };
  };

  // What the module knows now, as a frozen object that stays the same object
  // until something in it changes.
  getSnapshot = () => this.#snapshot;

  // What a server renders: nothing known yet.
  getServerSnapshot = () => SERVER_SNAPSHOT;

  #followPermission() {
    this.#stopFollowingPermission?.();
    this.#stopFollowingPermission = followPermission(this.#permission, (state) => this.#note({ permission: state }));
  }

  // Takes in what was learnt; a new snapshot, and the subscribers told, only
  // when something changed.
  #note(change) {
    const next = { ...this.#snapshot, paired: this.paired, permissionPromptOpen: isPromptOpen(), ...change };
    if (Object.keys(next).every((key) => Object.is(next[key], this.#snapshot[key]))) return;
    this.#snapshot = Object.freeze(next);
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch (error) {
        // One faulty subscriber neither stops the others nor the call.
        setTimeout(() => { throw error; });
      }
    }
  }

  #noteFonts(fonts) {
    if (!Array.isArray(fonts)) return;
    const known = this.#snapshot.fonts;
    const next = fonts.filter((f) => typeof f?.id === 'string').map(listRecord);
    if (known && known.length === next.length && known.every((f, i) => sameFont(f, next[i]))) return;
    this.#note({ fonts: Object.freeze(next) });
  }

  #noteActivated(font) {
    const known = this.#snapshot.fonts;
    if (!known || typeof font?.id !== 'string' || !FONT_ID.test(font.id) || typeof font.family !== 'string') return;
    const record = listRecord(font);
    const others = known.filter((f) => f.id !== record.id);
    // Where the connector lists it: by the family's code points (its UTF-8
    // bytes).
    let at = others.findIndex((f) => byCodePoints(f.family, record.family) > 0);
    if (at < 0) at = others.length;
    this.#noteFonts([...others.slice(0, at), record, ...others.slice(at)]);
  }

  #noteDeactivated(id) {
    const known = this.#snapshot.fonts;
    if (known?.some((f) => f.id === id)) this.#noteFonts(known.filter((f) => f.id !== id));
  }

  // ------------------------------------------------------------ the calls

  // Asks the connector to pair this browser. The user answers a box in
  // Windows; the promise settles when they do. Resolves to {version}, ''
  // when the connector named none.
  async connect({ signal } = {}) {
    const started = this.#now();
    let answer;
    try {
      answer = await this.#send('POST', '/v1/conectar', { signal });
    } catch (error) {
      if (error instanceof NotRunningError && this.#now() - started >= PAIRING_DROPPED_AFTER_MS) {
        throw new PairingTimedOutError(0, '', error);
      }
      throw error;
    }
    const body = answer.json;
    if (answer.status === 200 && typeof body?.token === 'string' && FONT_ID.test(body.token)) {
      // The user said Yes: the pairing stands even when the connector is too
      // old for the rest, so that updating it is the only step left.
      const version = typeof body.version === 'string' ? body.version : '';
      this.#memory = body.token;
      writeToken(this.#storage, body.token);
      this.#tabs?.announce({ type: 'paired', token: body.token });
      this.#note({});
      this.#emit('paired', { remote: false });
      this.#checkVersion(version);
      return { version };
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
  // it knows. Resolves to {running, paired, permission, version?, reason?,
  // message?}.
  //
  // It never makes the browser ask its own question: with the permission at
  // 'prompt' it sends nothing and answers from what it knows (`running`
  // undefined unless an earlier request told). `probe: true` sends anyway,
  // for a page that calls it after the user clicked.
  async status({ signal, probe = false } = {}) {
    const token = this.paired ? this.token : '';
    if (!probe) {
      if (!this.#originAllowed()) throw new OriginNotAllowedError(this.#origin);
      signal?.throwIfAborted();
      const state = await untilAborted(this.#permission(), signal);
      this.#note({ permission: state });
      if (state === 'prompt') return { running: this.#snapshot.running, paired: Boolean(token), permission: state };
    }
    let answer;
    try {
      answer = await this.#send('GET', '/v1/fontes', { token, signal });
    } catch (error) {
      if (error instanceof NotRunningError) {
        return { running: false, paired: Boolean(token), permission: this.#permissionKnown() };
      }
      if (error instanceof OtherUserError) {
        return { running: true, paired: false, permission: this.#permissionKnown(), reason: 'other-user', message: error.message };
      }
      throw error;
    }
    if (answer.status === 200 && Array.isArray(answer.json?.fonts)) {
      this.#noteFonts(answer.json.fonts);
      this.#checkVersion(answer.json.version);
      const status = { running: true, paired: true, permission: this.#permissionKnown() };
      return typeof answer.json.version === 'string' ? { ...status, version: answer.json.version } : status;
    }
    if (answer.status === 401) {
      if (token) this.#dropToken(token);
      return { running: true, paired: false, permission: this.#permissionKnown() };
    }
    throw this.#failure(answer);
  }

  // Resolves to status() once the connector answers, asking every `interval`
  // ms at first, less often later (up to `maxInterval`), each pause shortened
  // by up to a quarter at random. After `maxWait` ms without an answer it
  // resolves to the last status() instead. It never pairs. It sends even
  // while the permission reads 'prompt' (the page calls it after the user
  // was told to start the connector); `probe: false` keeps it from doing so.
  async waitUntilRunning({ signal, interval = 1000, maxInterval = 5000, maxWait, probe = true } = {}) {
    const started = this.#now();
    let delay = interval;
    for (;;) {
      const status = await this.status({ signal, probe });
      if (status.running) return status;
      const left = maxWait === undefined ? Infinity : maxWait - (this.#now() - started);
      if (left <= 0) return status;
      await sleep(Math.min(jitter(delay), left), signal);
      delay = Math.min(delay * 1.5, Math.max(interval, maxInterval));
    }
  }

  // The fonts the connector holds, sorted by family: [{id, family, ext,
  // menu?, active}].
  async list({ signal } = {}) {
    const answer = await this.#authorized('GET', '/v1/fontes', { signal });
    if (answer.status === 200 && Array.isArray(answer.json?.fonts)) {
      this.#noteFonts(answer.json.fonts);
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
  // holds it, the upload is sent again after about 1, 2, 4, 8 s: busyRetry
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
        this.#fontsChanged('activated', record.id, record);
        return record;
      } catch (error) {
        if (!(error instanceof UploadBusyError) || attempt >= retry.attempts) throw error;
      }
      await sleep(jitter(delay), signal);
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
    if (typeof this.#locks?.request !== 'function') return upload();
    return this.#locks.request(UPLOAD_LOCK, signal ? { signal } : {}, upload);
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
    if (typeof version !== 'string' || !version) return;
    this.#note({ version });
    if (compareVersions(version, this.#minVersion) < 0) throw new OutdatedConnectorError(version, this.#minVersion);
  }

  // Whether requests may be sent from the page's origin: one of the two the
  // connector serves or, with `localOrigin`, a page on this computer.
  #originAllowed() {
    return ALLOWED_ORIGINS.includes(this.#origin) || (this.#localOrigin && LOCAL_ORIGIN.test(this.#origin));
  }

  #permissionKnown() {
    return this.#snapshot.permission ?? 'unsupported';
  }

  // One request as the connector's gate wants it: from an admitted origin,
  // with the marker header, the bearer token when there is one and, for a
  // body, the only content type it takes. Answers with a status always come
  // back (the gate's answers carry the CORS header, so they can be read),
  // but a 421 from any route is OtherUserError; a request that got no answer
  // at all becomes NotRunningError or LocalNetworkPermissionError.
  async #send(method, path, { body, token, onProgress, signal } = {}) {
    if (!this.#originAllowed()) throw new OriginNotAllowedError(this.#origin);
    signal?.throwIfAborted();
    // A permission already refused makes every request fail unseen; do not
    // send one, and say why.
    let state = await untilAborted(this.#permission(), signal);
    this.#note({ permission: state });
    if (state === 'denied') throw new LocalNetworkPermissionError('denied');
    // While the browser may ask its question, one request at a time in the
    // whole page: a second request while the question is open makes the
    // browser fail the first.
    let release = () => {};
    if (state === 'prompt') {
      release = await promptTurn(signal);
      try {
        state = await untilAborted(this.#permission(), signal);
      } catch (error) {
        release();
        throw error;
      }
      this.#note({ permission: state });
      if (state === 'denied') {
        release();
        throw new LocalNetworkPermissionError('denied');
      }
      if (state !== 'prompt') release();
    }
    const headers = { 'X-Letravento': '1' };
    if (token) headers.Authorization = 'Bearer ' + token;
    if (body !== undefined) headers['Content-Type'] = 'application/octet-stream';
    const watch = state === 'prompt' ? watchPrompt(this.#permission, this.#promptAfter, release) : null;
    try {
      signal?.throwIfAborted();
      const answer = body !== undefined
        ? await xhrRequest(this.#url + path, method, headers, body, onProgress, signal)
        : await fetchRequest(this.#url + path, method, headers, signal);
      this.#note({ running: true, otherUser: answer.status === 421 });
      // The connector of another Windows account or session holds the
      // address: it answers 421 on every route and serves nothing here.
      if (answer.status === 421) throw new OtherUserError(errorSentence(answer.json));
      return answer;
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      if (error instanceof AnswerLostError) this.#note({ running: true });
      if (error instanceof ConnectorError) throw error;
      // No answer at all. A refusal by the browser's permission looks
      // exactly like a refused connection to the page. The browsers connect
      // before they check the permission, so with the connector not running
      // the request fails at once and the state stays 'prompt': that is not
      // running. After a question that was seen open, a state still 'prompt'
      // means the user closed it without allowing.
      const asked = watch?.shown ?? false;
      watch?.stop();
      const after = await untilAborted(this.#permission(), signal);
      this.#note({ permission: after });
      if (after === 'denied') throw new LocalNetworkPermissionError('denied', error);
      if (after === 'prompt' && asked) throw new LocalNetworkPermissionError('prompt', error);
      this.#note({ running: false });
      throw new NotRunningError(error);
    } finally {
      watch?.stop();
      release();
    }
  }

  // ------------------------------------------------------------ other tabs

  #dropToken(token) {
    if (!token) return;
    const stored = readToken(this.#storage) === token;
    const held = stored || this.#memory === token;
    if (stored) writeToken(this.#storage, '');
    if (this.#memory === token) this.#memory = '';
    this.#tabs?.announce({ type: 'unpaired', token });
    this.#note({});
    if (held) this.#emit('unpaired', { remote: false });
  }

  #fontsChanged(change, id, font) {
    if (change === 'activated') this.#noteActivated(font);
    else this.#noteDeactivated(id);
    this.#tabs?.announce({ type: 'fontschange', change, id, ...(font ? { font: listRecord(font) } : {}) });
    this.#emit('fontschange', { remote: false, change, id });
  }

  // A message from another instance: of another tab (`remote`), or of this
  // page.
  #heard(message, remote) {
    switch (message?.type) {
      case 'paired':
        if (typeof message.token !== 'string' || !FONT_ID.test(message.token)) return;
        // The other tab wrote the shared storage already; this copy is for a
        // tab whose storage is blocked.
        this.#memory = message.token;
        this.#note({});
        this.#emit('paired', { remote });
        return;
      case 'unpaired':
        if (message.token && this.#memory === message.token) {
          this.#memory = '';
          if (readToken(this.#storage) === message.token) writeToken(this.#storage, '');
          this.#note({});
          this.#emit('unpaired', { remote });
        }
        return;
      case 'fontschange': {
        const id = String(message.id ?? '');
        if (message.change === 'activated') this.#noteActivated(message.font);
        else if (message.change === 'deactivated') this.#noteDeactivated(id);
        else return;
        this.#emit('fontschange', { remote, change: message.change, id });
        return;
      }
      default:
    }
  }

  // The token changed in another tab, told by a `storage` event.
  #tokenChanged(oldValue, newValue) {
    if (FONT_ID.test(newValue ?? '')) {
      this.#memory = newValue;
      this.#note({});
      this.#emit('paired', { remote: true });
    } else if (this.#memory && this.#memory === oldValue) {
      this.#memory = '';
      this.#note({});
      this.#emit('unpaired', { remote: true });
    }
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

// A font as list() gives it, frozen: what the snapshot holds.
function listRecord(font) {
  const record = { id: font.id, family: font.family, ext: font.ext };
  if (font.menu !== undefined) record.menu = font.menu;
  record.active = font.active;
  return Object.freeze(record);
}

function sameFont(a, b) {
  return a.id === b.id && a.family === b.family && a.ext === b.ext && a.menu === b.menu && a.active === b.active;
}

function byCodePoints(a, b) {
  const x = a[Symbol.iterator]();
  const y = b[Symbol.iterator]();
  for (;;) {
    const p = x.next();
    const q = y.next();
    if (p.done || q.done) return (p.done ? 0 : 1) - (q.done ? 0 : 1);
    const d = p.value.codePointAt(0) - q.value.codePointAt(0);
    if (d) return d;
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

// The page's default Connector; after its close(), the next call opens it
// again (with its subscribers).
export function connector() {
  if (defaultConnector) defaultConnector[reopen]();
  else defaultConnector = new Connector();
  return defaultConnector;
}

export const connect = (options) => connector().connect(options);
export const status = (options) => connector().status(options);
export const waitUntilRunning = (options) => connector().waitUntilRunning(options);
export const list = (options) => connector().list(options);
export const activate = (file, options) => connector().activate(file, options);
export const deactivate = (id, options) => connector().deactivate(id, options);

// The default instance's store, for useSyncExternalStore(subscribe,
// getSnapshot, getServerSnapshot). getServerSnapshot makes no instance.
export const subscribe = (listener) => connector().subscribe(listener);
export const getSnapshot = () => connector().getSnapshot();
export const getServerSnapshot = () => SERVER_SNAPSHOT;
