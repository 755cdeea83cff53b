// The requests themselves, and the waits around them. Every listener put on a
// caller's signal is taken off again when its wait ends: a page may pass one
// long-lived signal to any number of calls.
import { AnswerLostError } from './errors.js';

export async function fetchRequest(url, method, headers, signal) {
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
export function xhrRequest(url, method, headers, body, onProgress, signal) {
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
