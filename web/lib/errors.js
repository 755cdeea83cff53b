// Every failure of the connector, or of reaching it, is a ConnectorError
// subclass with a `code`, a `message` in Brazilian Portuguese for the page's
// user and, when the connector answered with one, the connector's own
// sentence in `connectorMessage`. Faults of the page's own code are not
// wrapped: they pass on as they are.
//
// Each class names itself with a literal: a minifier renames the classes, and
// monitoring tools group errors by `name`.

// Marks the module's errors, also those of another copy of the module on the
// same page (where `instanceof` fails).
const BRAND = Symbol.for('velunara.conector.error');

export class ConnectorError extends Error {
  constructor(code, message, { status = 0, connectorMessage = '', cause } = {}) {
    super(connectorMessage || message, cause ? { cause } : undefined);
    this.name = 'ConnectorError';
    this.code = code;
    this.status = status;
    // The sentence the connector sent, word for word, or '' when it sent none.
    this.connectorMessage = connectorMessage;
  }

  get [BRAND]() {
    return true;
  }
}

// Whether `value` is one of the module's errors; `switch (error.code)` then
// narrows it to its class.
export function isConnectorError(value) {
  return typeof value === 'object' && value !== null && value[BRAND] === true && typeof value.code === 'string';
}

// Nothing reached a running connector: the connection was refused and, when
// the connector had been seen running or the request was a change, it did
// not answer again within the restart wait. It is not installed or not
// running.
export class NotRunningError extends ConnectorError {
  constructor(cause) {
    super('not-running', 'O conector de fontes não está em execução neste computador.', { cause });
    this.name = 'NotRunningError';
  }
}

// The browser keeps the page from reaching the computer's own address:
// `state` is 'denied' (the user or a policy refused) or 'prompt' (the browser
// asked and the user did not allow it).
export class LocalNetworkPermissionError extends ConnectorError {
  constructor(state, cause) {
    super(state === 'denied' ? 'permission-denied' : 'permission-needed',
      state === 'denied'
        ? 'O navegador bloqueou o acesso deste site aos aplicativos do seu computador.'
        : 'O navegador ainda não permitiu que este site acesse os aplicativos do seu computador.',
      { cause });
    this.name = 'LocalNetworkPermissionError';
    this.state = state;
  }
}

// The page is not served from one of the origins the connector admits; it
// would answer nothing that the page could read.
export class OriginNotAllowedError extends ConnectorError {
  constructor(origin) {
    super('origin-not-allowed', `O conector de fontes só atende às páginas do Letravento (não a ${origin}).`);
    this.name = 'OriginNotAllowedError';
    this.origin = origin;
  }
}

export class PairingRefusedError extends ConnectorError {
  constructor(sentence) {
    super('pairing-refused', 'A conexão foi recusada no Windows.', { status: 403, connectorMessage: sentence });
    this.name = 'PairingRefusedError';
  }
}

export class PairingOpenError extends ConnectorError {
  constructor(sentence) {
    super('pairing-open', 'Já existe um pedido de conexão aberto no Windows.', { status: 409, connectorMessage: sentence });
    this.name = 'PairingOpenError';
  }
}

// The user answered after the connector had given up waiting: ask again.
// `status` is 410 when the connector said so (with its sentence), 0 when the
// request ended without an answer (a connector that was stopped meanwhile).
export class PairingTimedOutError extends ConnectorError {
  constructor(status, sentence = '', cause = undefined) {
    super('pairing-timed-out', 'O pedido de conexão expirou. Clique em Conectar ao Windows de novo.',
      { status, connectorMessage: sentence, cause });
    this.name = 'PairingTimedOutError';
  }
}

// No token, or the connector no longer knows it (401). `pairAgain({signal})`
// starts a new pairing, for a button such as "Conectar de novo".
export class NotPairedError extends ConnectorError {
  constructor(sentence, pairAgain) {
    super('not-paired', 'Conecte este navegador ao Windows.', { status: sentence ? 401 : 0, connectorMessage: sentence });
    this.name = 'NotPairedError';
    this.pairAgain = pairAgain;
  }
}

