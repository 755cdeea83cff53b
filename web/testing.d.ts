// Types of the stand-in connector (testing.js), `@velunara/conector/testing`:
// Node.js only, for a page's tests and its local development. The guide is
// docs/web.md.
import type { Font } from './conector.js';

/** A route of the connector, as the script names it. */
export type FakeRoute = 'pairing' | 'list' | 'upload' | 'removal';

/** A font as the stand-in stores it: the upload's answer without `active`. */
export interface FakeStoredFont {
  readonly id: string;
  readonly family: string;
  readonly ext: '.ttf' | '.otf';
  readonly menu?: string;
}

/** What a test scripts; every member may be changed later with `set()`. */
export interface FakeConnectorScript {
  /** The page origins its gate admits (the two allowed origins); others get 403. */
  origins?: readonly string[];
  /**
   * How the user answers the pairing box: `'approve'` (default), `'refuse'` (403), `'open'` (a box
   * is already open: 409), `'expire'` (answered after the request ran out: 410), or a function given
   * the page's origin whose result (awaited) approves when it is `true`. While it runs, the box is
   * open: another pairing gets 409.
   */
  pairing?: 'approve' | 'refuse' | 'open' | 'expire' | ((origin: string) => boolean | Promise<boolean>);
  /** The connector of another Windows user (`'account'`) or session (`'session'`): 421 on every route. */
  otherUser?: false | 'account' | 'session';
  /** Another browser's upload holds the connector: `true` for every upload, or a count of the next ones. */
  uploadBusy?: boolean | number;
  /** Activation fails after the file was found to be a font (409). */
  activationFails?: boolean;
  /** Removing a font it holds fails (409). */
  removalFails?: boolean;
  /** The upload answer's `visibleToApplications` (true); `undefined` leaves it out. */
  visibleToApplications?: boolean | undefined | ((font: FakeStoredFont) => boolean | undefined | Promise<boolean | undefined>);
  /** Ms each answer of a route waits after it was made (0): a number for every route, or per route. */
  delay?: number | Partial<Record<FakeRoute, number>>;
  /**
   * Cuts an upload's connection once this many bytes of its body arrived, nothing stored; with
   * `downFor`, the stand-in then goes away for that many ms, as a restart.
   */
  cutUpload?: number | { after: number; downFor?: number } | undefined;
  /** Routes whose answers are cut after their headers, the change made: the page's answer is lost. */
  cutAnswer?: FakeRoute | readonly FakeRoute[];
  /** The interface version it names ('1.0.1'). */
  version?: string;
}

export interface FakeConnectorOptions extends FakeConnectorScript {
  /** The port on 127.0.0.1 (0: a free one, chosen when it starts). */
  port?: number;
}

/** A request the stand-in received. */
export interface FakeRequest {
  readonly method: string;
  /** The request target: path and query as sent. */
  readonly url: string;
  /** The headers, names in lower case. */
  readonly headers: Readonly<Record<string, string | string[] | undefined>>;
  /** The status answered; undefined while unanswered, or when no answer went out. */
  readonly status: number | undefined;
}

export interface FakeConnector {
  /** `http://127.0.0.1:<port>`: the `url` option of a `Connector`. */
  readonly url: string;
  readonly port: number;
  /** The fonts it holds, as `list()` gives them. */
  readonly fonts: readonly Readonly<Font>[];
  /** Every request received, in order. */
  readonly requests: readonly FakeRequest[];
  /** Changes the script for the requests that follow. */
  set(changes: FakeConnectorScript): void;
  /** A token for `origin` (the first admitted origin), as if its page had paired: for a test that starts paired. */
  pair(origin?: string): string;
  /** Forgets every paired browser: every token then gets 401. */
  forget(): void;
  /**
   * Goes away (connections refused, open ones cut) and comes back on the same port after
   * `downFor` ms (1000), with its paired browsers and its fonts. Resolves when it is back.
   */
  restart(options?: { downFor?: number }): Promise<void>;
  /** Stops it; open connections are cut. */
  close(): Promise<void>;
}

/** Starts a stand-in connector on 127.0.0.1; resolves once it listens. */
export declare function startFakeConnector(options?: FakeConnectorOptions): Promise<FakeConnector>;
