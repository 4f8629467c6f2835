#!/usr/bin/env node
// Checks that every include and import runs down the layers of its tree:
// a file may use its own unit (its folder, or its layer where the layer's
// row says so) and the layers its row names, nothing else. A file of a
// checked tree that no row places is an offence too, so a new folder gets
// its row. Includes of what is not in the tree (system headers, packages)
// are not looked at.
//
//   node scripts/check-layers.mjs [top]   # every tree below the repository's top
//
// Prints one line per offence and exits 1 when there is one.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// A row: the layer's name, the files it holds (a folder ends in '/', '*'
// stands for one folder name: each such folder is a unit of its own; a name
// without '/' at its end is one file), and the layers below it that it may
// use. `whole: true` lets every file of the layer use every other; without
// it a file uses only its own unit (the folder its pattern matched). The
// first row that matches a file places it.

// The native host (desktop/native): C++ includes, written from the native
// folder ("shell/core/app.hpp") or from src/ ("lib/run.hpp"), or relative
// to the including file.
export const nativeTree = {
  root: 'desktop/native',
  checked: ['shell/', 'src/'],
  language: 'c++',
  includeRoots: ['', 'src/'],
  layers: [
    { name: 'ground', files: ['shell/ground/'], may: [] },
    { name: 'backend', files: ['shell/platform/gtk/', 'shell/platform/fake/'], may: ['ground', 'platform'] },
    { name: 'platform', files: ['shell/platform/'], may: ['ground'] },
    { name: 'core', files: ['shell/core/'], may: ['ground', 'platform'] },
    { name: 'builtin', files: ['shell/builtins/*/'], may: ['ground', 'platform', 'core'] },
    { name: 'builtin set', files: ['shell/builtins/'], may: ['ground', 'platform', 'core', 'builtin'] },
    { name: 'plugin', files: ['shell/plugins/*/'], may: ['ground', 'platform', 'core'] },
    {
      name: 'program',
      files: ['src/'],
      whole: true,
      may: ['ground', 'platform', 'core', 'builtin', 'builtin set', 'plugin'],
    },
  ],
};

// The front end (desktop/src): ES module imports, static and dynamic, by
// relative path; a module imports only from its own layer or below
// (desktop/README.md).
export const frontEndTree = {
  root: 'desktop/src',
  checked: [''],
  language: 'ts',
  layers: [
    { name: 'shell', files: ['shell/'], whole: true, may: [] },
    {
      name: 'base',
      files: ['html.ts', 'codec.ts', 'line-icon.ts', 'window-table.ts', 'window-events.ts', 'after-layout.ts',
        'window-fit.ts', 'patch-markup.ts', 'report-error.ts'],
      whole: true,
      may: ['shell'],
    },
    { name: 'session', files: ['session/'], whole: true, may: ['shell', 'base'] },
    { name: 'work', files: ['transfer/', 'pairing/', 'settings/'], whole: true, may: ['shell', 'base', 'session'] },
    { name: 'popover', files: ['popover/'], whole: true, may: ['shell', 'base', 'session', 'work'] },
    { name: 'send', files: ['send/'], whole: true, may: ['shell', 'base', 'session', 'work', 'popover'] },
    {
      name: 'windows',
      files: ['windows/', 'router.ts', 'deep-link-auth.ts', 'main.ts'],
      whole: true,
      may: ['shell', 'base', 'session', 'work', 'popover', 'send'],
    },
  ],
};

export const trees = [nativeTree, frontEndTree];

const extensions = { 'c++': ['.cpp', '.hpp', '.h', '.cc'], ts: ['.ts', '.mts', '.js', '.mjs'] };

// The row and unit of `file` (a path relative to the tree's root, with '/'),
// or null when no row places it.
export function placeOf(tree, file) {
  for (const layer of tree.layers) {
    for (const pattern of layer.files) {
      const unit = matchPattern(pattern, file);
      if (unit !== null) return { layer, unit: layer.whole ? layer.name : unit };
    }
  }
  return null;
}

// The part of `file` that `pattern` matched (its unit), or null.
function matchPattern(pattern, file) {
  if (!pattern.endsWith('/')) return file === pattern ? pattern : null;
  const parts = pattern.split('/').slice(0, -1);
  const names = file.split('/');
  if (names.length <= parts.length) return null;
  for (let i = 0; i < parts.length; i++) {
    if (parts[i] !== '*' && parts[i] !== names[i]) return null;
  }
  return `${names.slice(0, parts.length).join('/')}/`;
}

