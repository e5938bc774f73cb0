// `cmake --install` (what `make install` runs) into a temporary prefix: every file in its place,
// the desktop entry and the AppStream metadata accepted by their validators, and the icons drawn
// from the page's logo at the sizes their folders name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { promisify } from 'node:util';
import { pagePolicy } from '../support/host.mjs';

const run = promisify(execFile);
const build = process.env.KELVORY_BUILD_DIR;
const source = process.env.KELVORY_SOURCE_DIR;
const { appId } = pagePolicy();
const pngSizes = [16, 24, 32, 48, 64, 128, 256, 512];

function files(root, folder = root) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    return entry.isDirectory() ? files(root, path) : [relative(root, path)];
  });
}

// Width and height from a PNG's IHDR chunk.
function pngSize(path) {
  const bytes = readFileSync(path);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${path} is a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

const prefix = mkdtempSync(join(tmpdir(), 'kelvory-install-'));
test.after(() => rmSync(prefix, { recursive: true, force: true }));

test('the install puts the program, its desktop entry, metadata and icons in place and nothing else', async () => {
  await run('cmake', ['--install', build, '--prefix', prefix]);
  const expected = [
    'bin/kelvory',
    `share/applications/${appId}.desktop`,
    `share/metainfo/${appId}.metainfo.xml`,
    `share/icons/hicolor/scalable/apps/${appId}.svg`,
    ...pngSizes.map((n) => `share/icons/hicolor/${n}x${n}/apps/${appId}.png`),
  ];
  assert.deepEqual(files(prefix).sort(), expected.sort());

  const program = statSync(join(prefix, 'bin/kelvory'));
  assert.ok(program.mode & 0o111, 'the program is executable');
  assert.equal(program.size, statSync(join(build, 'kelvory')).size);

  assert.deepEqual(readFileSync(join(prefix, `share/icons/hicolor/scalable/apps/${appId}.svg`)),
    readFileSync(join(source, 'ui/logo.svg')), 'the scalable icon is the page\'s logo');
  for (const n of pngSizes) {
    assert.deepEqual(pngSize(join(prefix, `share/icons/hicolor/${n}x${n}/apps/${appId}.png`)), [n, n]);
  }
});

test('the desktop entry and the metadata pass their validators and name each other', async () => {
  const entryPath = join(prefix, `share/applications/${appId}.desktop`);
  const metaPath = join(prefix, `share/metainfo/${appId}.metainfo.xml`);
  const checked = await run('desktop-file-validate', [entryPath]);
  assert.equal(checked.stdout + checked.stderr, '', 'desktop-file-validate has nothing to say');
  await run('appstreamcli', ['validate', '--no-net', metaPath]);

  const entry = Object.fromEntries(readFileSync(entryPath, 'utf8').split('\n')
    .filter((line) => line.includes('=')).map((line) => line.split(/=(.*)/s).slice(0, 2)));
  assert.equal(entry.Name, 'Kelvory');
  assert.equal(entry.Comment, 'Kelvory local task manager');
  assert.equal(entry.Exec, 'kelvory');
  assert.equal(entry.Icon, appId);
  assert.equal(entry.StartupWMClass, appId);

  const meta = readFileSync(metaPath, 'utf8');
  const tag = (name) => meta.match(new RegExp(`<${name}[^>]*>([^<]*)</${name}>`))[1];
  assert.equal(tag('id'), appId);
  assert.equal(tag('launchable'), `${appId}.desktop`);
  assert.equal(tag('icon'), appId);
  const page = readFileSync(join(source, 'ui/index.html'), 'utf8');
  const pageVersion = page.match(/id="aboutVersion"[^>]*>Version ([^<]+)</)[1];
  assert.equal(meta.match(/<release version="([^"]+)" date="\d{4}-\d{2}-\d{2}"\/>/)[1], pageVersion,
    'the release is the version the About box shows');
});