// The connector reports an interface older than this module needs.
export class OutdatedConnectorError extends ConnectorError {
  constructor(version, minVersion) {
    super('outdated',
      `O conector de fontes deste computador está desatualizado (versão ${version}). Instale a versão mais recente do conector e tente de novo.`,
      { status: 200 });
    this.name = 'OutdatedConnectorError';
    this.version = version;
    this.minVersion = minVersion;
  }
}

// The connector that listens belongs to another Windows account, or to this
// user in another Windows session (421): it serves nothing to this browser.
// The kept token stays: it is this user's own connector that knows it.
export class OtherUserError extends ConnectorError {
  constructor(sentence) {
    super('other-user',
      'O conector de fontes em execução neste computador pertence a outro usuário do Windows.',
      { status: 421, connectorMessage: sentence });
    this.name = 'OtherUserError';
  }
}

export class UploadBusyError extends ConnectorError {
  constructor(sentence) {
    super('upload-busy', 'Outra fonte está sendo ativada. Tente novamente em instantes.',
      { status: 409, connectorMessage: sentence });
    this.name = 'UploadBusyError';
  }
}

export class ActivationFailedError extends ConnectorError {
  constructor(sentence) {
    super('activation-failed', 'A ativação falhou.', { status: 409, connectorMessage: sentence });
    this.name = 'ActivationFailedError';
  }
}

export class NotAFontError extends ConnectorError {
  constructor(sentence) {
    super('not-a-font', 'Escolha uma fonte TTF ou OTF individual válida.', { status: 422, connectorMessage: sentence });
    this.name = 'NotAFontError';
  }
}

export class UnsupportedTypeError extends ConnectorError {
  constructor(sentence) {
    super('unsupported-type', 'Escolha uma fonte TTF ou OTF.', { status: 415, connectorMessage: sentence });
    this.name = 'UnsupportedTypeError';
  }
}

// Over 128 MiB. `status` is 0 when the module refused the file before
// sending it, 413 when the connector did.
export class TooLargeError extends ConnectorError {
  constructor(sentence) {
    super('too-large', 'A fonte excede 128 MB.', { status: sentence ? 413 : 0, connectorMessage: sentence });
    this.name = 'TooLargeError';
  }
}

export class RemovalFailedError extends ConnectorError {
  constructor(sentence) {
    super('removal-failed', 'O Windows não conseguiu desativar a fonte.', { status: 409, connectorMessage: sentence });
    this.name = 'RemovalFailedError';
  }
}

export class InvalidIdError extends ConnectorError {
  constructor(sentence) {
    super('invalid-id', 'Identificador inválido.', { status: sentence ? 400 : 0, connectorMessage: sentence });
    this.name = 'InvalidIdError';
  }
}

// What was asked may have reached the connector, and its answer was lost: it
// broke off after the headers (`status`), or the connection ended after the
// request went out (status 0) with the connector answering again right after,
// as in a restart. For an upload or a removal (`change`) the change may have
// been made; the module lists the fonts again by itself.
export class AnswerLostError extends ConnectorError {
  constructor(status, cause, change = false) {
    super('answer-lost', change
      ? 'A resposta do conector de fontes se perdeu, e a alteração pode ter sido feita. Confira a lista de fontes antes de tentar de novo.'
      : 'A resposta do conector de fontes foi interrompida. Tente de novo.',
    { status, cause });
    this.name = 'AnswerLostError';
  }
}

// Any other answer (a connector newer than this module, or a fault).
export class UnexpectedAnswerError extends ConnectorError {
  constructor(status, sentence) {
    super('unexpected', `O conector respondeu de forma inesperada (${status}).`, { status, connectorMessage: sentence });
    this.name = 'UnexpectedAnswerError';
  }
}
