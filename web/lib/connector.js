// The Connector: the calls a page makes, the events it listens to, and the
// store a UI framework reads (subscribe, getSnapshot, getServerSnapshot).
import {
  ALLOWED_ORIGINS, CONNECTOR_URL, FONT_ID, MAX_FONT_BYTES, MAX_NAME_LENGTH, MIN_INTERFACE_VERSION, UPLOAD_LOCK,
} from './constants.js';
import {
  ActivationFailedError, AnswerLostError, InvalidIdError, LocalNetworkPermissionError, NotAFontError,
  NotPairedError, NotRunningError, OriginNotAllowedError, OtherUserError, OutdatedConnectorError, PairingOpenError,
  PairingRefusedError, PairingTimedOutError, RemovalFailedError, TooLargeError, UnexpectedAnswerError,
  UnsupportedTypeError, UploadBusyError, isConnectorError,
} from './errors.js';
import { followPermission, isPromptOpen, localNetworkPermission, onPromptChange, promptTurn, watchPrompt } from './permission.js';
import { TabLink, defaultStorage, readToken, writeToken } from './tabs.js';
import {
  NetworkFailure, errorSentence, fetchRequest, jitter, sleep, untilAborted, xhrRequest,
} from './transport.js';

// The connector's own sentence for an upload refused because another one is
// running. It shares status 409 with a failed activation, so the sentence is
// the only thing that tells the two apart.
const UPLOAD_BUSY_SENTENCE = 'Outra fonte está sendo ativada. Tente novamente em instantes.';
const PAIRING_PATH = '/v1/conectar';
const FONTS_PATH = '/v1/fontes';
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
// How long a connector seen running may take to answer again before it is
// taken as stopped: a restart, or an upgrade (the new program stops the old
// one and starts), takes well under a second.
const RESTART_WAIT_MS = 3000;
const BUSY_RETRY = Object.freeze({ attempts: 4, delay: 1000, maxDelay: 8000 });
// The bearer token goes only to this computer's own address.
const LOOPBACK_URL = /^http:\/\/(?:127\.0\.0\.1|localhost):([0-9]{1,5})\/?$/;
// The events whose listeners keep an instance listening to the other tabs.
const EVENTS = ['paired', 'unpaired', 'fontschange', 'permissionprompt'];
const KINDS = ['connect', 'list', 'activate', 'deactivate'];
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

