// Types of the Velunara font connector's client module (conector.js).
// The guide for the web application's developers is docs/web.md.

// The one global this file needs, for `[Symbol.dispose]()`: declared here
// rather than by pulling a library into the program that imports the module
// (which would let it use DisposableStack where none exists). It merges with
// the library's own declaration where the program has it; `using` needs that
// library in the program's own `lib`.
declare global {
  interface SymbolConstructor {
    readonly dispose: unique symbol;
  }
}

export declare const CONNECTOR_URL: 'http://127.0.0.1:47736';
export declare const ALLOWED_ORIGINS: readonly ['https://velunara.com.br', 'https://www.velunara.com.br'];
/** The connector takes bodies up to this size (128 MiB), this value included. */
export declare const MAX_FONT_BYTES: 134217728;
/** The connector keeps this many characters (code points) of the name. */
export declare const MAX_NAME_LENGTH: 150;
/** The localStorage key of the token. */
export declare const TOKEN_KEY: 'velunara.conector.token';
/** The interface this module was written against. */
export declare const INTERFACE_VERSION: string;
/** The oldest interface it works with; older ones give `OutdatedConnectorError`. */
export declare const MIN_INTERFACE_VERSION: string;
/** The BroadcastChannel on which the tabs of one browser talk. */
export declare const CHANNEL_NAME: 'velunara.conector';
/** The Web Lock held around an upload. */
export declare const UPLOAD_LOCK: 'velunara.conector.upload';

/** A font the connector holds, as `list()` gives it. */
export interface Font {
  /** 64 lower-case hexadecimal digits. */
  id: string;
  family: string;
  ext: '.ttf' | '.otf';
  /** The name shown in applications' menus, when it differs from `family`. */
  menu?: string;
  active: boolean;
}

/** The record `activate()` resolves to. */
export interface ActivatedFont extends Font {
  /** Whether a newly started application sees the font; absent when the check gave no answer. */
  visibleToApplications?: boolean;
}

/** The state of the browser's local network access permission for the loopback address. */
export type LocalNetworkPermissionState = 'granted' | 'prompt' | 'denied' | 'unsupported';

export interface Status {
  /**
   * Whether the connector answered; `undefined` when nothing was sent and nothing is known
   * (`status()` with the permission at `'prompt'` and no `probe`).
   */
  running: boolean | undefined;
  /** Running: whether it knows this browser's token. Otherwise: whether a token is kept. */
  paired: boolean;
  /** The browser's permission as last read. */
  permission: LocalNetworkPermissionState;
  /** The connector's interface version, when it answered a paired request. */
  version?: string;
  /** Why a running connector cannot serve this page: it belongs to another Windows user or session (421). */
  reason?: 'other-user';
  /** With `reason`: the connector's sentence. */
  message?: string;
}

export interface StatusOptions extends CallOptions {
  /**
   * Send the request even while the permission reads `'prompt'`, which can make the browser
   * ask its own question: only after the user clicked. Default false.
   */
  probe?: boolean;
}

/** Which calls of the instance are on their way. */
export interface PendingCalls {
  readonly connect: boolean;
  readonly list: boolean;
  readonly activate: boolean;
  readonly deactivate: boolean;
}

/** What the module knows, for `useSyncExternalStore`; the same object until something in it changes. */
export interface ConnectorSnapshot {
  /** Whether a token is kept. */
  readonly paired: boolean;
  /** Whether the connector answered the last request; `undefined` until one told. */
  readonly running: boolean | undefined;
  /** The browser's permission; `undefined` until read. */
  readonly permission: LocalNetworkPermissionState | undefined;
  /** Whether the browser's own question is taken to be open. */
  readonly permissionPromptOpen: boolean;
  /** The last known fonts, sorted by family; `undefined` until a list is known. */
  readonly fonts: readonly Readonly<Font>[] | undefined;
  /** The connector's interface version, when it named one. */
  readonly version: string | undefined;
  /** Whether the last answer was the 421 of another Windows user's connector. */
  readonly otherUser: boolean;
  /** True for each kind of call of this instance on its way (frozen; the same object while unchanged). */
  readonly pending: PendingCalls;
  /**
   * The last failure of a `connect`, `list`, `activate` or `deactivate` call, until a call of the same kind
   * succeeds; `undefined` when none. Cancellations and the page's own faults are not kept.
   */
  readonly lastError: AnyConnectorError | undefined;
}

export interface Progress {
  loaded: number;
  total: number;
}

export interface CallOptions {
  /** Ends the call: it rejects with `signal.reason` and sends nothing more. */
  signal?: AbortSignal;
}

