// The client module as a web team gets it: `npm pack` in web/, the tarball
// installed offline into an empty application, imported by its name, and the
// typed consumer example compiled against the installed copy. Also that the
// declarations name exactly what the module exports and add no library to
// the program that imports them, that the manifest says what a registry and
// a licence scanner read and names no registry nor any address that nothing
// confirms, and that publint and
// @arethetypeswrong/cli (ES-module-only profile) find nothing. Run with
// `node --test` after scripts/bootstrap (it installs the tools in
// web/node_modules).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const manifest = JSON.parse(readFileSync(join(web, 'package.json'), 'utf8'));
const tsc = join(web, 'node_modules', 'typescript', 'bin', 'tsc');
const tool = (name) => join(web, 'node_modules', '.bin', name);
const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'],
  { cwd, encoding: 'utf8', timeout: 120000, env: { ...process.env, npm_config_update_notifier: 'false' } });

let work;
let packed;
let app;

before(() => {
  work = mkdtempSync(join(tmpdir(), 'velunara-pack-'));
  [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', work], web));
  app = join(work, 'app');
  execFileSync('mkdir', [app]);
  writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
  // No network: the package must need nothing but itself.
  npm(['install', '--offline', join(work, packed.filename)], app);
});

after(() => rmSync(work, { recursive: true, force: true }));

test('the tarball holds the module and its parts, the stand-in and its parts, their declarations, the readme, the changelog, the licence and the manifest, nothing else', () => {
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
    ['CHANGELOG.md', 'LICENSE', 'README.md', 'conector.d.ts', 'conector.js', 'lib/connector.js', 'lib/constants.js',
      'lib/errors.js', 'lib/permission.js', 'lib/tabs.js', 'lib/transport.js', 'package.json', 'testing.d.ts',
      'testing.js', 'testing/fake_connector.js', 'testing/inspect.js', 'testing/text.js']);
  assert.equal(packed.name, manifest.name);
  assert.equal(packed.version, manifest.version);
});

test("the manifest names the licence, the engines and public access, and no registry nor address; the package's licence is the repository's", () => {
  assert.equal(manifest.license, 'MIT');
  assert.equal(readFileSync(join(web, 'LICENSE'), 'utf8'), readFileSync(join(web, '..', 'LICENSE'), 'utf8'));
  assert.match(readFileSync(join(web, 'LICENSE'), 'utf8'), /^MIT License\n/);
  assert.match(manifest.engines?.node ?? '', /^>=\d+/);
  // The default registry needs no entry; where the code lives is not known.
  assert.deepEqual(manifest.publishConfig, { access: 'public' });
  for (const field of ['repository', 'homepage', 'bugs']) assert.equal(manifest[field], undefined, field);
  assert.doesNotMatch(JSON.stringify(manifest), /https?:|registry/);
  assert.equal(manifest.type, 'module');
});

