// How a TypeScript application uses the package, compiled in CI with
// `tsc --strict --noEmit` (web/tsconfig.json). The type assertions at the end
// fail the build if any export, member, result or event detail is `any`.
import {
  connector, connect, status, waitUntilRunning, list, activate, deactivate, localNetworkPermission,
  subscribe, getSnapshot, getServerSnapshot, isConnectorError,
  Connector, ConnectorError, NotPairedError, LocalNetworkPermissionError,
  CHANNEL_NAME, MAX_FONT_BYTES, TOKEN_KEY,
} from '@velunara/conector';
import type * as Conector from '@velunara/conector';
import type { ActivatedFont, AnyConnectorError, ConnectorSnapshot, ErrorCode, Font, Status } from '@velunara/conector';

// What the page shows for each failure: switch on `code`, which narrows the
// error to its class (never on the class's name).
function explain(error: unknown): string {
  if (error instanceof DOMException && (error.name === 'AbortError' || error.name === 'TimeoutError')) {
    return error.name === 'TimeoutError' ? 'O conector demorou demais para responder.' : '';
  }
  if (!isConnectorError(error)) return 'Algo deu errado.';
  const code: ErrorCode = error.code;
  switch (error.code) {
    case 'not-running':
      // @ts-expect-error only the permission's errors have a state
      return error.state ?? 'Instale ou abra o conector de fontes.';
    case 'permission-needed': {
      const state: 'prompt' = error.state;
      return `Responda Permitir à pergunta do navegador (${state}).`;
    }
    case 'permission-denied': {
      const state: 'denied' = error.state;
      // @ts-expect-error after 'permission-denied' the state is 'denied' alone
      const asked: 'prompt' = error.state;
      return `Permita o acesso aos aplicativos do dispositivo (${state}${asked}).`;
    }
    case 'outdated': return `Atualize o conector (${error.version}, pelo menos ${error.minVersion}).`;
    case 'not-paired': return error.pairAgain === undefined ? '' : 'Conecte este navegador ao Windows.';
    case 'other-user': return `${error.connectorMessage} (${error.status})`;
    case 'origin-not-allowed': return error.origin;
    default: {
      const name: string = error.name;
      return `${error.message} (${code}, ${name})`;
    }
  }
}

// Every code is handled: a new code in the union breaks this build.
function exhaustive(error: AnyConnectorError): number {
  switch (error.code) {
    case 'not-running': case 'permission-denied': case 'permission-needed': case 'origin-not-allowed':
    case 'pairing-refused': case 'pairing-open': case 'pairing-timed-out': case 'not-paired': case 'outdated':
    case 'other-user': case 'upload-busy': case 'activation-failed': case 'not-a-font': case 'unsupported-type':
    case 'too-large': case 'removal-failed': case 'invalid-id': case 'answer-lost': case 'unexpected':
      return error.status;
    default: {
      const never: never = error;
      return never;
    }
  }
}

