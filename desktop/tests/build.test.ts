// @vitest-environment node
// The built front end is what the native program embeds: one page, one entry
// module, one stylesheet, one module per window class (plus the deep-link
// module) and the logo, with no inline script anywhere.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const root = resolve(__dirname, '..');
const outDir = mkdtempSync(join(tmpdir(), 'zorvu-frontend-build-'));

const WINDOW_MODULES = [
  'auth-window',
  'help-window',
  'qr-pairing-window',
  'receive-window',
  'send-window',
  'settings-window',
  'transfer-history-window',
];

let page = '';
let assets: string[] = [];

beforeAll(async () => {
  await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', build: { outDir } });
  page = readFileSync(join(outDir, 'index.html'), 'utf8');
  assets = readdirSync(join(outDir, 'assets')).sort();
}, 60_000);

afterAll(() => rmSync(outDir, { recursive: true, force: true }));

const chunkName = (file: string) => file.replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, '');

describe('build output', () => {
  it('holds the page, the logo and the assets folder only', () => {
    expect(readdirSync(outDir).sort()).toEqual(['assets', 'index.html', 'logo.png']);
    expect(readFileSync(join(outDir, 'logo.png')).equals(readFileSync(join(root, 'public/logo.png')))).toBe(true);
  });

  it('has one stylesheet, one entry module and one module per window', () => {
    const css = assets.filter((f) => f.endsWith('.css'));
    const js = assets.filter((f) => f.endsWith('.js'));
    expect(css.map(chunkName)).toEqual(['index']);
    // The account session with the backend's client library is in the entry module (the popover
    // holds the realtime channels). Shared by the window modules: window-class (their helpers),
    // desktop-code (the code exchange of the deep-link module and the QR pairing window),
    // transfer-records (the transfer encryption and records of send and receive) and
    // transfer-blob-s3 (the object store client, loaded by send and receive for images and files),
    // and the shell wrappers opener (help, receive) and path (receive, settings).
    // The file cipher's worker and the worker that makes large buffers are scripts of their own.
    const shared = ['desktop-code', 'opener', 'path', 'transfer-blob-s3', 'transfer-records', 'window-class'];
    const workers = ['buffer-worker', 'cipher-worker'];
    expect(js.map(chunkName).sort()).toEqual([...shared, ...workers, 'deep-link-auth', 'index', ...WINDOW_MODULES].sort());
    expect(assets).toHaveLength(css.length + js.length);
  });

  it('keeps the popover in the entry module and each window in its own', () => {
    const source = (name: string) => readFileSync(join(outDir, 'assets', assets.find((f) => chunkName(f) === name && f.endsWith('.js'))!), 'utf8');
    expect(source('index')).toContain('popover-shell');
    expect(source('index')).not.toContain('transfer-history-window"');
    expect(source('transfer-history-window')).toContain('th-toolbar');
    for (const name of WINDOW_MODULES) expect(source(name)).not.toContain('popover-shell');
  });

  it('keeps the object store client and its request signing in a chunk that send and receive load on demand', () => {
    const source = (name: string) => readFileSync(join(outDir, 'assets', assets.find((f) => chunkName(f) === name && f.endsWith('.js'))!), 'utf8');
    expect(source('transfer-blob-s3')).toContain('AWS4-HMAC-SHA256');
    for (const name of ['index', 'transfer-records', ...WINDOW_MODULES]) {
      expect(source(name), name).not.toContain('AWS4-HMAC-SHA256');
    }
    for (const name of ['send-window', 'receive-window']) {
      expect(source(name)).toMatch(/import\("\.\/transfer-blob-s3-[A-Za-z0-9_-]{8}\.js"\)/);
    }
  });

  it('starts the file cipher as a worker script of the app\'s own, which holds the cipher and imports nothing', () => {
    const source = (name: string) => readFileSync(join(outDir, 'assets', assets.find((f) => chunkName(f) === name && f.endsWith('.js'))!), 'utf8');
    const worker = assets.find((f) => chunkName(f) === 'cipher-worker')!;
    expect(source('transfer-records')).toContain(`new Worker(new URL("/assets/${worker}",import.meta.url)`);
    expect(source('cipher-worker')).toContain('crypto_secretbox');
    expect(source('cipher-worker')).not.toMatch(/\bimport\b/);
  });

  it('the page loads the entry module and then the stylesheet, with no inline script', () => {
    const entry = assets.find((f) => chunkName(f) === 'index' && f.endsWith('.js'));
    const sheet = assets.find((f) => f.endsWith('.css'));
    const scripts = [...page.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][0]).toBe(`<script type="module" crossorigin src="/assets/${entry}"></script>`);
    expect(scripts[0][1]).toBe('');
    const link = `<link rel="stylesheet" crossorigin href="/assets/${sheet}">`;
    expect(page).toContain(link);
    expect(page.indexOf('<style nonce="__ZORVU_STYLE_NONCE__">')).toBeGreaterThan(0);
    expect(page.indexOf('<style')).toBeLessThan(page.indexOf('<script'));
    expect(page.indexOf('<script')).toBeLessThan(page.indexOf(link));
    expect(page).not.toMatch(/\son[a-z]+=|\sstyle=|<link[^>]*modulepreload/i);
  });

  it('the page is the document the windows expect', () => {
    expect(page).toMatch(/^<!doctype html>\s*<html lang="en">/i);
    expect(page).toContain('<meta charset="UTF-8" />');
    expect(page).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(page).toContain('<title>Zorvu</title>');
    expect(page).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/);
    expect(page.match(/<style/g)).toHaveLength(1);
  });
});

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? sourceFiles(join(dir, entry.name)) : entry.name.endsWith('.ts') ? [join(dir, entry.name)] : [],
  );
}

describe('sources', () => {
  it('write no inline style attribute, event-handler attribute or script element into markup', () => {
    for (const file of sourceFiles(join(root, 'src'))) {
      const text = readFileSync(file, 'utf8');
      expect(text, file).not.toMatch(/\sstyle\s*=\s*["']|\son[a-z]+\s*=\s*["']|<script/i);
    }
  });

  it('type-check', () => {
    execFileSync(join(root, 'node_modules/.bin/tsc'), ['--noEmit', '-p', root], { cwd: root, stdio: 'pipe' });
  }, 120_000);
});
