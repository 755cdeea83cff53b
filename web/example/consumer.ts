// How a TypeScript application uses the package, compiled in CI with
// `tsc --strict --noEmit` (web/tsconfig.json). The type assertions at the end
// fail the build if any export, member, result or event detail is `any`.
import {
  connector, connect, status, waitUntilRunning, list, activate, deactivate, localNetworkPermission,
  Connector, ConnectorError, NotPairedError, OutdatedConnectorError, LocalNetworkPermissionError,
  CHANNEL_NAME, MAX_FONT_BYTES, TOKEN_KEY,
} from '@velunara/conector';
import type * as Conector from '@velunara/conector';
import type { ActivatedFont, ErrorCode, Font, Status } from '@velunara/conector';

// What the page shows for each failure: switch on `code`, never on the
// class's name (minifiers rename classes).
function explain(error: unknown): string {
  if (error instanceof DOMException && (error.name === 'AbortError' || error.name === 'TimeoutError')) {
    return error.name === 'TimeoutError' ? 'O conector demorou demais para responder.' : '';
  }
  if (!(error instanceof ConnectorError)) return 'Algo deu errado.';
  const code: ErrorCode = error.code;
  switch (code) {
    case 'not-running': return 'Instale ou abra o conector de fontes.';
    case 'permission-needed':
    case 'permission-denied': return 'Permita o acesso aos aplicativos do dispositivo.';
    case 'outdated': return error instanceof OutdatedConnectorError ? `Atualize o conector (${error.version}).` : error.message;
    case 'not-paired': return 'Conecte este navegador ao Windows.';
    default: return error.message;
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

  // For React's useSyncExternalStore: subscribe and a snapshot.
  const subscribe = (onChange: () => void): (() => void) => {
    client.addEventListener('paired', onChange);
    client.addEventListener('unpaired', onChange);
    return () => {
      client.removeEventListener('paired', onChange);
      client.removeEventListener('unpaired', onChange);
    };
  };
  const snapshot = (): boolean => client.paired;
  subscribe(() => snapshot());

  try {
    const state: Status = await status();
    if (!state.running) await waitUntilRunning({ signal: AbortSignal.timeout(300000), interval: 2000 });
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
    if (error instanceof NotPairedError) await error.pairAgain();
    else if (error instanceof LocalNetworkPermissionError) input.dataset.permissao = error.state;
    input.title = explain(error);
  }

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
  Expect<Clean<Conector.FontsChangeDetail>>,
  Expect<Clean<Conector.PermissionPromptDetail>>,
  Expect<Clean<Conector.PairedDetail>>,
  NoAny<IsAny<Parameters<typeof activate>[0]>>,
  NoAny<IsAny<Awaited<ReturnType<Conector.Connector['list']>>[number]>>,
];