export async function page(file: File, input: HTMLInputElement): Promise<void> {
  const client = connector();

  client.addEventListener('permissionprompt', (event) => {
    const open: boolean = event.detail.open;
    document.body.dataset.pergunta = open ? 'navegador' : '';
  });
  client.addEventListener('fontschange', (event) => {
    const change: 'activated' | 'deactivated' = event.detail.change;
    if (event.detail.remote) void list({ signal: AbortSignal.timeout(10000) });
    input.dataset.mudanca = change;
  });
  client.addEventListener('paired', (event) => { input.dataset.pareado = event.detail.remote ? 'outra-aba' : 'esta-aba'; });
  client.addEventListener('unpaired', () => { input.disabled = true; });

  // The store, as useSyncExternalStore takes it.
  const store: [(listener: () => void) => () => void, () => ConnectorSnapshot, () => ConnectorSnapshot] =
    [subscribe, getSnapshot, getServerSnapshot];
  const unsubscribe = store[0](() => {
    const now: ConnectorSnapshot = client.getSnapshot();
    const fonts: readonly Readonly<Font>[] | undefined = now.fonts;
    const first: Readonly<Font> | undefined = fonts?.[0];
    input.dataset.fontes = `${first?.family ?? ''} ${String(now.running)} ${now.permission ?? ''} ${now.version ?? ''}`;
    const sending: boolean = now.pending.activate || now.pending.deactivate;
    // @ts-expect-error the snapshot's pending is read-only
    now.pending.list = true;
    const last: AnyConnectorError | undefined = now.lastError;
    input.disabled = sending || last?.code === 'not-paired';
  });
  unsubscribe();
  // @ts-expect-error the token is kept by the module: connect() and forget() change it
  client.token = '';

  try {
    const state: Status = await status();
    if (state.reason === 'other-user') input.title = state.message ?? '';
    if (state.running === undefined) await status({ probe: true, signal: AbortSignal.timeout(10000) });
    if (!state.running) {
      await waitUntilRunning({ signal: AbortSignal.timeout(300000), interval: 2000, maxWait: 60000, probe: false });
    }
    if (!client.paired) {
      const { version } = await connect();
      input.dataset.versao = version;
    }
    const fonts: Font[] = await list({ signal: AbortSignal.timeout(10000) });
    const controller = new AbortController();
    if (file.size <= MAX_FONT_BYTES) {
      const font: ActivatedFont = await activate(file, {
        name: file.name,
        onProgress: ({ loaded, total }) => { input.value = `${Math.round((100 * loaded) / total)}`; },
        signal: controller.signal,
        busyRetry: { attempts: 2, delay: 500 },
      });
      if (font.visibleToApplications === false) input.dataset.visivel = 'não';
    }
    for (const font of fonts) {
      if (font.menu !== undefined && font.ext === '.otf' && font.active) await deactivate(font.id, { signal: AbortSignal.timeout(10000) });
    }
  } catch (error) {
    if (error instanceof NotPairedError) await error.pairAgain({ signal: AbortSignal.timeout(120000) });
    else if (error instanceof LocalNetworkPermissionError) input.dataset.permissao = error.state;
    else if (error instanceof ConnectorError) input.dataset.codigo = String(exhaustive(error as AnyConnectorError));
    input.title = explain(error);
  }

  {
    // `using` needs the esnext.disposable library in the program's own lib.
    using own = new Connector({ url: 'http://localhost:47736', channel: null, fetch, restartWait: 0 });
    input.dataset.url = own.url + own.promptAfter + own.restartWait;
  }
  const viaWorker = new Connector({ fetch: (url, init) => fetch(url, { ...init, keepalive: false }) });
  // @ts-expect-error the fetch option gives a response
  void new Connector({ fetch: async () => 'no response' });
  viaWorker.close();

  const other = new Connector({
    storage: null,
    channel: new BroadcastChannel(CHANNEL_NAME),
    locks: navigator.locks,
    storageEvents: window,
    permission: localNetworkPermission,
  });
  other.forget();
  other.close();
  localStorage.removeItem(TOKEN_KEY);
}

// ---------------------------------------------------------------- no `any`

type IsAny<T> = 0 extends 1 & T ? true : false;
type NoAny<T extends false> = T;
type Expect<T extends true> = T;
// The names of the members of T that are `any`, or whose value, when called,
// resolves to `any`.
type AnyMembers<T> = {
  [K in keyof T]-?: IsAny<T[K]> extends true ? K
    : T[K] extends (...args: never[]) => infer R ? (IsAny<Awaited<R>> extends true ? K : never) : never
}[keyof T];
type Clean<T> = [AnyMembers<T>] extends [never] ? true : false;

export type Checked = [
  Expect<Clean<typeof Conector>>,
  Expect<Clean<Conector.Connector>>,
  Expect<Clean<Conector.ConnectorError>>,
  Expect<Clean<Conector.NotPairedError>>,
  Expect<Clean<Conector.OutdatedConnectorError>>,
  Expect<Clean<Conector.LocalNetworkPermissionError>>,
  Expect<Clean<Conector.OriginNotAllowedError>>,
  Expect<Clean<Conector.ActivatedFont>>,
  Expect<Clean<Conector.Status>>,
  Expect<Clean<Conector.ActivateOptions>>,
  Expect<Clean<Conector.ConnectorOptions>>,
  Expect<Clean<Conector.ConnectorSnapshot>>,
  Expect<Clean<Conector.PendingCalls>>,
  Expect<Clean<Conector.PermissionDeniedError>>,
  Expect<Clean<Conector.PermissionNeededError>>,
  Expect<Clean<Conector.OtherUserError>>,
  Expect<Clean<Conector.StatusOptions>>,
  Expect<Clean<Conector.FontsChangeDetail>>,
  Expect<Clean<Conector.PermissionPromptDetail>>,
  Expect<Clean<Conector.PairedDetail>>,
  NoAny<IsAny<Parameters<typeof activate>[0]>>,
  NoAny<IsAny<Awaited<ReturnType<Conector.Connector['list']>>[number]>>,
];
