// The tabs of one browser: the token kept in storage, and the messages the
// tabs send each other about pairings and font changes.
import { CHANNEL_NAME, TOKEN_KEY } from './constants.js';
import { parseJSON } from './transport.js';

// Without BroadcastChannel, font changes travel through this storage key.
const FONTS_KEY = 'velunara.conector.fontes';

// This page's mark on its messages. A BroadcastChannel also delivers to the
// other instances of the same page, whose events are then not remote.
const PAGE = /* @__PURE__ */ Math.random().toString(36).slice(2) + Date.now().toString(36);

export function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    // Reading localStorage throws where cookies are blocked.
    return null;
  }
}

// The kept token: '' for none, undefined when storage refuses to be read.
export function readToken(storage) {
  try {
    return storage?.getItem(TOKEN_KEY) ?? '';
  } catch {
    return undefined;
  }
}

export function writeToken(storage, value) {
  try {
    if (value) storage?.setItem(TOKEN_KEY, value);
    else storage?.removeItem(TOKEN_KEY);
  } catch {
    // Storage blocked (cookies off): the token lives in memory for the
    // page's life.
  }
}

function defaultChannel() {
  try {
    return typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL_NAME) : null;
  } catch {
    return null;
  }
}

// One instance's link to the other tabs while it listens: a BroadcastChannel,
// or else the `storage` events of the window. `heard(message, remote)` gets
// what the others announce; `tokenChanged(oldValue, newValue)` gets a change
// of the token made by another tab when there is no channel. A channel the
// page passed in outlives the link (the instance may listen again); the
// link's own channel closes with it.
export class TabLink {
  #channel = null;
  #ownChannel;
  #storage;
  #storageEvents = null;
  #now;
  #onMessage;
  #onStorage;

  constructor({ channel, storage, storageEvents, now }, heard, tokenChanged) {
    this.#storage = storage;
    this.#now = now;
    this.#ownChannel = channel === undefined;
    this.#channel = channel !== undefined ? channel : defaultChannel();
    if (this.#channel) {
      // Node's channel would keep a process alive; browsers have no unref.
      this.#channel.unref?.();
      // A page's channel without removeEventListener keeps this listener:
      // a closed link ignores it.
      this.#onMessage = (event) => {
        if (this.#channel) heard(event.data, event.data?.page !== PAGE);
      };
      this.#channel.addEventListener('message', this.#onMessage);
      return;
    }
    this.#storageEvents = storageEvents !== undefined ? storageEvents
      : (typeof globalThis.addEventListener === 'function' ? globalThis : null);
    this.#onStorage = (event) => {
      if (event.storageArea && event.storageArea !== this.#storage) return;
      if (event.key === TOKEN_KEY) {
        tokenChanged(event.oldValue, event.newValue);
      } else if (event.key === FONTS_KEY && event.newValue) {
        const message = parseJSON(event.newValue);
        heard({ ...message, type: 'fontschange' }, message?.page !== PAGE);
      }
    };
    this.#storageEvents?.addEventListener('storage', this.#onStorage);
  }

  announce(message) {
    const marked = { ...message, page: PAGE };
    if (this.#channel) {
      try {
        this.#channel.postMessage(marked);
      } catch {
        // A closed channel: the other tabs learn at their next request.
      }
    } else if (message.type === 'fontschange') {
      // Token changes reach the other tabs as storage events by themselves.
      try {
        this.#storage?.setItem(FONTS_KEY, JSON.stringify({ ...marked, at: this.#now(), nonce: Math.random() }));
      } catch {
        // Storage blocked as well: nothing reaches the other tabs.
      }
    }
  }

  close() {
    this.#channel?.removeEventListener?.('message', this.#onMessage);
    if (this.#ownChannel) this.#channel?.close();
    this.#channel = null;
    this.#storageEvents?.removeEventListener('storage', this.#onStorage);
    this.#storageEvents = null;
  }
}
