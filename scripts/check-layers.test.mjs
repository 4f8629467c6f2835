// scripts/check-layers.mjs: the repository's trees keep to their layers, and
// each kind of use against them, in a small tree of its own, is found.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { checkTree, frontEndTree, nativeTree, trees } from './check-layers.mjs';

const top = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const work = mkdtempSync(join(tmpdir(), 'zorvu-layers-test.'));
after(() => rmSync(work, { recursive: true, force: true }));

let made = 0;
// A tree of `files` ({path below the tree's root: text}) under a top of its own.
function treeOf(tree, files) {
  const dir = join(work, String(made++));
  for (const [path, text] of Object.entries(files)) {
    const full = join(dir, tree.root, path);
    mkdirSync(dirname(full), { recursive: true });
    writeFileSync(full, text);
  }
  return dir;
}

// The offences of a tree where `from` includes (or imports) `written`,
// which leads to `to`; `to` exists, with nothing in it.
function offencesOf(tree, from, written, to) {
  const use = tree === nativeTree ? `#include "${written}"\n` : `import { x } from '${written}';\n`;
  return checkTree(tree, treeOf(tree, { [from]: `// a file\n${use}`, [to]: '' })).map((o) => `${o.line}: ${o.text}`);
}

describe('the repository', () => {
  for (const tree of trees) {
    it(`keeps to the layers in ${tree.root}`, () => {
      assert.deepEqual(checkTree(tree, top), []);
    });
  }
});

describe('the native host', () => {
  // [the including file, the include as written, where it leads, the
  // offence (null: allowed)]
  const cases = [
    ['shell/core/app.cpp', 'shell/builtins/builtins.hpp', 'shell/builtins/builtins.hpp',
      '2: core uses shell/builtins/builtins.hpp (builtin set); core may use only its own unit and ground, platform'],
    ['shell/core/app.cpp', 'shell/plugins/fs/fs_plugin.hpp', 'shell/plugins/fs/fs_plugin.hpp',
      '2: core uses shell/plugins/fs/fs_plugin.hpp (plugin); core may use only its own unit and ground, platform'],
    ['shell/core/app.cpp', 'lib/run.hpp', 'src/lib/run.hpp',
      '2: core uses src/lib/run.hpp (program); core may use only its own unit and ground, platform'],
    ['shell/plugins/dialog/dialog_plugin.cpp', 'shell/plugins/fs/fs_plugin.hpp', 'shell/plugins/fs/fs_plugin.hpp',
      '2: plugin uses shell/plugins/fs/fs_plugin.hpp (another plugin); plugin may use only its own unit and ground, platform, core'],
    ['shell/plugins/http/http_plugin.cpp', '../opener/scope.hpp', 'shell/plugins/opener/scope.hpp',
      '2: plugin uses shell/plugins/opener/scope.hpp (another plugin); plugin may use only its own unit and ground, platform, core'],
    ['shell/plugins/fs/fs_plugin.cpp', 'shell/builtins/path/path_plugin.hpp', 'shell/builtins/path/path_plugin.hpp',
      '2: plugin uses shell/builtins/path/path_plugin.hpp (builtin); plugin may use only its own unit and ground, platform, core'],
    ['shell/builtins/window/window_plugin.cpp', 'shell/builtins/app/app_plugin.hpp', 'shell/builtins/app/app_plugin.hpp',
      '2: builtin uses shell/builtins/app/app_plugin.hpp (another builtin); builtin may use only its own unit and ground, platform, core'],
    ['shell/ground/url.cpp', 'shell/platform/types.hpp', 'shell/platform/types.hpp',
      '2: ground uses shell/platform/types.hpp (platform); ground may use only its own unit'],
    ['shell/platform/platform.hpp', 'shell/core/app.hpp', 'shell/core/app.hpp',
      '2: platform uses shell/core/app.hpp (core); platform may use only its own unit and ground'],
    ['shell/platform/platform.hpp', 'shell/platform/gtk/gtk_backend.hpp', 'shell/platform/gtk/gtk_backend.hpp',
      '2: platform uses shell/platform/gtk/gtk_backend.hpp (backend); platform may use only its own unit and ground'],
    ['shell/platform/gtk/gtk_window.cpp', 'shell/platform/fake/fake_platform.hpp', 'shell/platform/fake/fake_platform.hpp',
      '2: backend uses shell/platform/fake/fake_platform.hpp (another backend); backend may use only its own unit and ground, platform'],
    ['src/lib/run.cpp', 'shell/platform/gtk/gtk_backend.hpp', 'shell/platform/gtk/gtk_backend.hpp',
      '2: program uses shell/platform/gtk/gtk_backend.hpp (backend); program may use only its own unit and ground, platform, core, builtin, builtin set, plugin'],
    ['shell/core/app.cpp', 'tools/embed.hpp', 'tools/embed.hpp', '2: core uses tools/embed.hpp, which is in no layer'],
    // allowed
    ['shell/plugins/fs/fs_plugin.cpp', 'shell/plugins/fs/file_ops.hpp', 'shell/plugins/fs/file_ops.hpp', null],
    ['shell/plugins/fs/fs_plugin.cpp', 'file_ops.hpp', 'shell/plugins/fs/file_ops.hpp', null],
    ['shell/plugins/fs/fs_plugin.cpp', 'shell/core/path_scope.hpp', 'shell/core/path_scope.hpp', null],
    ['shell/plugins/fs/fs_plugin.cpp', 'shell/ground/result.hpp', 'shell/ground/result.hpp', null],
    ['shell/builtins/builtins.cpp', 'shell/builtins/window/window_plugin.hpp', 'shell/builtins/window/window_plugin.hpp', null],
    ['shell/core/app.hpp', 'shell/platform/platform.hpp', 'shell/platform/platform.hpp', null],
    ['shell/platform/gtk/web_extension/x.cpp', 'shell/platform/gtk/byte_channel.hpp', 'shell/platform/gtk/byte_channel.hpp', null],
    ['src/lib/run.cpp', 'shell/plugins/fs/fs_plugin.hpp', 'shell/plugins/fs/fs_plugin.hpp', null],
    ['src/lib/setup.cpp', 'shell/builtins/builtins.hpp', 'shell/builtins/builtins.hpp', null],
    ['src/commands/frames.cpp', 'lib/tray_popover.hpp', 'src/lib/tray_popover.hpp', null],
    // a header of the system written in quotes, or a generated one, is not the tree's
    ['shell/core/app.cpp', 'gtk/gtk.h', 'shell/core/other.hpp', null],
  ];
  for (const [from, written, to, offence] of cases) {
    it(`${from} including "${written}": ${offence ? 'refused' : 'allowed'}`, () => {
      assert.deepEqual(offencesOf(nativeTree, from, written, to), offence ? [offence] : []);
    });
  }

  it('takes only the includes that are code, not those in a comment', () => {
    const dir = treeOf(nativeTree, {
      'shell/core/app.cpp': '// #include "shell/builtins/builtins.hpp"\n  #  include "shell/builtins/builtins.hpp"\n',
      'shell/builtins/builtins.hpp': '',
    });
    assert.deepEqual(checkTree(nativeTree, dir).map((o) => o.line), [2]);
  });

  it('places every file: one in a folder without a row is an offence', () => {
    const dir = treeOf(nativeTree, { 'shell/extras/thing.cpp': '', 'shell/core/app.cpp': '' });
    assert.deepEqual(checkTree(nativeTree, dir), [
      { file: 'desktop/native/shell/extras/thing.cpp', line: 0, text: 'is in no layer: give its folder a row' },
    ]);
  });
});

