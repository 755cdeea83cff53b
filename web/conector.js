// Client of the Velunara font connector, for the pages of the Letravento web
// application. Plain ES modules: no dependencies, no build step.
//
//   import { connect, list, activate, deactivate } from './conector.js';
//
// Every failure of the connector, or of reaching it, is a ConnectorError
// subclass with a `code`, a `message` in Brazilian Portuguese for the page's
// user and, when the connector answered with one, the connector's own
// sentence in `connectorMessage`. A cancelled call rejects with its signal's
// reason, as the platform's own calls do; a fault of the page's own code (any
// exception but a network failure) comes out as itself, and a call of a
// closed instance rejects with an InvalidStateError. The guide for the web
// application's developers is docs/web.md.
//
// The parts, under lib/: constants, errors, permission (the browser's
// permission and the page's one queue while it may ask), tabs (the token's
// storage and the messages between tabs), transport (the requests and the
// waits), connector (the Connector, its store and the default instance).

export {
  CONNECTOR_URL, ALLOWED_ORIGINS, MAX_FONT_BYTES, MAX_NAME_LENGTH, TOKEN_KEY, INTERFACE_VERSION,
  MIN_INTERFACE_VERSION, CHANNEL_NAME, UPLOAD_LOCK,
} from './lib/constants.js';
export {
  ConnectorError, isConnectorError, NotRunningError, LocalNetworkPermissionError, OriginNotAllowedError,
  PairingRefusedError, PairingOpenError, PairingTimedOutError, NotPairedError, OutdatedConnectorError,
  OtherUserError, UploadBusyError, ActivationFailedError, NotAFontError, UnsupportedTypeError, TooLargeError,
  RemovalFailedError, InvalidIdError, AnswerLostError, UnexpectedAnswerError,
} from './lib/errors.js';
export { localNetworkPermission } from './lib/permission.js';
export {
  Connector, connector, connect, status, waitUntilRunning, list, activate, deactivate,
  subscribe, getSnapshot, getServerSnapshot,
} from './lib/connector.js';
