// The client module as a web team gets it: `npm pack` in web/, the tarball
// installed offline into an empty application, imported by its name, and the
// typed consumer example compiled against the installed copy. Also that the
// declarations name exactly what the module exports. Run with `node --test`
// after scripts/bootstrap (it installs TypeScript in web/node_modules).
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

test('the tarball holds the module, its declarations, the changelog and the manifest, nothing else', () => {
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
    ['CHANGELOG.md', 'conector.d.ts', 'conector.js', 'package.json']);
  assert.equal(packed.name, manifest.name);
  assert.equal(packed.version, manifest.version);
});

test('the changelog has an entry for the version in the manifest', () => {
  const changelog = readFileSync(join(web, 'CHANGELOG.md'), 'utf8');
  assert.match(changelog, new RegExp(`^## ${manifest.version.replaceAll('.', '\\.')}\\b`, 'm'));
});

test('the installed package is imported by its name, and its declarations name exactly its exports', () => {
  const names = JSON.parse(execFileSync('node', ['--input-type=module', '-e',
    `const m = await import('${manifest.name}'); console.log(JSON.stringify(Object.keys(m).sort()))`],
  { cwd: app, encoding: 'utf8', timeout: 30000 }));
  const installed = join(app, 'node_modules', ...manifest.name.split('/'));
  const declarations = readFileSync(join(installed, 'conector.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual([...declared].sort(), names);
  assert.ok(names.includes('Connector') && names.includes('status') && names.includes('waitUntilRunning'));
});

test('the typed consumer example compiles under --strict against the installed package', () => {
  copyFileSync(join(web, 'example', 'consumer.ts'), join(app, 'consumer.ts'));
  const config = JSON.parse(readFileSync(join(web, 'tsconfig.json'), 'utf8').replace(/^\s*\/\/.*$/gm, ''));
  config.files = ['consumer.ts'];
  writeFileSync(join(app, 'tsconfig.json'), JSON.stringify(config));
  try {
    execFileSync('node', [tsc, '-p', 'tsconfig.json', '--strict', '--noEmit'], { cwd: app, encoding: 'utf8', timeout: 120000 });
  } catch (error) {
    assert.fail(`tsc: ${error.stdout}${error.stderr}`);
  }
});