describe('the front end', () => {
  const cases = [
    ['shell/core.ts', '../session/auth-store', 'session/auth-store.ts',
      '2: shell uses session/auth-store.ts (session); shell may use only its own unit'],
    ['session/auth-store.ts', '../popover/inbox', 'popover/inbox.ts',
      '2: session uses popover/inbox.ts (popover); session may use only its own unit and shell, base'],
    ['html.ts', './session/network', 'session/network.ts',
      '2: base uses session/network.ts (session); base may use only its own unit and shell'],
    ['popover/inbox.ts', '../windows/receive-window', 'windows/receive-window.ts',
      '2: popover uses windows/receive-window.ts (windows); popover may use only its own unit and shell, base, session, work'],
    ['send/views.ts', '../windows/window-class', 'windows/window-class.ts',
      '2: send uses windows/window-class.ts (windows); send may use only its own unit and shell, base, session, work, popover'],
    // allowed
    ['transfer/send-transfer.ts', '../pairing/pairing-channel', 'pairing/pairing-channel.ts', null],
    ['windows/send-window.ts', '../shell/core', 'shell/core.ts', null],
    ['windows/send-window.ts', '../send/views', 'send/views.ts', null],
    ['send/views.ts', '../popover/presence', 'popover/presence.ts', null],
    ['router.ts', './windows/help-window', 'windows/help-window.ts', null],
    ['main.ts', './style.css', 'style.css', null],
  ];
  for (const [from, written, to, offence] of cases) {
    it(`${from} importing '${written}': ${offence ? 'refused' : 'allowed'}`, () => {
      assert.deepEqual(offencesOf(frontEndTree, from, written, to), offence ? [offence] : []);
    });
  }

  it('holds re-exports, dynamic imports and workers to the layers too', () => {
    const dir = treeOf(frontEndTree, {
      'session/a.ts': "export { y } from '../popover/b';\nconst m = await import('../windows/c');\n" +
        "new Worker(new URL('../popover/w.ts', import.meta.url), { type: 'module' });\n",
      'popover/b.ts': '',
      'popover/w.ts': '',
      'windows/c.ts': '',
    });
    assert.deepEqual(checkTree(frontEndTree, dir).map((o) => o.line), [1, 2, 3]);
  });
});
