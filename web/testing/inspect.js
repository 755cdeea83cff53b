// Whether an upload is a single TrueType or OpenType font, and the two names
// the connector takes from its name table, read exactly as the connector
// reads them: the same tests in the same order, the same scores, the same
// clean-up of the names. A page that shows a family from the stand-in sees
// the family the connector would store.
import { trimWhiteSpace } from './text.js';

const MAX_TABLES = 4096;
const MIN_CMAP_LENGTH = 4;
const MIN_HEAD_LENGTH = 54;
const MAX_NAME_TABLE_LENGTH = 4 * 1024 * 1024;
const MAX_NAME_STRING_LENGTH = 1024; // bytes: 512 UTF-16 units
const ENGLISH_UNITED_STATES = 0x0409;

const tag = (bytes, at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
const u16 = (bytes, at) => (bytes[at] << 8) | bytes[at + 1];
const u32 = (bytes, at) => ((bytes[at] << 24) >>> 0) + ((bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]);

// How well a name record serves: the full name (4), then the typographic
// family (16), then the family (1), US English breaking ties; 0 for a
// record that serves neither result.
function nameScore(platformID, languageID, nameID) {
  const base = { 1: 2, 16: 4, 4: 6 }[nameID];
  if (base === undefined || (platformID !== 0 && platformID !== 3)) return 0;
  return languageID === ENGLISH_UNITED_STATES ? base + 1 : base;
}

// A name string: UTF-16 big-endian (an odd last byte ignored), every
// unpaired surrogate U+FFFD, then every character below U+0020 and U+007F
// removed wherever it stands (after decoding: a control unit between two
// halves of a pair leaves two lone surrogates), then White_Space trimmed.
function decodeName(bytes) {
  const units = [];
  for (let k = 0; k + 1 < bytes.length; k += 2) units.push(u16(bytes, k));
  const text = String.fromCharCode(...units).toWellFormed();
  return trimWhiteSpace(Array.from(text).filter((c) => c >= ' ' && c !== '\x7f').join(''));
}

// {ext, family, menu} of the font in `bytes` (a Uint8Array); family and menu
// may be empty. null when the connector would refuse the file as not a
// font.
export function inspectFont(bytes) {
  const size = bytes.length;
  if (size < 12) return null;
  const version = tag(bytes, 0);
  let ext;
  if (version === '\x00\x01\x00\x00' || version === 'true') ext = '.ttf';
  else if (version === 'OTTO') ext = '.otf';
  else return null;
  const numTables = u16(bytes, 4);
  if (numTables === 0 || numTables > MAX_TABLES) return null;
  if (size < 12 + numTables * 16) return null;

  let cmap = false;
  let head = false;
  let names = null;
  for (let i = 0; i < numTables; i += 1) {
    const at = 12 + i * 16;
    const offset = u32(bytes, at + 8);
    const length = u32(bytes, at + 12);
    // Every table, whatever its tag, must lie within the file.
    if (offset + length > size) return null;
    switch (tag(bytes, at)) {
      case 'cmap': cmap = length >= MIN_CMAP_LENGTH; break;
      case 'head': head = length >= MIN_HEAD_LENGTH; break;
      case 'name':
        if (length < 6 || length > MAX_NAME_TABLE_LENGTH) return null;
        names = bytes.subarray(offset, offset + length);
        break;
      default:
    }
  }
  if (!cmap || !head || !names) return null;

  const count = u16(names, 2);
  const storage = u16(names, 4);
  // Every record must be there, even those whose strings are skipped.
  if (names.length < 6 + 12 * count) return null;

  let family = '';
  let menu = '';
  let familyScore = 0;
  let menuScore = 0;
  for (let j = 0; j < count; j += 1) {
    const at = 6 + 12 * j;
    const length = u16(names, at + 8);
    const start = storage + u16(names, at + 10);
    if (start + length > names.length || length === 0 || length > MAX_NAME_STRING_LENGTH) continue;
    const nameID = u16(names, at + 6);
    const score = nameScore(u16(names, at), u16(names, at + 4), nameID);
    if (score === 0) continue;
    // Only a strictly better score replaces a result: among equals the
    // first record wins.
    const forFamily = familyScore < score;
    const forMenu = nameID !== 4 && menuScore < score;
    if (!forFamily && !forMenu) continue;
    const text = decodeName(names.subarray(start, start + length));
    if (!text) continue;
    if (forFamily) {
      family = text;
      familyScore = score;
    }
    if (forMenu) {
      menu = text;
      menuScore = score;
    }
  }
  return { ext, family, menu };
}
