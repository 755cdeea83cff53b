// The browser's local network access permission, and the one rule it brings:
// while the browser may be asking its own question, the page's requests go
// one at a time. The rule holds for the page, whatever number of Connector
// instances it made: a second request while the question is open makes the
// browser fail the first, and the browser does not care which instance sent
// it.
import { untilAborted } from './transport.js';

// How often the permission is read, in a browser whose PermissionStatus has
// no change event, while the browser's question is open.
const POLL_MS = 500;

// The state of the browser's local network access permission for reaching
// the loopback address: 'granted', 'prompt', 'denied', or 'unsupported' when
// the browser has no such permission (or no Permissions API). Chrome and
// Firefox name it 'loopback-network'; Chrome's first releases with the check
// named it 'local-network-access'.
export async function localNetworkPermission() {
  const status = await permissionStatus();
  return status ? status.state : 'unsupported';
}

async function permissionStatus() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions?.query) return null;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return await permissions.query({ name });
    } catch {
      // Unknown name in this browser: try the next one.
    }
  }
  return null;
}

// Calls onState with the permission's state now, then at each change: from
// the PermissionStatus `change` event when `read` is the browser's own
// (localNetworkPermission) and the browser has the event; otherwise, when
// `poll` is set, by reading it every half second. Returns the function that
// stops it.
export function followPermission(read, onState, { poll = false } = {}) {
  let stopped = false;
  let timer;
  let status = null;
  const onChange = () => {
    if (!stopped) onState(status.state);
  };
  const readNow = async () => {
    let state;
    try {
      state = await read();
    } catch {
      return;
    }
    if (!stopped) onState(state);
  };
  const pollNext = () => {
    timer = setTimeout(async () => {
      await readNow();
      if (!stopped) pollNext();
    }, POLL_MS);
  };
  (async () => {
    if (read === localNetworkPermission) {
      let found = null;
      try {
        found = await permissionStatus();
      } catch {
        found = null;
      }
      if (stopped) return;
      if (found && typeof found.addEventListener === 'function' && 'onchange' in found) {
        status = found;
        status.addEventListener('change', onChange);
        onState(status.state);
        return;
      }
    }
    await readNow();
    if (poll && !stopped) pollNext();
  })();
  return () => {
    stopped = true;
    clearTimeout(timer);
    status?.removeEventListener('change', onChange);
  };
}

// ---------------------------------------------------------------- the page's question

// Whether the browser's question is taken to be open, for the whole page; the
// Connector instances follow it through onPromptChange.
let promptOpen = false;
const promptEvents = /* @__PURE__ */ new EventTarget();

export function isPromptOpen() {
  return promptOpen;
}

export function onPromptChange(listener) {
  promptEvents.addEventListener('change', listener);
  return () => promptEvents.removeEventListener('change', listener);
}

function setPromptOpen(open) {
  if (promptOpen === open) return;
  promptOpen = open;
  promptEvents.dispatchEvent(new Event('change'));
}

// The requests of the page sent while the permission read 'prompt', in order.
let turns = Promise.resolve();

// Waits for the requests sent while the permission read 'prompt' before this
// one, anywhere in the page; resolves to the function that lets the next one
// go. An abort while waiting rejects with the signal's reason and lets the
// next one go.
export async function promptTurn(signal) {
  const previous = turns;
  let open;
  const mine = new Promise((resolve) => { open = resolve; });
  turns = previous.then(() => mine);
  let done = false;
  const release = () => {
    if (!done) {
      done = true;
      open();
    }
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
// after `after` ms with the state unchanged, the browser is asking the user
// (`shown`). When the state changes (the user answered), the question is
// closed and `release` lets the next request go. `stop()` ends the watch
// when the request ends.
export function watchPrompt(read, after, release) {
  const watch = { shown: false, stop: undefined };
  let ended = false;
  let holdsOpen = false;
  let timer;
  let unfollow = () => {};
  const close = () => {
    clearTimeout(timer);
    unfollow();
    if (holdsOpen) {
      holdsOpen = false;
      setPromptOpen(false);
    }
  };
  const onState = (state) => {
    if (ended || state === 'prompt') return;
    ended = true;
    close();
    release();
  };
  // An answer given early arrives as a change event, where there is one.
  unfollow = followPermission(read, onState);
  timer = setTimeout(async () => {
    let state;
    try {
      state = await read();
    } catch {
      state = 'prompt';
    }
    if (ended) return;
    if (state !== 'prompt') {
      onState(state);
      return;
    }
    watch.shown = true;
    holdsOpen = true;
    setPromptOpen(true);
    unfollow();
    unfollow = followPermission(read, onState, { poll: true });
  }, after);
  watch.stop = () => {
    if (ended) return;
    ended = true;
    close();
  };
  return watch;
}
