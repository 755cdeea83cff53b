// The client module as a bundler makes it: minified by esbuild, its errors
// keep their names; the stand-in connector (@velunara/conector/testing)
// stays out of a page's bundle; and the guide's React example, taken from
// docs/web.md as it is written there, rendered on a server with
// react-dom/server. Run with `node --test` after scripts/bootstrap (esbuild
// and React are devDependencies in web/node_modules).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const web = join(root, 'web');
const require = createRequire(join(web, 'package.json'));
const esbuild = require('esbuild');
const work = mkdtempSync(join(tmpdir(), 'velunara-bundle-'));
after(() => rmSync(work, { recursive: true, force: true }));

test('minified, every error class keeps its name, and the bundle is measured', async () => {
  const { outputFiles: [bundle] } = await esbuild.build({
    entryPoints: [join(web, 'conector.js')], bundle: true, minify: true, format: 'esm', write: false,
    target: 'es2022', logLevel: 'silent',
  });
  const path = join(work, 'conector.min.mjs');
  writeFileSync(path, bundle.text);
  console.log(`minified ${bundle.text.length} bytes, ${gzipSync(bundle.text).length} gzipped`);
  const mod = await import(pathToFileURL(path));
  const classes = Object.entries(mod).filter(([, v]) => typeof v === 'function' && (v === mod.ConnectorError
    || v.prototype instanceof mod.ConnectorError));
  assert.equal(classes.length, 19);
  // The minifier did rename the classes: a name taken from the class would
  // be lost.
  assert.ok(classes.some(([name, Class]) => Class.name !== name), 'the classes kept their names: nothing was tested');
  for (const [name, Class] of classes) {
    const error = Class === mod.ConnectorError ? new Class('unexpected', 'x') : new Class();
    assert.equal(error.name, name);
    assert.ok(mod.isConnectorError(error));
  }
});

// An application's entry `source`, bundled by esbuild with the package
// found by its name in the application's node_modules, as an installed one
// is: through its manifest's exports and sideEffects.
async function bundleApp(source, platform) {
  const app = mkdtempSync(join(work, 'app-'));
  mkdirSync(join(app, 'node_modules', '@velunara'), { recursive: true });
  symlinkSync(web, join(app, 'node_modules', '@velunara', 'conector'), 'dir');
  writeFileSync(join(app, 'entry.js'), source);
  const { outputFiles: [bundle], metafile } = await esbuild.build({
    entryPoints: [join(app, 'entry.js')], bundle: true, format: 'esm', platform, write: false, metafile: true,
    logLevel: 'silent', preserveSymlinks: true,
  });
  return { text: bundle.text, inputs: Object.keys(metafile.inputs) };
}

test("a page's bundle takes nothing of the stand-in; the stand-in itself needs Node and starts nothing when imported", async () => {
  const page = await bundleApp("import { connect } from '@velunara/conector';\nconnect();\n", 'browser');
  assert.ok(page.inputs.some((input) => input.endsWith('lib/connector.js')), page.inputs.join());
  assert.deepEqual(page.inputs.filter((input) => /testing|^node:/.test(input)), []);
  // Imported for nothing, it is dropped whole: the manifest says it has no
  // side effects, and importing it indeed starts nothing (Node ends at once).
  const unused = await bundleApp("import '@velunara/conector/testing';\n", 'node');
  assert.doesNotMatch(unused.text, /createServer|node:http/);
  execFileSync(process.execPath, ['--input-type=module', '-e', `await import(${JSON.stringify(join(web, 'testing.js'))})`],
    { timeout: 10000 });
  // In a page, it is a bundler's error, not a server in the browser.
  await assert.rejects(bundleApp("import { startFakeConnector } from '@velunara/conector/testing';\nstartFakeConnector();\n",
    'browser'), /node:(http|crypto)/);
});

// The block that follows the marker comment in the guide.
function guideExample() {
  const guide = readFileSync(join(root, 'docs', 'web.md'), 'utf8');
  const marker = guide.indexOf('<!-- The React example:');
  assert.ok(marker >= 0, 'the React example is marked in docs/web.md');
  const block = /```jsx\n([\s\S]*?)\n```/.exec(guide.slice(marker));
  assert.ok(block, 'a jsx block follows the marker');
  return block[1];
}

// Bundles `source` with a server renderer for its EstadoDoConector, as a
// CommonJS module (React is CommonJS), and runs it: the HTML, or the error.
async function renderOnServer(source) {
  const entry = `${source}
import { renderToString } from 'react-dom/server';
export const render = () => renderToString(<EstadoDoConector />);
`;
  const { outputFiles: [bundle] } = await esbuild.build({
    stdin: { contents: entry, loader: 'jsx', resolveDir: web, sourcefile: 'exemplo.jsx' },
    bundle: true, platform: 'node', format: 'cjs', jsx: 'automatic', write: false, logLevel: 'silent',
    alias: { '@velunara/conector': join(web, 'conector.js') }, nodePaths: [join(web, 'node_modules')],
    define: { 'process.env.NODE_ENV': '"production"' },
  });
  const path = join(work, `render-${Math.random().toString(36).slice(2)}.cjs`);
  writeFileSync(path, bundle.text);
  return require(path).render();
}

test("the guide's React example renders on a server, from the server snapshot", async () => {
  const example = guideExample();
  assert.match(example, /useSyncExternalStore\(subscribe, getSnapshot, getServerSnapshot\)/);
  // No browser global exists here: the server snapshot must need none.
  for (const name of ['window', 'document', 'localStorage', 'navigator', 'location']) {
    assert.equal(typeof globalThis[name], 'undefined', name);
  }
  assert.equal(await renderOnServer(example), '<p role="status">Conecte este navegador ao Windows.</p>');
});

test('without getServerSnapshot, the same example fails to render on a server', async () => {
  const broken = guideExample().replace('getSnapshot, getServerSnapshot)', 'getSnapshot)');
  await assert.rejects(() => renderOnServer(broken), /getServerSnapshot/);
});
