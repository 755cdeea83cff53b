// A stand-in for the Velunara font connector, for a page's tests and its
// local development, in Node.js: `@velunara/conector/testing`. It is not
// part of the browser module and imports nothing a page loads but the
// module's constants. The guide is docs/web.md in the connector's
// repository.
//
//   import { startFakeConnector } from '@velunara/conector/testing';
//   const fake = await startFakeConnector();
//   const client = new Connector({ url: fake.url, ... });
//   ...
//   await fake.close();

export { startFakeConnector } from './testing/fake_connector.js';
