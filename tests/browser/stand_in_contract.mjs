// One scenario of requests, run against the real connector or against the
// stand-in (@velunara/conector/testing), written out as a transcript of what
// a page could read of each answer: its status, its headers and its body.
// tests/e2e/test_stand_in.py runs it both ways and compares the two.
//
//   node stand_in_contract.mjs --real FONT...      the connector on 127.0.0.1:47736
//   node stand_in_contract.mjs --stand-in FONT...  a stand-in started here
//
// FONT...: font files to upload, in order. Pairing asks the user: against
// the real connector the script prints "wait-box" when a pairing box must
// be on screen and "answer yes" or "answer no" when it must be answered, and
// reads one line on stdin ("shown", "answered") once that is done; against
// the stand-in it plays the user itself. The last line printed is
// "transcript " followed by the transcript as JSON.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { createInterface } from 'node:readline';

import { startFakeConnector } from '../../web/testing.js';

const ORIGIN = 'https://velunara.com.br';
const OTHER_ORIGIN = 'https://www.velunara.com.br';
const OCTET = 'application/octet-stream';
// What a page reads of no use to compare: when, and how the connection
// goes on. The length is checked against the body instead, since the
// bodies are compared without the visibility check's answer.
const UNCOMPARED = new Set(['date', 'connection', 'keep-alive', 'content-length', 'transfer-encoding']);

const [mode, ...fontPaths] = process.argv.slice(2);
if (!['--real', '--stand-in'].includes(mode) || fontPaths.length < 2) {
  console.error('usage: stand_in_contract.mjs --real|--stand-in FONT FONT...');
  process.exit(2);
}
const fontFiles = fontPaths.map((path) => readFileSync(path));

// ------------------------------------------------------------ the user at the box

// Against the real connector, the test at the other end of stdin and
// stdout finds the box and answers it.
function boxesOnScreen() {
  const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  const say = async (line, expected) => {
    console.log(line);
    const { value, done } = await lines.next();
    if (done || value !== expected) throw new Error(`after "${line}": ${done ? 'no answer' : value}`);
  };
  return {
    waitBox: () => say('wait-box', 'shown'),
    answer: (reply) => say(`answer ${reply}`, 'answered'),
    close: () => process.stdin.destroy(),
  };
}

// Against the stand-in, the script is the user: a box is "shown" while the
// stand-in's pairing waits for its answer.
function boxesPlayedHere() {
  const open = [];
  let shown = null;
  return {
    pairing: () => new Promise((resolve) => {
      open.push(resolve);
      shown?.();
    }),
    waitBox: () => (open.length ? Promise.resolve() : new Promise((resolve) => { shown = resolve; })),
    answer: async (reply) => open.shift()(reply === 'yes'),
    close: () => {},
  };
}

// ------------------------------------------------------------ requests

// One request on a connection of its own, with exactly the headers given
// (Host included), and its whole answer. `body`: bytes, or a function that
// writes the body itself to the request and ends it.
function send(port, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers, setHost: false, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    if (typeof body === 'function') body(req);
    else req.end(body);
  });
}

// ------------------------------------------------------------ the scenario

