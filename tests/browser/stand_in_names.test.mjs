// The stand-in connector's reading of font files and of text, case by case:
// which files it refuses as the connector does, which names it takes from
// the name table, and the text rules of its answers (the upload's name, the
// JSON dialect). Its answers as a whole are compared with the real
// connector's by the end-to-end story test_stand_in. Run with `node --test`.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { inspectFont } from '../../web/testing/inspect.js';
import { encodeJSON, firstCodePoints, queryValue, trimWhiteSpace } from '../../web/testing/text.js';

const TRUETYPE = '\x00\x01\x00\x00';
const US = 0x0409;
const BR = 0x0416;

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const zeros = (n) => new Uint8Array(n);
const utf16 = (text) => {
  const out = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i += 1) {
    out[2 * i] = text.charCodeAt(i) >> 8;
    out[2 * i + 1] = text.charCodeAt(i) & 0xff;
  }
  return out;
};

// An sfnt file: the offset table, the directory and the tables one after
// another (no padding: the connector tests neither alignment nor
// checksums). `tables`: [tag, bytes]; `lengths` overrides a table's length
// in the directory.
function sfnt(tables, { version = TRUETYPE, numTables = tables.length, lengths = {} } = {}) {
  const directory = 12 + 16 * tables.length;
  const size = directory + tables.reduce((n, [, bytes]) => n + bytes.length, 0);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  out.set(ascii(version), 0);
  view.setUint16(4, numTables);
  let offset = directory;
  tables.forEach(([tag, bytes], i) => {
    out.set(ascii(tag), 12 + 16 * i);
    view.setUint32(12 + 16 * i + 8, offset);
    view.setUint32(12 + 16 * i + 12, lengths[tag] ?? bytes.length);
    out.set(bytes, offset);
    offset += bytes.length;
  });
  return out;
}

// A name table: records [platformID, languageID, nameID, text or raw
// bytes, offset?] with their strings stored in order after the records.
function nameTable(records, { count = records.length } = {}) {
  const strings = records.map(([, , , text]) => (typeof text === 'string' ? utf16(text) : text));
  const storage = 6 + 12 * records.length;
  const out = new Uint8Array(storage + strings.reduce((n, s) => n + s.length, 0));
  const view = new DataView(out.buffer);
  view.setUint16(2, count);
  view.setUint16(4, storage);
  let at = 0;
  records.forEach(([platform, language, nameID, , offset], i) => {
    const r = 6 + 12 * i;
    view.setUint16(r, platform);
    view.setUint16(r + 2, platform === 3 ? 1 : 0);
    view.setUint16(r + 4, language);
    view.setUint16(r + 6, nameID);
    view.setUint16(r + 8, strings[i].length);
    view.setUint16(r + 10, offset ?? at);
    out.set(strings[i], storage + at);
    at += strings[i].length;
  });
  return out;
}

const font = (names = [[3, US, 1, 'Serra']], options = {}) =>
  sfnt([['cmap', zeros(4)], ['head', zeros(54)], ['name', nameTable(names)]], options);

// ---------------------------------------------------------------- files refused or taken