export interface BusyRetry {
  /** How many times to send again after `upload-busy` (4). */
  attempts?: number;
  /** The first pause in ms (1000); each next one doubles. */
  delay?: number;
  /** The longest pause in ms (8000). */
  maxDelay?: number;
}

export interface ActivateOptions extends CallOptions {
  /** The family used when the file names none (default: the file's name without its extension). */
  name?: string;
  /** Upload progress; starts again from 0 when an upload is sent again. */
  onProgress?: (progress: Progress) => void;
  /** Retrying after another browser's upload held the connector; `false` sends once. */
  busyRetry?: BusyRetry | false;
}

export interface WaitOptions extends CallOptions {
  /** The first pause between tries in ms (1000); each next one is 1.5 times longer, each less up to a quarter at random. */
  interval?: number;
  /** The longest pause in ms (5000). */
  maxInterval?: number;
  /** After this many ms without an answer, resolve to the last `status()` (`running: false`) instead of asking again. */
  maxWait?: number;
  /** Send while the permission reads `'prompt'` (true); false waits without making the browser ask. */
  probe?: boolean;
}

/** The part of a BroadcastChannel the module uses. */
export interface ChannelLike {
  postMessage(message: unknown): void;
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
  removeEventListener?(type: 'message', listener: (event: MessageEvent) => void): void;
  close(): void;
}

/** The part of the Web Locks API the module uses. */
export interface LockManagerLike {
  request<T>(name: string, options: { signal?: AbortSignal }, callback: (lock: unknown) => Promise<T>): Promise<T>;
}

/** The part of fetch the module uses: the global `fetch` is one. */
export type FetchLike = (url: string, init: RequestInit) => Promise<Pick<Response, 'status' | 'text'>>;

/** The part of Storage the module uses. */
export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface ConnectorOptions {
  /** Where the token is kept (localStorage); null keeps it in memory. */
  storage?: StorageLike | null;
  /** The page's origin (location.origin). */
  origin?: string;
  /** The permission's state (localNetworkPermission). */
  permission?: () => Promise<LocalNetworkPermissionState>;
  /** The clock in ms (Date.now). */
  now?: () => number;
  /** The connector's address (CONNECTOR_URL): only `http://127.0.0.1:<port>` or `http://localhost:<port>`, else a TypeError. */
  url?: string;
  /** The oldest interface version accepted (MIN_INTERFACE_VERSION). */
  minVersion?: string;
  /** The channel to the other tabs (a BroadcastChannel named CHANNEL_NAME); null for none. */
  channel?: ChannelLike | null;
  /** The Web Locks (navigator.locks); null for none. */
  locks?: LockManagerLike | null;
  /** Where `storage` events arrive when there is no channel (the window); null for none. */
  storageEvents?: EventTarget | null;
  /** Ms a request waits, the permission reading 'prompt', before the browser's question counts as open (3000). */
  promptAfter?: number;
  /**
   * The fetch of every request, uploads included (then without upload progress). Default: the global `fetch`,
   * and `XMLHttpRequest` for uploads where there is one.
   */
  fetch?: FetchLike;
  /**
   * Ms a connector seen running may take to answer again (a restart, an upgrade) before a read gives up, and
   * before an upload, removal or pairing without an answer is taken for `not-running` (3000). 0 turns it off.
   */
  restartWait?: number;
  /**
   * In development only: `true` lets a page on this computer (`http(s)://localhost`, `127.0.0.1` or
   * `[::1]`, any port) send as well, to the stand-in of `@velunara/conector/testing`; such a page
   * needs no browser permission. The connector itself refuses these origins. Default false.
   */
  localOrigin?: boolean;
}

export interface PairedDetail {
  /** True when another tab paired or lost the token (false for another instance of this tab). */
  remote: boolean;
}

export interface FontsChangeDetail {
  /** True when another tab made the change (false for another instance of this tab). */
  remote: boolean;
  change: 'activated' | 'deactivated';
  id: string;
}

export interface PermissionPromptDetail {
  /** True when the browser's own question is open, false when it closed. */
  open: boolean;
}

export interface ConnectorEventMap {
  paired: CustomEvent<PairedDetail>;
  unpaired: CustomEvent<PairedDetail>;
  fontschange: CustomEvent<FontsChangeDetail>;
  permissionprompt: CustomEvent<PermissionPromptDetail>;
}

export type ErrorCode =
  | 'not-running' | 'permission-denied' | 'permission-needed' | 'origin-not-allowed'
  | 'pairing-refused' | 'pairing-open' | 'pairing-timed-out' | 'not-paired' | 'outdated'
  | 'other-user' | 'upload-busy' | 'activation-failed' | 'not-a-font' | 'unsupported-type' | 'too-large'
  | 'removal-failed' | 'invalid-id' | 'answer-lost' | 'unexpected';