// The includes of a C++ source: [{line, text}] for each #include "...".
function cxxIncludes(source) {
  const out = [];
  source.split('\n').forEach((line, i) => {
    const m = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
    if (m) out.push({ line: i + 1, text: m[1] });
  });
  return out;
}

// The relative imports of a module: import/export ... from '...', a bare
// import '...', import('...') and a worker's new URL('...', import.meta.url),
// each on the line where its path stands.
function moduleImports(source) {
  const out = [];
  const patterns = [
    /\bfrom\s*['"](\.[^'"]*)['"]/g,
    /\bimport\s*['"](\.[^'"]*)['"]/g,
    /\bimport\s*\(\s*['"](\.[^'"]*)['"]\s*\)/g,
    /\bnew\s+URL\(\s*['"](\.[^'"]*)['"]\s*,\s*import\.meta\.url/g,
  ];
  source.split('\n').forEach((line, i) => {
    if (/^\s*(\/\/|\*)/.test(line)) return;
    for (const p of patterns) for (const m of line.matchAll(p)) out.push({ line: i + 1, text: m[1] });
  });
  return out;
}

// Where an include or import leads, relative to the tree's root, or null
// when it is not a file of the tree.
function resolveUse(tree, rootDir, file, text) {
  const candidates = [];
  if (tree.language === 'c++') {
    candidates.push(join(dirname(file), text));
    for (const r of tree.includeRoots) candidates.push(join(r, text));
  } else {
    const base = join(dirname(file), text);
    candidates.push(base, ...extensions.ts.map((e) => base + e), join(base, 'index.ts'));
  }
  for (const c of candidates) {
    const path = normalize(c);
    if (path.startsWith('..')) continue;
    const full = join(rootDir, path);
    if (existsSync(full) && statSync(full).isFile()) return path.split('\\').join('/');
  }
  return null;
}

function listFiles(dir, exts, prefix = '') {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix + entry.name;
    if (entry.isDirectory()) out.push(...listFiles(join(dir, entry.name), exts, `${rel}/`));
    else if (exts.some((e) => entry.name.endsWith(e))) out.push(rel);
  }
  return out.sort();
}

// The offences of one tree below `top`: [{file, line, text}], the file
// relative to `top`.
export function checkTree(tree, top) {
  const rootDir = join(top, tree.root);
  const exts = extensions[tree.language];
  const files = tree.checked.flatMap((c) => listFiles(join(rootDir, c), exts, c));
  const offences = [];
  for (const file of files) {
    const shown = join(tree.root, file);
    const place = placeOf(tree, file);
    if (!place) {
      offences.push({ file: shown, line: 0, text: 'is in no layer: give its folder a row' });
      continue;
    }
    const source = readFileSync(join(rootDir, file), 'utf8');
    const uses = tree.language === 'c++' ? cxxIncludes(source) : moduleImports(source);
    for (const use of uses) {
      const offence = judgeUse(tree, rootDir, file, place, use.text);
      if (offence) offences.push({ file: shown, line: use.line, text: offence });
    }
  }
  return offences;
}

// Null when `file` (placed at `place`) may use `text`; otherwise why not.
function judgeUse(tree, rootDir, file, place, text) {
  const target = resolveUse(tree, rootDir, file, text);
  if (!target || !extensions[tree.language].some((e) => target.endsWith(e))) return null;
  const there = placeOf(tree, target);
  if (!there) return `${place.layer.name} uses ${target}, which is in no layer`;
  if (there.unit === place.unit || place.layer.may.includes(there.layer.name)) return null;
  const below = place.layer.may.length ? ` and ${place.layer.may.join(', ')}` : '';
  const own = there.layer === place.layer ? ` (another ${there.layer.name})` : ` (${there.layer.name})`;
  return `${place.layer.name} uses ${target}${own}; ${place.layer.name} may use only its own unit${below}`;
}

function main() {
  const here = dirname(fileURLToPath(import.meta.url));
  const top = resolve(process.argv[2] ?? join(here, '..'));
  const offences = trees.flatMap((t) => checkTree(t, top));
  for (const o of offences) console.log(`${o.file}:${o.line}: ${o.text}`);
  if (offences.length) {
    console.log(`${offences.length} uses against the layers`);
    process.exit(1);
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
