// How a web team's test uses the stand-in connector, compiled in CI with
// `tsc --strict --noEmit` (web/tsconfig.json) against the declarations of
// `@velunara/conector/testing`. The type assertions at the end fail the build
// if any export, member or result is `any`.
import { Connector, isConnectorError } from '@velunara/conector';
import type { ErrorCode, Font } from '@velunara/conector';
import { startFakeConnector } from '@velunara/conector/testing';
import type * as Testing from '@velunara/conector/testing';
import type { FakeConnector, FakeConnectorScript, FakeRequest, FakeStoredFont } from '@velunara/conector/testing';

export async function pageTest(file: File): Promise<ErrorCode | ''> {
  const fake: FakeConnector = await startFakeConnector({
    pairing: async (origin) => origin === 'https://velunara.com.br',
    delay: { list: 300 },
    visibleToApplications: (font: FakeStoredFont) => font.ext === '.ttf',
  });
  const client = new Connector({
    url: fake.url, origin: 'https://velunara.com.br', storage: null, channel: null, locks: null,
    permission: async () => 'granted',
  });
  try {
    await client.connect();
    const font = await client.activate(file);
    const held: readonly Readonly<Font>[] = fake.fonts;
    if (!held.some((f) => f.id === font.id)) return 'unexpected';

    // The states a page must handle, scripted for the calls that follow.
    const states: FakeConnectorScript[] = [
      { pairing: 'refuse' }, { pairing: 'open' }, { otherUser: 'session' }, { uploadBusy: 2 },
      { cutUpload: { after: 64 * 1024, downFor: 300 } }, { cutAnswer: ['upload', 'removal'] }, { version: '1.0.0' },
      { visibleToApplications: undefined },
    ];
    for (const state of states) fake.set(state);
    // @ts-expect-error the routes are named: pairing, list, upload, removal
    fake.set({ delay: { uploads: 10 } });
    await fake.restart({ downFor: 1000 });
    fake.forget();
    const token: string = fake.pair('https://www.velunara.com.br');
    const last: FakeRequest | undefined = fake.requests.at(-1);
    if (token.length !== 64 || last?.status !== 200) return 'unexpected';
    await client.list();
    return '';
  } catch (error) {
    return isConnectorError(error) ? error.code : '';
  } finally {
    await fake.close();
  }
}

// ---------------------------------------------------------------- no `any`

type IsAny<T> = 0 extends 1 & T ? true : false;
type Expect<T extends true> = T;
type AnyMembers<T> = {
  [K in keyof T]-?: IsAny<T[K]> extends true ? K
    : T[K] extends (...args: never[]) => infer R ? (IsAny<Awaited<R>> extends true ? K : never) : never
}[keyof T];
type Clean<T> = [AnyMembers<T>] extends [never] ? true : false;

export type Checked = [
  Expect<Clean<typeof Testing>>,
  Expect<Clean<FakeConnector>>,
  Expect<Clean<FakeConnectorScript>>,
  Expect<Clean<Testing.FakeConnectorOptions>>,
  Expect<Clean<FakeRequest>>,
];