test('every address in the installed package is one the module talks to: the two origins, the loopback', () => {
  const installed = join(app, 'node_modules', ...manifest.name.split('/'));
  const known = new Set(['velunara.com.br', 'www.velunara.com.br', '127.0.0.1', 'localhost']);
  for (const { path } of packed.files) {
    const text = readFileSync(join(installed, path), 'utf8');
    for (const [address, host] of text.matchAll(/https?:\/\/([^/:\s`'"<>)]+)/g)) {
      assert.ok(known.has(host), `${path}: ${address}`);
    }
    assert.doesNotMatch(text, /registry\.|npmjs/, path);
  }
});

test('the declarations add no library to the program that imports them', () => {
  // On es2020 DisposableStack stays unknown; on esnext, whose library
  // declares Symbol.dispose as well, the two declarations agree.
  const programs = [
    [['es2020', 'dom'], `import { Connector } from '${manifest.name}';
new Connector()[Symbol.dispose]();
// @ts-expect-error not in this program's libraries
export const stack = new DisposableStack();
`],
    [['esnext', 'dom'], `import { Connector } from '${manifest.name}';
{ using client = new Connector(); void client; }
export const stack = new DisposableStack();
`],
  ];
  for (const [lib, source] of programs) {
    writeFileSync(join(app, 'libraries.ts'), source);
    writeFileSync(join(app, 'tsconfig.libraries.json'), JSON.stringify({
      compilerOptions: { strict: true, noEmit: true, target: 'es2020', module: 'nodenext', moduleResolution: 'nodenext',
        lib, types: [], skipLibCheck: false },
      files: ['libraries.ts'],
    }));
    try {
      execFileSync('node', [tsc, '-p', 'tsconfig.libraries.json'], { cwd: app, encoding: 'utf8', timeout: 120000 });
    } catch (error) {
      assert.fail(`tsc with ${lib}: ${error.stdout}${error.stderr}`);
    }
  }
});

test('publint finds nothing', () => {
  let output;
  try {
    output = execFileSync(tool('publint'), ['run', '--strict', web], { encoding: 'utf8', timeout: 120000 });
  } catch (error) {
    assert.fail(`publint: ${error.stdout}${error.stderr}`);
  }
  assert.match(output, /All good!/);
});

test('@arethetypeswrong/cli finds nothing in the tarball, as an ES-module-only package', () => {
  try {
    execFileSync(tool('attw'), [join(work, packed.filename), '--profile', 'esm-only', '--format', 'table-flipped'],
      { encoding: 'utf8', timeout: 120000, env: { ...process.env, NO_COLOR: '1' } });
  } catch (error) {
    assert.fail(`attw: ${error.stdout}${error.stderr}`);
  }
});

test('the changelog has an entry for the version in the manifest', () => {
  const changelog = readFileSync(join(web, 'CHANGELOG.md'), 'utf8');
  assert.match(changelog, new RegExp(`^## ${manifest.version.replaceAll('.', '\\.')}\\b`, 'm'));
});

// [entry, its declarations, names it must export]
const entries = [
  ['', 'conector.d.ts', ['Connector', 'status', 'waitUntilRunning']],
  ['/testing', 'testing.d.ts', ['startFakeConnector']],
];

for (const [entry, declarationFile, some] of entries) {
  test(`the installed package's entry ${JSON.stringify(manifest.name + entry)} is imported by its name, and its declarations name exactly its exports`, () => {
    const names = JSON.parse(execFileSync('node', ['--input-type=module', '-e',
      `const m = await import('${manifest.name}${entry}'); console.log(JSON.stringify(Object.keys(m).sort()))`],
    { cwd: app, encoding: 'utf8', timeout: 30000 }));
    const installed = join(app, 'node_modules', ...manifest.name.split('/'));
    const declarations = readFileSync(join(installed, declarationFile), 'utf8');
    const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual([...declared].sort(), names);
    assert.ok(some.every((name) => names.includes(name)), names.join());
  });
}

test('the installed stand-in serves: a page of the site pairs with it', () => {
  const answer = execFileSync('node', ['--input-type=module', '-e', `
    const { startFakeConnector } = await import('${manifest.name}/testing');
    const fake = await startFakeConnector();
    const res = await fetch(fake.url + '/v1/conectar',
      { method: 'POST', headers: { Origin: 'https://velunara.com.br', 'X-Letravento': '1' } });
    console.log(res.status, Object.keys(await res.json()).join());
    await fake.close();`], { cwd: app, encoding: 'utf8', timeout: 30000 });
  assert.equal(answer.trim(), '200 token,version');
});

test('the typed examples, a page and a test with the stand-in, compile under --strict against the installed package', () => {
  const examples = ['consumer.ts', 'stand_in.ts'];
  for (const example of examples) copyFileSync(join(web, 'example', example), join(app, example));
  const config = JSON.parse(readFileSync(join(web, 'tsconfig.json'), 'utf8').replace(/^\s*\/\/.*$/gm, ''));
  config.files = examples;
  writeFileSync(join(app, 'tsconfig.json'), JSON.stringify(config));
  try {
    execFileSync('node', [tsc, '-p', 'tsconfig.json', '--strict', '--noEmit'], { cwd: app, encoding: 'utf8', timeout: 120000 });
  } catch (error) {
    assert.fail(`tsc: ${error.stdout}${error.stderr}`);
  }
});
