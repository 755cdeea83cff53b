// Text as the connector reads and writes it: UTF-8 decoded with one U+FFFD
// per byte that is not part of a well-formed sequence, the Unicode
// White_Space set, the query string's escapes, and the JSON dialect of its
// answers. JavaScript's own helpers differ in each of these (TextDecoder
// replaces a whole broken sequence once, trim() knows another set,
// JSON.stringify leaves < > & and U+2028 as they are), and the stand-in's
// answers must be the connector's byte for byte.

const REPLACEMENT = 0xfffd;

// The character that starts at bytes[i], and how many bytes it takes: the
// well-formed sequences of Unicode's table 3-7, anything else one U+FFFD
// for one byte, so that decoding resumes at the very next byte.
function decodeAt(bytes, i) {
  const b0 = bytes[i];
  if (b0 < 0x80) return [b0, 1];
  let length;
  let low = 0x80;
  let high = 0xbf;
  let c;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
    c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    c = b0 & 0x0f;
    if (b0 === 0xe0) low = 0xa0;
    if (b0 === 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    c = b0 & 0x07;
    if (b0 === 0xf0) low = 0x90;
    if (b0 === 0xf4) high = 0x8f;
  } else {
    return [REPLACEMENT, 1];
  }
  if (bytes.length - i < length) return [REPLACEMENT, 1];
  if (bytes[i + 1] < low || bytes[i + 1] > high) return [REPLACEMENT, 1];
  c = (c << 6) | (bytes[i + 1] & 0x3f);
  for (let k = 2; k < length; k += 1) {
    const b = bytes[i + k];
    if ((b & 0xc0) !== 0x80) return [REPLACEMENT, 1];
    c = (c << 6) | (b & 0x3f);
  }
  return [c, length];
}

// The first `n` characters of the UTF-8 `bytes`, as a string; every invalid
// byte counts as one character and becomes U+FFFD.
export function firstCodePoints(bytes, n = Infinity) {
  const out = [];
  for (let i = 0; i < bytes.length && out.length < n;) {
    const [c, length] = decodeAt(bytes, i);
    out.push(String.fromCodePoint(c));
    i += length;
  }
  return out.join('');
}

// Unicode's White_Space property.
export function isWhiteSpace(c) {
  return (c >= 0x09 && c <= 0x0d) || c === 0x20 || c === 0x85 || c === 0xa0 || c === 0x1680
    || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f
    || c === 0x3000;
}

// `text` without White_Space at either end; what lies between is kept.
export function trimWhiteSpace(text) {
  const chars = Array.from(text);
  let start = 0;
  let end = chars.length;
  while (start < end && isWhiteSpace(chars[start].codePointAt(0))) start += 1;
  while (end > start && isWhiteSpace(chars[end - 1].codePointAt(0))) end -= 1;
  return chars.slice(start, end).join('');
}

const hexValue = (c) => {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  const lower = c | 0x20;
  return lower >= 0x61 && lower <= 0x66 ? lower - 0x61 + 10 : -1;
};

// The bytes of `text` (a URL's ASCII) with its percent escapes resolved and,
// in a query, '+' read as a blank; null for a '%' not followed by two
// hexadecimal digits.
export function percentDecode(text, plusIsSpace = false) {
  const raw = Buffer.from(text, 'latin1');
  const out = [];
  for (let i = 0; i < raw.length; i += 1) {
    const c = raw[i];
    if (c === 0x2b && plusIsSpace) {
      out.push(0x20);
    } else if (c === 0x25) {
      if (raw.length - i < 3) return null;
      const hi = hexValue(raw[i + 1]);
      const lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return null;
      out.push(hi * 16 + lo);
      i += 2;
    } else {
      out.push(c);
    }
  }
  return Buffer.from(out);
}

// The bytes of the first value of `key` in a raw query string, or null
// when it has none. Pairs holding a ';', and pairs whose name or value has
// a broken escape, are passed over.
export function queryValue(rawQuery, key) {
  for (const pair of rawQuery.split('&')) {
    if (!pair || pair.includes(';')) continue;
    const eq = pair.indexOf('=');
    const name = percentDecode(eq < 0 ? pair : pair.slice(0, eq), true);
    const value = percentDecode(eq < 0 ? '' : pair.slice(eq + 1), true);
    if (name && value && name.toString('latin1') === key) return value;
  }
  return null;
}

// A string in the connector's JSON dialect: < > & and the two separators
// that end a line in JavaScript escaped, lower-case hexadecimal throughout.
function jsonString(text) {
  return JSON.stringify(text.toWellFormed())
    .replace(/[<>&\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

// `value` (objects in their members' order, arrays, strings, booleans) as
// the connector writes it: compact, members whose value is undefined left
// out.
export function encodeJSON(value) {
  if (typeof value === 'string') return jsonString(value);
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (value === null) return 'null';
  if (Array.isArray(value)) return '[' + value.map(encodeJSON).join(',') + ']';
  const members = Object.entries(value).filter(([, v]) => v !== undefined);
  return '{' + members.map(([k, v]) => jsonString(k) + ':' + encodeJSON(v)).join(',') + '}';
}

// Orders two strings by their UTF-8 bytes, as the connector sorts families.
export function byUTF8(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}
