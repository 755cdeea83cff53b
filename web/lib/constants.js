// The connector's fixed facts, and the names the module uses in the browser.

export const CONNECTOR_URL = 'http://127.0.0.1:47736';
export const ALLOWED_ORIGINS = Object.freeze(['https://velunara.com.br', 'https://www.velunara.com.br']);
// The connector refuses bodies above this size (128 MiB, this value included).
export const MAX_FONT_BYTES = 134217728;
// The connector keeps this many characters of the name and drops the rest.
export const MAX_NAME_LENGTH = 150;
export const TOKEN_KEY = 'velunara.conector.token';
// The interface this module was written against, and the oldest one it works
// with: a connector that reports an older version must be updated.
export const INTERFACE_VERSION = '1.0.1';
export const MIN_INTERFACE_VERSION = '1.0.1';
// The tabs of one browser tell each other about pairings and font changes on
// this channel, and take this lock around an upload.
export const CHANNEL_NAME = 'velunara.conector';
export const UPLOAD_LOCK = 'velunara.conector.upload';

export const FONT_ID = /^[0-9a-f]{64}$/;