async function scenario(port, boxes) {
  const host = `127.0.0.1:${port}`;
  const page = (origin = ORIGIN) => ({ Host: host, Origin: origin, 'X-Letravento': '1' });
  const steps = [];
  let token = '';
  const record = (step, answer) => {
    const headers = Object.fromEntries(Object.entries(answer.headers).filter(([name]) => !UNCOMPARED.has(name)));
    const declared = answer.headers['content-length'];
    let body = answer.body.toString('utf8');
    if (token) body = body.replaceAll(token, '<token>');
    // The visibility check's answer is the machine's, not the interface's:
    // the stand-in takes it from an option.
    body = body.replace(/,"visibleToApplications":(?:true|false)\}/, '}');
    steps.push({ step, status: answer.status, headers, body,
      lengthAsSent: declared === undefined ? answer.body.length === 0 : Number(declared) === answer.body.length });
    return answer;
  };
  const ask = async (step, method, path, headers, body) => record(step, await send(port, method, path, headers, body));
  const withToken = (origin = ORIGIN, value = token) => ({ ...page(origin), Authorization: `Bearer ${value}` });

  // The gate.
  await ask('preflight', 'OPTIONS', '/v1/fontes', {
    Host: host, Origin: ORIGIN, 'Access-Control-Request-Method': 'POST',
    'Access-Control-Request-Headers': 'authorization,content-type,x-letravento',
  });
  await ask('preflight of another path', 'OPTIONS', '/x', { Host: host, Origin: ORIGIN });
  await ask('foreign origin', 'GET', '/v1/fontes', page('https://example.com'));
  await ask('allowed origin with a slash', 'GET', '/v1/fontes', page(ORIGIN + '/'));
  await ask('no origin', 'GET', '/v1/fontes', { Host: host, 'X-Letravento': '1' });
  await ask('host by name', 'GET', '/v1/fontes', { ...page(), Host: `localhost:${port}` });
  await ask('no marker', 'GET', '/v1/fontes', { Host: host, Origin: ORIGIN });
  await ask('marker not 1', 'GET', '/v1/fontes', { ...page(), 'X-Letravento': 'true' });
  await ask('no token', 'GET', '/v1/fontes', page());
  await ask('unknown route without a token', 'PUT', '/v1/fontes', page());

  // Pairing: a second request while the box is open, the user's No, then
  // Yes.
  const refused = send(port, 'POST', '/v1/conectar', page());
  await boxes.waitBox();
  await ask('pairing while a box is open', 'POST', '/v1/conectar', page());
  await boxes.answer('no');
  record('pairing refused', await refused);
  const approved = send(port, 'POST', '/v1/conectar', page());
  await boxes.waitBox();
  await boxes.answer('yes');
  const paired = await approved;
  token = JSON.parse(paired.body).token;
  record('pairing approved', paired);

  // The bearer test.
  await ask('an unknown token', 'GET', '/v1/fontes', withToken(ORIGIN, randomBytes(32).toString('hex')));
  await ask("the token from the other origin", 'GET', '/v1/fontes', withToken(OTHER_ORIGIN));
  await ask('the scheme in lower case', 'GET', '/v1/fontes', { ...page(), Authorization: `bearer ${token}` });
  await ask('the token in upper case', 'GET', '/v1/fontes', withToken(ORIGIN, token.toUpperCase()));
  await ask('empty list', 'GET', '/v1/fontes', withToken());
  await ask('list by an escaped path', 'GET', '/v1/%66ontes', withToken());
  await ask('unknown route', 'GET', '/v1/conectar', withToken());
  await ask('list with a slash', 'GET', '/v1/fontes/', withToken());

  // Uploads refused before the body.
  await ask('upload as text', 'POST', '/v1/fontes', { ...withToken(), 'Content-Type': `${OCTET}; charset=binary` }, fontFiles[0]);
  await ask('upload without a type', 'POST', '/v1/fontes', withToken(), fontFiles[0]);
  await ask('upload declared too large', 'POST', '/v1/fontes',
    { ...withToken(), 'Content-Type': OCTET, 'Content-Length': '134217729' }, (req) => req.flushHeaders());
  await ask('not a font', 'POST', '/v1/fontes', { ...withToken(), 'Content-Type': OCTET }, Buffer.from('ttcf\0\0\0\0not a font'));

  // The first font, sent in two halves: between them the upload holds the
  // connector's one upload, and another is refused.
  const [first, ...others] = fontFiles;
  const held = await uploadHoldingTheGate(port, withToken(), first, '?nome=Primeira');
  record('upload while another is sent', held.busy);
  const stored = JSON.parse(record('upload of a real font', await held.done).body);

  // The others, each with a name the connector uses only when the file
  // names no family: spaces around it, and longer than it keeps.
  const name = encodeURIComponent(`  ${'Nome ção '.repeat(20)}  `);
  const ids = [stored.id];
  for (const [i, bytes] of others.entries()) {
    const answer = await ask(`upload of font ${i + 2}`, 'POST', `/v1/fontes?nome=${name}&nome=outro`,
      { ...withToken(), 'Content-Type': OCTET }, bytes);
    ids.push(JSON.parse(answer.body).id);
  }
  await ask('the same font again, another name', 'POST', '/v1/fontes?nome=Outra',
    { ...withToken(), 'Content-Type': OCTET }, first);
  await ask('list of the fonts', 'GET', '/v1/fontes', withToken());

  // Removal.
  await ask('removal of an id in upper case', 'DELETE', '/v1/fontes/' + stored.id.toUpperCase(), withToken());
  await ask('removal with a trailing slash', 'DELETE', `/v1/fontes/${stored.id}/`, withToken());
  await ask('removal without an id', 'DELETE', '/v1/fontes/', withToken());
  await ask('removal without the slash', 'DELETE', '/v1/fontes', withToken());
  await ask('removal of a font not held', 'DELETE', '/v1/fontes/' + 'e'.repeat(64), withToken());
  await ask('removal without a token', 'DELETE', '/v1/fontes/' + stored.id, page());
  for (const [i, id] of ids.entries()) await ask(`removal of font ${i + 1}`, 'DELETE', '/v1/fontes/' + id, withToken());
  await ask('list after the removals', 'GET', '/v1/fontes', withToken());
  return steps;
}

// Sends the first half of `bytes` as an upload and keeps it open while
// another upload (with an empty body, so that it holds nothing for long if
// it got there first) is sent until it is refused as busy; then sends the
// rest. The real connector takes its gate when the headers arrive, on a
// thread of its own: the other upload is tried again until it meets the
// held gate.
async function uploadHoldingTheGate(port, headers, bytes, query) {
  for (let attempt = 0; attempt < 3; attempt += 1) {
    let finish;
    const done = send(port, 'POST', '/v1/fontes' + query, { ...headers, 'Content-Type': OCTET }, (req) => {
      req.write(bytes.subarray(0, bytes.length >> 1));
      finish = () => req.end(bytes.subarray(bytes.length >> 1));
    });
    let settled = false;
    done.then(() => { settled = true; }, () => { settled = true; });
    for (let tries = 0; tries < 40 && !settled; tries += 1) {
      await new Promise((resolve) => { setTimeout(resolve, 250); });
      const other = await send(port, 'POST', '/v1/fontes', { ...headers, 'Content-Type': OCTET }, Buffer.alloc(0));
      if (other.status === 409) {
        finish();
        return { busy: other, done };
      }
    }
    // The held upload met the other one's gate itself: start again.
    finish?.();
    await done.catch(() => {});
  }
  throw new Error('no upload was ever refused as busy');
}

// ------------------------------------------------------------ main

let port = 47736;
let boxes;
let fake;
if (mode === '--real') {
  boxes = boxesOnScreen();
} else {
  boxes = boxesPlayedHere();
  fake = await startFakeConnector({ pairing: boxes.pairing });
  ({ port } = fake);
}
try {
  const steps = await scenario(port, boxes);
  console.log('transcript ' + JSON.stringify(steps));
} finally {
  boxes.close();
  await fake?.close();
}