export declare class ConnectorError extends Error {
  constructor(code: ErrorCode, message: string,
    options?: { status?: number; connectorMessage?: string; cause?: unknown });
  readonly code: ErrorCode;
  readonly name: string;
  /** The HTTP status, 0 when no answer was read. */
  readonly status: number;
  /** The connector's sentence, word for word, or ''. */
  readonly connectorMessage: string;
}

export declare class NotRunningError extends ConnectorError {
  readonly name: 'NotRunningError';
  constructor(cause?: unknown);
  readonly code: 'not-running';
}
/** The connector that answers belongs to another Windows account or session (421); the kept token stays. */
export declare class OtherUserError extends ConnectorError {
  readonly name: 'OtherUserError';
  constructor(sentence: string);
  readonly code: 'other-user';
}
export declare class LocalNetworkPermissionError extends ConnectorError {
  readonly name: 'LocalNetworkPermissionError';
  constructor(state: 'denied' | 'prompt', cause?: unknown);
  readonly code: 'permission-denied' | 'permission-needed';
  readonly state: 'denied' | 'prompt';
}
/** A `LocalNetworkPermissionError` as `switch (error.code)` narrows it: the permission is denied. */
export interface PermissionDeniedError extends LocalNetworkPermissionError {
  readonly code: 'permission-denied';
  readonly state: 'denied';
}
/** A `LocalNetworkPermissionError` as `switch (error.code)` narrows it: the browser asked and got no Permitir. */
export interface PermissionNeededError extends LocalNetworkPermissionError {
  readonly code: 'permission-needed';
  readonly state: 'prompt';
}
export declare class OriginNotAllowedError extends ConnectorError {
  readonly name: 'OriginNotAllowedError';
  constructor(origin: string);
  readonly code: 'origin-not-allowed';
  readonly origin: string;
}
export declare class PairingRefusedError extends ConnectorError {
  readonly name: 'PairingRefusedError';
  constructor(sentence: string);
  readonly code: 'pairing-refused';
}
export declare class PairingOpenError extends ConnectorError {
  readonly name: 'PairingOpenError';
  constructor(sentence: string);
  readonly code: 'pairing-open';
}
export declare class PairingTimedOutError extends ConnectorError {
  readonly name: 'PairingTimedOutError';
  constructor(status: number, sentence?: string, cause?: unknown);
  readonly code: 'pairing-timed-out';
}
export declare class NotPairedError extends ConnectorError {
  readonly name: 'NotPairedError';
  constructor(sentence: string, pairAgain: (options?: CallOptions) => Promise<{ version: string }>);
  readonly code: 'not-paired';
  /** Starts a new pairing, as `connect()`. */
  pairAgain(options?: CallOptions): Promise<{ version: string }>;
}
export declare class OutdatedConnectorError extends ConnectorError {
  readonly name: 'OutdatedConnectorError';
  constructor(version: string, minVersion: string);
  readonly code: 'outdated';
  /** The version the connector reported. */
  readonly version: string;
  readonly minVersion: string;
}
export declare class UploadBusyError extends ConnectorError {
  readonly name: 'UploadBusyError';
  constructor(sentence: string);
  readonly code: 'upload-busy';
}
export declare class ActivationFailedError extends ConnectorError {
  readonly name: 'ActivationFailedError';
  constructor(sentence: string);
  readonly code: 'activation-failed';
}
export declare class NotAFontError extends ConnectorError {
  readonly name: 'NotAFontError';
  constructor(sentence: string);
  readonly code: 'not-a-font';
}
export declare class UnsupportedTypeError extends ConnectorError {
  readonly name: 'UnsupportedTypeError';
  constructor(sentence: string);
  readonly code: 'unsupported-type';
}
export declare class TooLargeError extends ConnectorError {
  readonly name: 'TooLargeError';
  constructor(sentence?: string);
  readonly code: 'too-large';
}
export declare class RemovalFailedError extends ConnectorError {
  readonly name: 'RemovalFailedError';
  constructor(sentence: string);
  readonly code: 'removal-failed';
}
export declare class InvalidIdError extends ConnectorError {
  readonly name: 'InvalidIdError';
  constructor(sentence?: string);
  readonly code: 'invalid-id';
}
/**
 * What was asked may have reached the connector and its answer was lost: it broke off (`status`), or the
 * connection ended and the connector answered again right after (status 0). After an upload or a removal
 * the message says the change may have been made, and the module lists the fonts again by itself.
 */