// [case, bytes, extension or null when refused]
const files = [
  ['eleven bytes', font().subarray(0, 11), null],
  ['TrueType, 00 01 00 00', font(), '.ttf'],
  ["TrueType, 'true'", font(undefined, { version: 'true' }), '.ttf'],
  ["OpenType with CFF, 'OTTO'", font(undefined, { version: 'OTTO' }), '.otf'],
  ["a collection, 'ttcf'", font(undefined, { version: 'ttcf' }), null],
  ["WOFF, 'wOFF'", font(undefined, { version: 'wOFF' }), null],
  ['no tables', font(undefined, { numTables: 0 }), null],
  ['4097 tables', font(undefined, { numTables: 4097 }), null],
  ['a directory shorter than numTables', font(undefined, { numTables: 100 }), null],
  ['a table ending one byte past the file', font().subarray(0, font().length - 1), null],
  ['a table of another tag past the file', sfnt([['cmap', zeros(4)], ['head', zeros(54)],
    ['name', nameTable([])], ['glyf', zeros(8)]], { lengths: { glyf: 9 } }), null],
  ["'cmap' of 3 bytes", sfnt([['cmap', zeros(3)], ['head', zeros(54)], ['name', nameTable([])]]), null],
  ["'head' of 53 bytes", sfnt([['cmap', zeros(4)], ['head', zeros(53)], ['name', nameTable([])]]), null],
  ["no 'cmap'", sfnt([['head', zeros(54)], ['name', nameTable([])]]), null],
  ["no 'name'", sfnt([['cmap', zeros(4)], ['head', zeros(54)]]), null],
  ["'name' of 5 bytes", sfnt([['cmap', zeros(4)], ['head', zeros(54)], ['name', zeros(5)]]), null],
  ["'name' of 6 bytes, no records", sfnt([['cmap', zeros(4)], ['head', zeros(54)], ['name', zeros(6)]]), '.ttf'],
  ["'name' over 4 MiB", sfnt([['cmap', zeros(4)], ['head', zeros(54)], ['name', zeros(4 * 1024 * 1024 + 1)]]), null],
  ["a later 'cmap' of 2 bytes", sfnt([['cmap', zeros(4)], ['head', zeros(54)], ['name', nameTable([])],
    ['cmap', zeros(2)]]), null],
  ['a name table too short for its count', sfnt([['cmap', zeros(4)], ['head', zeros(54)],
    ['name', nameTable([[3, US, 1, 'Serra']], { count: 2 })]]), null],
];

for (const [name, bytes, ext] of files) {
  test(`a file: ${name} is ${ext ?? 'refused'}`, () => {
    const found = inspectFont(bytes);
    assert.equal(found?.ext ?? null, ext);
  });
}

// ---------------------------------------------------------------- names

const long = (n) => 'a'.repeat(n);

// [case, name records, family, menu]
const names = [
  ['the full name is the family, the family name the menu', [[3, US, 1, 'Serra'], [3, US, 4, 'Serra Negrito']],
    'Serra Negrito', 'Serra'],
  ['a typographic family beats a US family, which is then not even read',
    [[3, BR, 16, 'Serra'], [3, US, 1, 'Serra Text']], 'Serra', 'Serra'],
  ['among equals the first wins', [[3, US, 1, 'Primeira'], [3, US, 1, 'Segunda']], 'Primeira', 'Primeira'],
  ['US English breaks a tie', [[3, BR, 1, 'Serra BR'], [3, US, 1, 'Serra US']], 'Serra US', 'Serra US'],
  ['Unicode platform counts, Macintosh does not', [[1, 0, 4, 'Mac'], [0, US, 1, 'Unicode']], 'Unicode', 'Unicode'],
  ['only Macintosh names: none', [[1, 0, 1, 'Mac'], [1, 0, 4, 'Mac Regular']], '', ''],
  ['other name IDs are not read', [[3, US, 2, 'Regular'], [3, US, 6, 'Serra-Regular']], '', ''],
  ['a blank record is skipped and leaves the scores', [[3, US, 4, ' \t \u00a0'], [3, BR, 1, 'Serra']], 'Serra', 'Serra'],
  ['control characters go wherever they stand', [[3, US, 1, 'Ser\tra\u007f\u0001']], 'Serra', 'Serra'],
  ['White_Space is trimmed at both ends, kept inside', [[3, US, 1, '\u3000\u0085 Serra  Negrito\u2029 ']],
    'Serra  Negrito', 'Serra  Negrito'],
  ['a zero width no-break space is not White_Space', [[3, US, 1, '\ufeffSerra']], '\ufeffSerra', '\ufeffSerra'],
  ['a lone surrogate becomes U+FFFD', [[3, US, 1, 'Se\ud800rra']], 'Se\ufffdrra', 'Se\ufffdrra'],
  ['a control unit between two halves leaves two lone surrogates', [[3, US, 1, 'A\ud83d\u0009\ude00']],
    'A\ufffd\ufffd', 'A\ufffd\ufffd'],
  ['a pair stays one character', [[3, US, 1, 'Emoji \ud83d\ude00']], 'Emoji \ud83d\ude00', 'Emoji \ud83d\ude00'],
  ['a string of 1024 bytes is used', [[3, US, 1, long(512)]], long(512), long(512)],
  ['a string of 1025 bytes is skipped', [[3, US, 4, Uint8Array.of(...utf16(long(512)), 0x41)], [3, US, 1, 'Curto']],
    'Curto', 'Curto'],
  ['a string of 1 byte decodes to nothing', [[3, US, 4, Uint8Array.of(0x41)], [3, US, 1, 'Serra']], 'Serra', 'Serra'],
  ['an odd last byte is ignored', [[3, US, 1, Uint8Array.of(0, 0x53, 0, 0x65, 0x72)]], 'Se', 'Se'],
  ['a string running past the table is skipped', [[3, US, 4, 'Fora', 400], [3, US, 1, 'Serra']], 'Serra', 'Serra'],
];