// The snapshot's `pending`: one frozen object for each combination, so that
// an unchanged one is the same object.
const pendings = new Map();
function pendingOf(counts) {
  const mask = KINDS.reduce((bits, kind, i) => bits | (counts[kind] > 0 ? 1 << i : 0), 0);
  if (!pendings.has(mask)) pendings.set(mask, Object.freeze(Object.fromEntries(KINDS.map((kind, i) => [kind, Boolean(mask & (1 << i))]))));
  return pendings.get(mask);
}
const NOTHING_PENDING = pendingOf({});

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
  pending: NOTHING_PENDING,
  lastError: undefined,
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
  #fetch;
  #restartWait;
  #channelOption;
  #storageEventsOption;
  #localOrigin;
  #closed = false;
  // While the instance listens (it has store subscribers, listeners of its
  // events, or a call on its way): the link to the other tabs and the
  // page's question; and, while it has subscribers, the permission.
  #tabs = null;
  #stopPromptEvents = null;
  #stopFollowingPermission = null;
  // Whether it stopped listening since its fonts were last listed: other
  // tabs may have changed them meanwhile.
  #missed = false;
  #stopping;
  #listeners = new Set();
  // The listeners of its events: callback -> Map(type and capture -> entry).
  #events = new Map();
  #calls = 0;
  #counts = Object.fromEntries(KINDS.map((kind) => [kind, 0]));
  #lastErrorKind = '';
  // Advanced by every change of the fonts (this page's and the other tabs'):
  // a list requested before the latest change is not taken into the store.
  #changes = 0;
  #relisting = null;
  #relistAgain = false;
  #snapshot;
  // The last snapshot with nothing pending: a call that learnt nothing new
  // leaves the store with the very object it had before.
  #idle;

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
  //   fetch        the fetch of every request, uploads included (the
  //                global fetch; uploads go through XMLHttpRequest where
  //                there is one, for their progress)
  //   restartWait  ms a connector seen running may take to answer again
  //                before it is taken as stopped (3000; 0: at once)
  //   localOrigin  true: a page on this computer, http(s)://localhost
  //                (127.0.0.1, [::1]) on any port, may send too: to the
  //                stand-in connector, in development (false)
  constructor({
    storage, origin, permission, now, url, minVersion, channel, locks, storageEvents, promptAfter, fetch, restartWait,
    localOrigin,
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
    this.#fetch = fetch;
    this.#restartWait = restartWait ?? RESTART_WAIT_MS;
    this.#channelOption = channel;
    this.#storageEventsOption = storageEvents;
    this.#memory = readToken(this.#storage) ?? '';
    this.#snapshot = this.#idle = Object.freeze({ ...SERVER_SNAPSHOT, paired: this.paired, permissionPromptOpen: isPromptOpen() });
  }

  get origin() { return this.#origin; }
  get url() { return this.#url; }
  get minVersion() { return this.#minVersion; }
  get permission() { return this.#permission; }
  get now() { return this.#now; }
  get locks() { return this.#locks; }
  get promptAfter() { return this.#promptAfter; }
  get restartWait() { return this.#restartWait; }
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

  // Drops the token and the fonts known with it; an `unpaired` event
  // follows when there was one, here and in the other tabs.
  forget() {
    this.#checkOpen();
    this.#track('', 1);
    try {
      this.#dropToken(this.token);
      this.#clearFonts();
    } finally {
      this.#track('', -1);
    }
  }

  // Final: stops listening to the other tabs and to the permission (and
  // closes the `channel` the page passed), and every later call rejects.
  // The default instance opens again at the next connector().
  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#sync();
    this.#channelOption?.close();
  }

  [dispose]() {
    this.close();
  }

  [reopen]() {
    if (!this.#closed) return;
    this.#closed = false;
    this.#sync();
  }

  #checkOpen() {
    if (this.#closed) {
      throw new DOMException('This Connector was closed, and close() is final: make a new one, or use connector().',
        'InvalidStateError');
    }
  }

  // Listens while anything waits on the instance, and only then: an
  // instance left without subscribers holds nothing of the page's and can
  // be collected, and React's StrictMode (mount, clean-up, mount) needs no
  // close(). It stops a task later (at once when closed): what comes back
  // within the same task, a subscriber after a call, StrictMode's second
  // mount, finds it still listening, with nothing missed.
  #sync(now = this.#closed) {
    const held = !this.#closed && (this.#listeners.size > 0 || this.#events.size > 0 || this.#calls > 0);
    clearTimeout(this.#stopping);
    if (!held && this.#tabs && !now) {
      this.#stopping = setTimeout(() => this.#sync(true));
    } else if (held && !this.#tabs) {
      this.#tabs = new TabLink(
        { channel: this.#channelOption, storage: this.#storage, storageEvents: this.#storageEventsOption, now: this.#now },
        (message, remote) => this.#heard(message, remote),
        (oldValue, newValue) => this.#tokenChanged(oldValue, newValue));
      this.#stopPromptEvents = onPromptChange(() => {
        this.#emit('permissionprompt', { open: isPromptOpen() });
        this.#note({});
      });
      // The token may have changed while nothing listened.
      this.#note({});
    } else if (!held && this.#tabs) {
      this.#tabs.close();
      this.#tabs = null;
      this.#stopPromptEvents();
      this.#stopPromptEvents = null;
      this.#missed = true;
    }
    const follow = !this.#closed && this.#listeners.size > 0;
    if (follow && !this.#stopFollowingPermission) {
      this.#stopFollowingPermission = followPermission(this.#permission, (state) => this.#note({ permission: state }));
    } else if (!follow && this.#stopFollowingPermission) {
      this.#stopFollowingPermission();
      this.#stopFollowingPermission = null;
    }
  }

  // A call of the page, or of the module itself (kind ''): it holds the
  // instance while on its way, and a call of one of the four kinds sets
  // the snapshot's `pending` and `lastError`.
  async #call(kind, run) {
    this.#checkOpen();
    this.#track(kind, 1);
    let failed = false;
    let failure;
    try {
      return await run();
    } catch (error) {
      failed = true;
      failure = error;
      throw error;
    } finally {
      // The last failure of a call, a ConnectorError: a cancel, or a fault
      // of the page, is for the caller alone. The next success of the same
      // kind clears it.
      const change = {};
      if (kind && failed && isConnectorError(failure)) {
        this.#lastErrorKind = kind;
        change.lastError = failure;
      } else if (kind && !failed && this.#lastErrorKind === kind) {
        this.#lastErrorKind = '';
        change.lastError = undefined;
      }
      this.#track(kind, -1, change);
    }
  }

  #track(kind, step, change = {}) {
    this.#calls += step;
    if (kind) {
      this.#counts[kind] += step;
      this.#note({ ...change, pending: pendingOf(this.#counts) });
    }
    this.#sync();
  }

  // ------------------------------------------------------------ events

  // Listeners of the module's events hold the instance as subscribers do,
  // so that a page that only listens still hears the other tabs.
  addEventListener(type, callback, options) {
    super.addEventListener(type, callback, options);
    const key = eventKey(type, options);
    const signal = options?.signal;
    if (!key || !callback || signal?.aborted) return;
    let keys = this.#events.get(callback);
    if (keys?.has(key)) return;
    if (!keys) this.#events.set(callback, (keys = new Map()));
    const remove = () => this.removeEventListener(type, callback, options);
    signal?.addEventListener('abort', remove, { once: true });
    keys.set(key, { once: Boolean(options?.once), stop: () => signal?.removeEventListener('abort', remove) });
    this.#sync();
  }

  removeEventListener(type, callback, options) {
    super.removeEventListener(type, callback, options);
    const key = eventKey(type, options);
    const keys = this.#events.get(callback);
    if (!keys?.has(key)) return;
    keys.get(key).stop();
    keys.delete(key);
    if (!keys.size) this.#events.delete(callback);
    this.#sync();
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
    // The browser took the `once` listeners off as it called them.
    for (const [callback, keys] of this.#events) {
      for (const [key, entry] of keys) {
        if (entry.once && key.replace('!', '') === type) this.removeEventListener(type, callback, { capture: key !== type });
      }
    }
  }

  // ------------------------------------------------------------ the store

  // For React's useSyncExternalStore and the like: `listener` is called after
  // each change of the snapshot. Returns the function that unsubscribes.
  subscribe = (listener) => {
    if (typeof listener !== 'function') throw new TypeError('subscribe() takes a function');
    this.#checkOpen();
    const entry = () => listener();
    const resumed = !this.#tabs && this.#missed;
    this.#listeners.add(entry);
    this.#sync();
    // Back after a time without listening: the other tabs' changes of that
    // time were not heard.
    const { fonts, permission } = this.#snapshot;
    if (resumed && fonts && permission !== 'prompt' && permission !== 'denied') this.#relist();
    return () => {
      if (this.#listeners.delete(entry)) this.#sync();
    };
  };

  // What the module knows now, as a frozen object that stays the same object
  // until something in it changes.
  getSnapshot = () => this.#snapshot;

  // What a server renders: nothing known yet.
  getServerSnapshot = () => SERVER_SNAPSHOT;

  // Takes in what was learnt; a new snapshot, and the subscribers told, only
  // when something changed.
  #note(change) {
    const next = { ...this.#snapshot, paired: this.paired, permissionPromptOpen: isPromptOpen(), ...change };
    if (sameMembers(next, this.#snapshot)) return;
    this.#snapshot = next.pending === NOTHING_PENDING && sameMembers(next, this.#idle) ? this.#idle : Object.freeze(next);
    if (next.pending === NOTHING_PENDING) this.#idle = this.#snapshot;
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch (error) {
        // One faulty subscriber neither stops the others nor the call.
        setTimeout(() => { throw error; });
      }
    }
  }

  // A list the connector sent: taken into the store unless a change came
  // after it was asked for; then a new list is asked for.
  #takeFonts(answer) {
    if (answer.seq !== this.#changes) {
      this.#relist();
      return;
    }
    this.#missed = false;
    const known = this.#snapshot.fonts ?? [];
    // A record that did not change stays the same object, so that rows
    // drawn from it need not be drawn again. The records come in the same
    // order as before but for a change: looked up by id only from there.
    let byId;
    const next = [];
    for (const f of answer.json.fonts) {
      if (typeof f?.id !== 'string') continue;
      let old = known[next.length];
      if (old?.id !== f.id) old = (byId ??= new Map(known.map((k) => [k.id, k]))).get(f.id);
      next.push(sameFont(old, f) ? old : listRecord(f));
    }
    if (!this.#snapshot.fonts || known.length !== next.length || known.some((f, i) => f !== next[i])) {
      this.#note({ fonts: Object.freeze(next) });
    }
  }

  #clearFonts() {
    this.#changes += 1;
    this.#note({ fonts: undefined });
  }

  // Lists the fonts again for the store, in the background; one such list at
  // a time, and one more when asked for meanwhile. Its failures are left to
  // the page's next call.
  #relist() {
    if (this.#relisting) {
      this.#relistAgain = true;
      return;
    }
    this.#relisting = (async () => {
      this.#track('', 1);
      try {
        do {
          this.#relistAgain = false;
          if (!this.paired || this.#closed) break;
          const answer = await this.#authorized('GET', FONTS_PATH, {});
          if (answer.status === 200 && Array.isArray(answer.json?.fonts)) this.#takeFonts(answer);
        } while (this.#relistAgain);
      } catch {
        // The page's next call tells.
      } finally {
        this.#relisting = null;
        this.#track('', -1);
      }
    })();
  }

  #fontsChanged(change, id, font) {
    this.#changes += 1;
    const known = this.#snapshot.fonts;
    if (!known) return;
    let next = known.filter((f) => f.id !== id);
    if (change === 'activated') {
      if (typeof font?.id !== 'string' || !FONT_ID.test(font.id) || typeof font.family !== 'string') return;
      if (sameFont(known.find((f) => f.id === font.id), font)) return;
      // Where the connector lists it: by the family's code points (its UTF-8
      // bytes).
      const record = listRecord(font);
      let at = next.findIndex((f) => byCodePoints(f.family, record.family) > 0);
      if (at < 0) at = next.length;
      next = [...next.slice(0, at), record, ...next.slice(at)];
    } else if (next.length === known.length) {
      return;
    }
    this.#note({ fonts: Object.freeze(next) });
  }

  // ------------------------------------------------------------ the calls

  // Asks the connector to pair this browser. The user answers a box in
  // Windows; the promise settles when they do. Resolves to {version}, ''
  // when the connector named none.
  async connect({ signal } = {}) {
    return this.#call('connect', async () => {
      const started = this.#now();
      let answer;
      try {
        answer = await this.#send('POST', PAIRING_PATH, { signal });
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
    });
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
    return this.#call('', () => this.#status(signal, probe, Infinity));
  }

  async #status(signal, probe, until) {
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
      answer = await this.#send('GET', FONTS_PATH, { token, signal, until });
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
      this.#takeFonts(answer);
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
    return this.#call('', async () => {
      const until = maxWait === undefined ? Infinity : this.#now() + maxWait;
      let delay = interval;
      for (;;) {
        const status = await this.#status(signal, probe, until);
        if (status.running) return status;
        const left = until - this.#now();
        if (left <= 0) return status;
        await sleep(Math.min(jitter(delay), left), signal);
        delay = Math.min(delay * 1.5, Math.max(interval, maxInterval));
      }
    });
  }

  // The fonts the connector holds, sorted by family: [{id, family, ext,
  // menu?, active}].
  async list({ signal } = {}) {
    return this.#call('list', async () => {
      const answer = await this.#authorized('GET', FONTS_PATH, { signal });
      if (answer.status === 200 && Array.isArray(answer.json?.fonts)) {
        this.#takeFonts(answer);
        this.#checkVersion(answer.json.version);
        return answer.json.fonts;
      }
      throw this.#failure(answer);
    });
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
    return this.#call('activate', async () => {
      if (typeof file?.size === 'number' && file.size > MAX_FONT_BYTES) throw new TooLargeError();
      const nome = cutName(name ?? baseName(file?.name ?? ''));
      const path = FONTS_PATH + '?nome=' + encodeURIComponent(nome);
      const retry = busyRetry === false ? { ...BUSY_RETRY, attempts: 0 } : { ...BUSY_RETRY, ...busyRetry };
      let delay = retry.delay;
      for (let attempt = 0; ; attempt += 1) {
        try {
          const record = await this.#uploadLocked(() => this.#upload(path, file, onProgress, signal), signal);
          this.#changed('activated', record.id, record);
          return record;
        } catch (error) {
          if (!(error instanceof UploadBusyError) || attempt >= retry.attempts) throw error;
        }
        await sleep(jitter(delay), signal);
        delay = Math.min(delay * 2, retry.maxDelay);
      }
    });
  }

  // Removes a font. Resolves also when the connector did not hold it.
  async deactivate(id, { signal } = {}) {
    return this.#call('deactivate', async () => {
      if (typeof id !== 'string' || !FONT_ID.test(id)) throw new InvalidIdError();
      const answer = await this.#authorized('DELETE', FONTS_PATH + '/' + id, { signal });
      if (answer.status === 200) {
        this.#changed('deactivated', id);
        return;
      }
      const sentence = errorSentence(answer.json);
      switch (answer.status) {
        case 400: throw new InvalidIdError(sentence);
        case 409: throw new RemovalFailedError(sentence);
        default: throw this.#failure(answer);
      }
    });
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
    const pairAgain = (again) => this.connect(again);
    if (!FONT_ID.test(token)) throw new NotPairedError('', pairAgain);
    const answer = await this.#send(method, path, { ...options, token });
    if (answer.status === 401) {
      this.#dropToken(token);
      throw new NotPairedError(errorSentence(answer.json), pairAgain);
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

  // A request, and what it means when no answer came. A browser reports a
  // refused connection and a connection cut in the middle alike, so the
  // module decides by what it can know. Upload progress that reported bytes
  // sent: a connector took them, and the answer was lost. A read of a
  // connector seen running is sent again for up to `restartWait` ms (a
  // restart or an upgrade). After an upload or a removal, or a pairing with
  // a connector seen running, a list request tells whether the connector
  // answers again within `restartWait`: then the change may have been made
  // (answer-lost), or the pairing must be asked again. Only what is left is
  // not running. Uploads, removals and pairing are never sent twice.
  async #send(method, path, options) {
    const change = method !== 'GET' && path !== PAIRING_PATH;
    const seen = this.#snapshot.running === true;
    let failure;
    try {
      return await this.#sendOnce(method, path, options);
    } catch (error) {
      if (change && error instanceof AnswerLostError) {
        this.#lost();
        throw new AnswerLostError(error.status, error.cause, true);
      }
      if (!(error instanceof NetworkFailure)) throw error;
      failure = error;
    }
    if (failure.sent) {
      this.#note({ running: true });
      this.#lost();
      throw new AnswerLostError(0, failure.cause, true);
    }
    // With the permission at 'prompt' nothing could have reached the
    // connector: the browser asks once something answers.
    if (this.#restartWait > 0 && failure.state !== 'prompt' && (seen || change)) {
      if (method === 'GET') {
        const answer = await this.#again(method, path, options);
        if (answer) return answer;
      } else {
        if (change) this.#changes += 1;
        if (await this.#answersAgain(options.signal)) {
          if (!change) throw new PairingTimedOutError(0, '', failure.cause);
          throw new AnswerLostError(0, failure.cause, true);
        }
      }
    }
    this.#note({ running: false });
    throw new NotRunningError(failure.cause);
  }

  // Sends the request again, at once and then after pauses of 100 ms, twice
  // as long each time up to a second, until an answer comes or `restartWait`
  // ms have passed (or the `until` of waitUntilRunning). Resolves to the
  // answer, or undefined.
  async #again(method, path, options) {
    const end = Math.min(this.#now() + this.#restartWait, options.until ?? Infinity);
    for (let pause = 0; ; pause = Math.min(pause * 2 || 100, 1000)) {
      const left = end - this.#now();
      if (left <= 0) return undefined;
      await sleep(Math.min(jitter(pause), left), options.signal);
      try {
        return await this.#sendOnce(method, path, options);
      } catch (error) {
        if (!(error instanceof NetworkFailure)) throw error;
      }
    }
  }

  // Whether the connector answers a list request again; its list goes to the
  // store.
  async #answersAgain(signal) {
    const token = this.paired ? this.token : '';
    let answer;
    try {
      answer = await this.#again('GET', FONTS_PATH, { token, signal });
    } catch (error) {
      // Answers, all the same; a list cut off is asked for again.
      if (error instanceof AnswerLostError) this.#relist();
      if (error instanceof OtherUserError || error instanceof AnswerLostError) return true;
      throw error;
    }
    if (answer?.status === 200 && Array.isArray(answer.json?.fonts)) this.#takeFonts(answer);
    if (answer?.status === 401 && token) this.#dropToken(token);
    return Boolean(answer);
  }

  // An upload or a removal whose answer was lost: it may have been made.
  #lost() {
    this.#changes += 1;
    this.#relist();
  }

  // One request as the connector's gate wants it: from an admitted origin,
  // with the marker header, the bearer token when there is one and, for a
  // body, the only content type it takes. Answers with a status always come
  // back (the gate's answers carry the CORS header, so they can be read),
  // with `seq`, the count of changes when it was sent; but a 421 from any
  // route is OtherUserError. A request that got no answer rejects with
  // LocalNetworkPermissionError when the browser refused it, else with the
  // NetworkFailure, its `state` the permission's state after it.
  async #sendOnce(method, path, { body, token, onProgress, signal } = {}) {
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
      const seq = this.#changes;
      const answer = body !== undefined && !this.#fetch && typeof XMLHttpRequest === 'function'
        ? await xhrRequest(this.#url + path, method, headers, body, onProgress, signal)
        : await fetchRequest(this.#fetch ?? globalThis.fetch, this.#url + path, method, headers, body, signal);
      this.#note({ running: true, otherUser: answer.status === 421 });
      // The connector of another Windows account or session holds the
      // address: it answers 421 on every route and serves nothing here.
      if (answer.status === 421) throw new OtherUserError(errorSentence(answer.json));
      return { ...answer, seq };
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      if (error instanceof AnswerLostError) this.#note({ running: true });
      // The page's own faults pass on as they are.
      if (!(error instanceof NetworkFailure)) throw error;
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
      if (after === 'denied') throw new LocalNetworkPermissionError('denied', error.cause);
      if (after === 'prompt' && asked) throw new LocalNetworkPermissionError('prompt', error.cause);
      error.state = after;
      throw error;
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
    this.#clearFonts();
    if (held) this.#emit('unpaired', { remote: false });
  }

  #changed(change, id, font) {
    this.#fontsChanged(change, id, font);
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
          this.#clearFonts();
          this.#emit('unpaired', { remote });
        }
        return;
      case 'fontschange': {
        const id = String(message.id ?? '');
        if (message.change !== 'activated' && message.change !== 'deactivated') return;
        this.#fontsChanged(message.change, id, message.font);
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
      this.#clearFonts();
      this.#emit('unpaired', { remote: true });
    }
  }
}

// The key under which a listener of one of the module's events is known, as
// EventTarget tells listeners apart (type, capture); '' for other events.
function eventKey(type, options) {
  if (!EVENTS.includes(type)) return '';
  return options === true || options?.capture ? type + '!' : type;
}

function sameMembers(a, b) {
  return Object.keys(a).every((key) => Object.is(a[key], b[key]));
}

// A font as list() gives it, frozen: what the snapshot holds.
function listRecord(font) {
  const record = { id: font.id, family: font.family, ext: font.ext };
  if (font.menu !== undefined) record.menu = font.menu;
  record.active = font.active;
  return Object.freeze(record);
}

function sameFont(a, b) {
  return a?.id === b.id && a.family === b.family && a.ext === b.ext && a.menu === b.menu && a.active === b.active;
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