export declare class AnswerLostError extends ConnectorError {
  readonly name: 'AnswerLostError';
  constructor(status: number, cause?: unknown, change?: boolean);
  readonly code: 'answer-lost';
}
export declare class UnexpectedAnswerError extends ConnectorError {
  readonly name: 'UnexpectedAnswerError';
  constructor(status: number, sentence: string);
  readonly code: 'unexpected';
}

/** Every concrete error of the module: `switch (error.code)` narrows it to its class. */
export type AnyConnectorError =
  | NotRunningError
  | OtherUserError
  | PermissionDeniedError
  | PermissionNeededError
  | OriginNotAllowedError
  | PairingRefusedError
  | PairingOpenError
  | PairingTimedOutError
  | NotPairedError
  | OutdatedConnectorError
  | UploadBusyError
  | ActivationFailedError
  | NotAFontError
  | UnsupportedTypeError
  | TooLargeError
  | RemovalFailedError
  | InvalidIdError
  | AnswerLostError
  | UnexpectedAnswerError;

/** Whether `value` is one of the module's errors (also of another copy of the module on the page). */
export declare function isConnectorError(value: unknown): value is AnyConnectorError;

export declare function localNetworkPermission(): Promise<LocalNetworkPermissionState>;

/**
 * A client of the connector. It listens to the other tabs and to the permission only while it has store
 * subscribers, listeners of its events, or a call on its way: one made per component needs no `close()`.
 */
export declare class Connector extends EventTarget {
  /** @throws TypeError when `url` is not the loopback's. */
  constructor(options?: ConnectorOptions);
  readonly origin: string;
  readonly url: string;
  readonly minVersion: string;
  readonly permission: () => Promise<LocalNetworkPermissionState>;
  readonly now: () => number;
  readonly locks: LockManagerLike | null;
  readonly promptAfter: number;
  readonly restartWait: number;
  readonly localOrigin: boolean;
  /** The kept token, or ''. */
  readonly token: string;
  /** Whether a token is kept (not whether the connector still knows it). */
  readonly paired: boolean;
  /** Whether the browser's own question is taken to be open. */
  readonly permissionPromptOpen: boolean;

  /** Pairs this browser: the user answers a box in Windows. */
  connect(options?: CallOptions): Promise<{ version: string }>;
  /** Whether the connector runs and knows this browser, without any box in Windows nor question of the browser. */
  status(options?: StatusOptions): Promise<Status>;
  /** Resolves once the connector answers; never pairs. */
  waitUntilRunning(options?: WaitOptions): Promise<Status>;
  list(options?: CallOptions): Promise<Font[]>;
  activate(file: Blob, options?: ActivateOptions): Promise<ActivatedFont>;
  deactivate(id: string, options?: CallOptions): Promise<void>;
  /** Drops the token and the store's fonts; `unpaired` follows when there was one. */
  forget(): void;
  /**
   * Final: stops listening (and closes the `channel` option), and every later call rejects, or throws, with a
   * `DOMException` named `InvalidStateError`. The default instance opens again at the next `connector()`.
   */
  close(): void;
  /** As `close()`. */
  [Symbol.dispose](): void;

  /** Calls `listener` after each change of the snapshot; returns the function that unsubscribes. Bound; throws once closed. */
  readonly subscribe: (listener: () => void) => () => void;
  /** The snapshot now. Bound. */
  readonly getSnapshot: () => ConnectorSnapshot;
  /** The one snapshot a server renders. Bound. */
  readonly getServerSnapshot: () => ConnectorSnapshot;

  addEventListener<K extends keyof ConnectorEventMap>(type: K,
    listener: (this: Connector, event: ConnectorEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof ConnectorEventMap>(type: K,
    listener: (this: Connector, event: ConnectorEventMap[K]) => void,
    options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions): void;
}

/** The page's default Connector, which the functions below use. */
export declare function connector(): Connector;
export declare function connect(options?: CallOptions): Promise<{ version: string }>;
export declare function status(options?: StatusOptions): Promise<Status>;
export declare function waitUntilRunning(options?: WaitOptions): Promise<Status>;
export declare function list(options?: CallOptions): Promise<Font[]>;
export declare function activate(file: Blob, options?: ActivateOptions): Promise<ActivatedFont>;
export declare function deactivate(id: string, options?: CallOptions): Promise<void>;
/** The default instance's store: `useSyncExternalStore(subscribe, getSnapshot, getServerSnapshot)`. */
export declare function subscribe(listener: () => void): () => void;
export declare function getSnapshot(): ConnectorSnapshot;
/** The one snapshot a server renders; it makes no instance and touches no browser global. */
export declare function getServerSnapshot(): ConnectorSnapshot;
