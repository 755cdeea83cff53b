// The requests themselves, and the waits around them. Every listener put on a
// caller's signal is taken off again when its wait ends: a page may pass one
// long-lived signal to any number of calls.
import { AnswerLostError } from './errors.js';

// A request that got no answer, in the only forms a network failure takes: a
// TypeError rejected by fetch, or XMLHttpRequest's error or timeout event.
// `sent` is true when upload progress reported bytes sent: something
// listened and took them. Anything else a request throws is the page's own
// (a missing global, a fault in an injected fetch) and is passed on as it is.
export class NetworkFailure extends Error {
  constructor(cause, sent = false) {
    super('No answer', { cause });
    this.sent = sent;
  }
}

export async function fetchRequest(fetcher, url, method, headers, body, signal) {
  if (typeof fetcher !== 'function') throw new ReferenceError('fetch is not defined here: pass the fetch option');
  // Called outside the try: what it throws at once is the page's own fault.
  const request = fetcher(url, { method, headers, body, signal, cache: 'no-store', credentials: 'omit', mode: 'cors' });
  let response;
  try {
    response = await request;
  } catch (error) {
    if (signal?.aborted) throw signal.reason;
    throw error instanceof TypeError ? new NetworkFailure(error) : error;
  }
  let text;
  try {
    text = await response.text();
  } catch (error) {
    if (signal?.aborted) throw signal.reason;
    // The connector answered, and its answer broke off.
    throw error instanceof TypeError ? new AnswerLostError(response.status, error) : error;
  }
  return { status: response.status, json: parseJSON(text) };
}

// XMLHttpRequest for uploads in a browser: fetch reports no upload progress,
// and that progress also tells whether the body reached a connector.
export function xhrRequest(url, method, headers, body, onProgress, signal) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    let sent = false;
    xhr.open(method, url);
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
    xhr.upload.onprogress = (event) => {
      if (event.loaded > 0) sent = true;
      onProgress?.({ loaded: event.loaded, total: event.lengthComputable ? event.total : (body?.size ?? 0) });
    };
    const onAbort = () => xhr.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    const done = () => signal?.removeEventListener('abort', onAbort);
    xhr.onload = () => {
      done();
      resolve({ status: xhr.status, json: parseJSON(xhr.responseText) });
    };
    xhr.onerror = xhr.ontimeout = () => {
      done();
      // Headers read (readyState 2 or more): the connector answered and its
      // answer broke off; otherwise no answer came at all.
      const error = new TypeError('XMLHttpRequest failed');
      reject(xhr.readyState >= 2 && xhr.status ? new AnswerLostError(xhr.status, error) : new NetworkFailure(error, sent));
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
export function untilAborted(promise, signal) {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

// A pause of `ms`, ended early by the signal (rejecting with its reason).
export function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason);
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal.reason);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// A pause of `ms` less up to a quarter at random: the pages of many tabs and
// browsers that wait for the same connector do not all ask at the same moment.
export function jitter(ms, random = Math.random) {
  return ms * (1 - 0.25 * random());
}

export function parseJSON(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function errorSentence(body) {
  return typeof body?.error === 'string' ? body.error : '';
}