for (const [name, records, family, menu] of names) {
  test(`names: ${name}`, () => {
    assert.deepEqual(inspectFont(font(records)), { ext: '.ttf', family, menu });
  });
}

// ---------------------------------------------------------------- the upload's name

const bytes = (...values) => Uint8Array.from(values);

// [case, bytes of the name, characters kept, the name]
const uploadNames = [
  ['valid UTF-8', new TextEncoder().encode('Ação 😀'), 150, 'Ação 😀'],
  ['each invalid byte is one U+FFFD', bytes(0x41, 0xff, 0xe2, 0x82, 0x41), 150, 'A\ufffd\ufffd\ufffdA'],
  ['an overlong sequence', bytes(0xc0, 0xaf), 150, '\ufffd\ufffd'],
  ['an encoded surrogate', bytes(0xed, 0xa0, 0x80), 150, '\ufffd\ufffd\ufffd'],
  ['above U+10FFFF', bytes(0xf4, 0x90, 0x80, 0x80), 150, '\ufffd\ufffd\ufffd\ufffd'],
  ['the first 150 characters, a pair counting once', new TextEncoder().encode('😀'.repeat(200)), 150, '😀'.repeat(150)],
  ['invalid bytes count as characters when cut', bytes(0xff, 0xff, 0x41), 2, '\ufffd\ufffd'],
];

for (const [name, raw, n, expected] of uploadNames) {
  test(`the upload's name: ${name}`, () => {
    assert.equal(firstCodePoints(raw, n), expected);
  });
}

// [raw query, the value of "nome" or null]
const queries = [
  ['nome=Minha+Fonte', 'Minha Fonte'],
  ['nome=Minha%20Fonte&nome=Outra', 'Minha Fonte'],
  ['x=1&nome=%41%c3%a7', 'Aç'],
  ['nome=%zz&nome=Segunda', 'Segunda'],
  ['nome=a;b&nome=c', 'c'],
  ['nome', ''],
  ['nom%65=Escapado', 'Escapado'],
  ['Nome=Maiuscula', null],
  ['', null],
];

for (const [query, expected] of queries) {
  test(`the query ${JSON.stringify(query)} names ${JSON.stringify(expected)}`, () => {
    const value = queryValue(query, 'nome');
    assert.equal(value === null ? null : value.toString('utf8'), expected);
  });
}

test('the name is trimmed of White_Space only', () => {
  assert.equal(trimWhiteSpace('\u0085\u00a0 Minha Fonte \u2028\u3000'), 'Minha Fonte');
  assert.equal(trimWhiteSpace('\ufeffMinha\u200b'), '\ufeffMinha\u200b');
  assert.equal(trimWhiteSpace(' \t\r\n'), '');
});

// ---------------------------------------------------------------- the JSON dialect

// [value, as the connector writes it]
const encodings = [
  [{ family: 'A <b> & c' }, '{"family":"A \\u003cb\\u003e \\u0026 c"}'],
  [{ family: 'line\u2028para\u2029' }, '{"family":"line\\u2028para\\u2029"}'],
  [{ family: 'q"b\\\n\r\t\b\f\u0001\u001f' }, '{"family":"q\\"b\\\\\\n\\r\\t\\b\\f\\u0001\\u001f"}'],
  [{ family: 'del\u007f é 😀 /' }, '{"family":"del\u007f é 😀 /"}'],
  [{ id: 'a', menu: undefined, active: true }, '{"id":"a","active":true}'],
  [{ fonts: [], version: '1.0.1' }, '{"fonts":[],"version":"1.0.1"}'],
];

for (const [value, expected] of encodings) {
  test(`JSON: ${expected}`, () => {
    assert.equal(encodeJSON(value), expected);
  });
}
