// The settings window with the fake bridge: its rows, the switches and the
// exact stored form of the settings, the tray-only switch, the download
// folder choice, the device name, mount failures and the frame sync.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SettingsWindow, settingsFrameMetrics } from '../../src/windows/settings-window';
import { FakeBridge, settle } from '../fake-bridge';
import { FakeStoreFile } from '../session/fixtures';
import { FakeGeometry, FrameQueue, setLayout } from './frames';

const KEY = 'zorvu-settings';

let bridge: FakeBridge;
let file: FakeStoreFile;
/** Whether the autostart entry is there (what "Launch at Login" shows). */
let autostartEntry: boolean;
let frames: FrameQueue;
let geometry: FakeGeometry;

function app(): HTMLElement {
  return document.getElementById('app')!;
}

function checkbox(id: string): HTMLInputElement {
  return app().querySelector<HTMLInputElement>(`#${id}`)!;
}

function toggle(id: string): void {
  const box = checkbox(id);
  box.checked = !box.checked;
  box.dispatchEvent(new Event('change'));
}

function setUp({ store = {} as Record<string, unknown>, platform = 'linux' } = {}) {
  file = new FakeStoreFile(store);
  bridge = new FakeBridge('settings', { platform, family: 'unix', arch: 'x86_64', version: '1', exe_extension: '', eol: '\n' });
  window.__ZORVU_IPC__ = bridge;
  file.install(bridge);
  geometry = new FakeGeometry();
  geometry.install(bridge, 'sync_settings_window_frame');
  bridge
    .handle('get_device_info', () => ({ name: ' my-pc ', platform: 'linux', version: '6.1' }))
    .handle('plugin:app|version', () => ' 1.3.0\n')
    .handle('plugin:path|resolve_directory', () => '/home/ada/Downloads')
    .handle('plugin:app|set_dock_visibility', () => null)
    .handle('show_notification', () => null)
    .handle('plugin:dialog|message', () => null)
    .handle('plugin:autostart|is_enabled', () => autostartEntry)
    .handle('plugin:autostart|enable', () => {
      autostartEntry = true;
      return null;
    })
    .handle('plugin:autostart|disable', () => {
      autostartEntry = false;
      return null;
    });
}

async function mounted(): Promise<SettingsWindow> {
  const win = new SettingsWindow();
  await win.mount(app());
  return win;
}

/** Runs the two animation frames of a requested sync and lets the sync finish (with its correction frames). */
async function runSync(): Promise<void> {
  for (let i = 0; i < 12; i++) {
    frames.runFrame();
    await settle();
  }
}

const frameCalls = () => bridge.callsOf('sync_settings_window_frame');

beforeEach(() => {
  autostartEntry = true;
  localStorage.clear();
  frames = new FrameQueue().install();
  document.documentElement.className = '';
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
  setUp();
});

describe('mount', () => {
  it('nothing stored: the defaults, the stored tray-only flag, the device name as reported, the version', async () => {
    setUp({ store: { tray_only: false } });
    await mounted();

    for (const element of [document.documentElement, document.body, app()]) expect(element.classList.contains('is-settings-shell')).toBe(true);
    const rows = [...app().querySelectorAll('.settings-window .settings-content .settings-list > .setting-item')];
    expect(rows.map((row) => [row.querySelector('.setting-label')!.textContent, row.querySelector('.setting-desc')!.textContent])).toEqual([
      ['Device Name', ' my-pc '],
      ['Launch at Login', 'Start Zorvu when you log in'],
      ['Notifications', 'Show notifications for new transfers'],
      ['Tray Only', 'Hide Dock icon on macOS (menu bar only)'],
      ['Auto Download', 'Automatically save received files'],
      ['Download Location', 'Where files are saved'],
      ['Version', 'Zorvu v1.3.0'],
    ]);
    expect(rows.map((row) => row.classList.contains('setting-item-last'))).toEqual([false, false, false, false, false, false, true]);
    expect(rows[0].querySelector('.setting-desc')!.id).toBe('device-name');
    expect(rows[0].querySelector('input, button')).toBeNull();
    expect(['launch-at-login', 'show-notifications', 'settings-tray-only-checkbox', 'auto-download'].map((id) => checkbox(id).checked)).toEqual([
      true,
      true,
      false,
      false,
    ]);
    expect(app().querySelectorAll('label.toggle > input[type="checkbox"] + span.toggle-slider')).toHaveLength(4);
    for (const [id, label] of [
      ['change-download-path', 'Default (Downloads)'],
      ['check-updates', 'Check'],
    ]) {
      const button = app().querySelector(`#${id}`)!;
      expect(button.textContent).toBe(label);
      expect(button.getAttribute('type')).toBe('button');
      expect(button.className).toBe('settings-btn settings-btn-secondary settings-btn-compact');
    }
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('shows stored values; a long folder path whole; tray-only is on when nothing is stored', async () => {
    const path = '/Users/ada/Documents/Received files from every device of the account';
    localStorage.setItem(KEY, JSON.stringify({ launchAtLogin: false, showNotifications: true, autoDownload: true, downloadPath: path }));
    autostartEntry = false;
    await mounted();
    expect(['launch-at-login', 'show-notifications', 'settings-tray-only-checkbox', 'auto-download'].map((id) => checkbox(id).checked)).toEqual([
      false,
      true,
      true,
      true,
    ]);
    expect(app().querySelector('#change-download-path')!.textContent).toBe(path);
  });

  it('escapes the folder label; an empty device name leaves the row empty; a missing version shows "—"', async () => {
    localStorage.setItem(KEY, JSON.stringify({ downloadPath: '/data/<b>"x"</b>' }));
    bridge.handle('get_device_info', () => ({ name: '', platform: '', version: '' }));
    bridge.handle('plugin:app|version', () => {
      throw 'Command plugin:app|version not allowed by ACL';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await mounted();
    expect(app().querySelector('#change-download-path')!.textContent).toBe('/data/<b>"x"</b>');
    expect(app().querySelector('#device-name')!.textContent).toBe('');
    expect(app().querySelector('.setting-item-last .setting-desc')!.textContent).toBe('Zorvu v—');
  });

  it.each([
    ['null', new Error('zorvu-settings: expected object')],
    ['42', new Error('zorvu-settings: expected object')],
    ['"text"', new Error('zorvu-settings: expected object')],
  ])('stored %s fails the mount and stays stored', async (stored, failure) => {
    localStorage.setItem(KEY, stored);
    await expect(mounted()).rejects.toThrow(failure);
    expect(localStorage.getItem(KEY)).toBe(stored);
  });

  it('stored text that is not JSON fails with the parser error', async () => {
    localStorage.setItem(KEY, '{"launchAtLogin":');
    await expect(mounted()).rejects.toThrow(SyntaxError);
  });

  it('a failing store read of the tray-only flag fails the mount', async () => {
    file.failures.get = 'store file unreadable';
    await expect(mounted()).rejects.toBe('store file unreadable');
  });

  it('a failing device info is logged and fails the mount with an Error; no frame sync is asked for', async () => {
    bridge.handle('get_device_info', () => {
      throw 'command get_device_info not found';
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(mounted()).rejects.toThrow(new Error('command get_device_info not found'));
    expect(error).toHaveBeenCalledWith('Failed to load device info:', 'command get_device_info not found');
    expect(frames.size).toBe(0);
  });
});

describe('switches', () => {
  it('each kept switch writes the whole record in its exact form and asks for a frame sync', async () => {
    localStorage.setItem(KEY, '{"theme":"dark","autoDownload":"yes","downloadPath":""}');
    await mounted();
    await runSync();
    const before = frameCalls().length;

    toggle('auto-download');
    expect(localStorage.getItem(KEY)).toBe('{"launchAtLogin":true,"showNotifications":true,"autoDownload":true,"downloadPath":"~/Downloads"}');
    toggle('show-notifications');
    toggle('auto-download');
    expect(localStorage.getItem(KEY)).toBe('{"launchAtLogin":true,"showNotifications":false,"autoDownload":false,"downloadPath":"~/Downloads"}');
    // Three requests in a row collapse into one sync.
    await runSync();
    expect(frameCalls().length).toBe(before + 1);
  });

  it('a refused write keeps the new state in memory, asks for no sync and reports nothing', async () => {
    const win = await mounted();
    await runSync();
    vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('quota exceeded', 'QuotaExceededError');
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    toggle('auto-download');
    expect(win.settings.autoDownload).toBe(true);
    expect(frames.size).toBe(0);
    expect(bridge.callsOf('show_notification')).toEqual([]);
  });

  it('tray-only saves the store key, not the local settings, and asks for no frame sync', async () => {
    const win = await mounted();
    await runSync();
    toggle('settings-tray-only-checkbox');
    await settle();
    expect(win.trayOnly).toBe(false);
    expect(file.saved.tray_only).toBe(false);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(frames.size).toBe(0);
    expect(bridge.callsOf('plugin:app|set_dock_visibility')).toEqual([]);
  });

  it('on macOS tray-only also sets the dock icon; a failing save skips it and reports nothing', async () => {
    setUp({ platform: 'macos' });
    await mounted();
    toggle('settings-tray-only-checkbox');
    await settle();
    expect(bridge.callsOf('plugin:app|set_dock_visibility')).toEqual([{ visible: true }]);

    file.failures.save = 'disk full';
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    toggle('settings-tray-only-checkbox');
    await settle();
    expect(checkbox('settings-tray-only-checkbox').checked).toBe(true);
    expect(bridge.callsOf('plugin:app|set_dock_visibility')).toHaveLength(1);
    expect(bridge.callsOf('show_notification')).toEqual([]);
  });

  it('Check shows the notification and nothing else', async () => {
    await mounted();
    await runSync();
    (app().querySelector('#check-updates') as HTMLElement).click();
    await settle();
    expect(bridge.callsOf('show_notification')).toEqual([
      { title: 'Zorvu', body: 'Checked for updates (no update channel configured yet).' },
    ]);
    expect(frames.size).toBe(0);
  });
});

describe('launch at login', () => {
  it.each([
    [true, false],
    [false, true],
  ])('the switch shows whether the autostart entry is there (%s), whatever is stored (%s)', async (entry, stored) => {
    localStorage.setItem(KEY, JSON.stringify({ launchAtLogin: stored }));
    autostartEntry = entry;
    const win = await mounted();
    expect(checkbox('launch-at-login').checked).toBe(entry);
    expect(win.settings.launchAtLogin).toBe(entry);
    expect(bridge.callsOf('plugin:autostart|enable')).toEqual([]);
    expect(bridge.callsOf('plugin:autostart|disable')).toEqual([]);
  });

  it('on writes the entry, off removes it; each keeps the state and asks for a frame sync', async () => {
    autostartEntry = false;
    await mounted();
    await runSync();
    toggle('launch-at-login');
    await settle();
    expect(autostartEntry).toBe(true);
    expect(localStorage.getItem(KEY)).toBe('{"launchAtLogin":true,"showNotifications":true,"autoDownload":false,"downloadPath":"~/Downloads"}');
    expect(frames.size).toBe(1);
    toggle('launch-at-login');
    await settle();
    expect(autostartEntry).toBe(false);
    expect(JSON.parse(localStorage.getItem(KEY)!).launchAtLogin).toBe(false);
    expect(bridge.callsOf('plugin:autostart|enable')).toHaveLength(1);
    expect(bridge.callsOf('plugin:autostart|disable')).toHaveLength(1);
  });

  it('when the entry cannot be written the switch shows what is there and the error', async () => {
    autostartEntry = false;
    bridge.handle('plugin:autostart|enable', () => {
      throw 'failed to create /home/ada/.config/autostart: Permission denied';
    });
    await mounted();
    toggle('launch-at-login');
    await settle();
    expect(checkbox('launch-at-login').checked).toBe(false);
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([
      { message: 'failed to create /home/ada/.config/autostart: Permission denied', title: 'Zorvu', kind: 'error' },
    ]);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('brought up again, the window shows the entry as it is then (changed elsewhere meanwhile)', async () => {
    autostartEntry = true;
    await mounted();
    autostartEntry = false; // removed with the desktop's own tools
    bridge.deliver('zorvu://focus', null);
    await settle();
    expect(checkbox('launch-at-login').checked).toBe(false);
    autostartEntry = true;
    bridge.deliver('zorvu://blur', null);
    await settle();
    expect(checkbox('launch-at-login').checked).toBe(false);
    bridge.deliver('zorvu://focus', null);
    await settle();
    expect(checkbox('launch-at-login').checked).toBe(true);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('an entry that cannot be read leaves the stored state on the switch; the window still mounts', async () => {
    localStorage.setItem(KEY, JSON.stringify({ launchAtLogin: false }));
    bridge.handle('plugin:autostart|is_enabled', () => {
      throw 'failed to read /home/ada/.config/autostart/dev.zorvu.desktop.desktop: Permission denied';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await mounted();
    expect(checkbox('launch-at-login').checked).toBe(false);
  });
});

describe('download folder', () => {
  async function choose() {
    (app().querySelector('#change-download-path') as HTMLElement).click();
    await settle();
  }

  it('starts in the system Downloads folder, stores the folder as picked and shows it', async () => {
    bridge.handle('plugin:dialog|open', () => '/srv/In box');
    await mounted();
    await runSync();
    await choose();
    expect(bridge.callsOf('plugin:path|resolve_directory')).toEqual([{ directory: 'Download' }]);
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, title: 'Choose download folder', defaultPath: '/home/ada/Downloads' } },
    ]);
    expect(JSON.parse(localStorage.getItem(KEY)!).downloadPath).toBe('/srv/In box');
    expect(app().querySelector('#change-download-path')!.textContent).toBe('/srv/In box');
    expect(frames.size).toBe(1);
  });

  it.each([
    ['C:/Data', 'C:/Data', 'C:/Data'],
    ['c:\\Data', 'c:\\Data', 'c:\\Data'],
    ['Downloads', '/home/ada/Downloads', 'Default (Downloads)'],
    ['\\\\server\\in', '/home/ada/Downloads', 'Default (Downloads)'],
  ])('stored %j: the picker starts in %j, the button reads %j', async (stored, start, label) => {
    localStorage.setItem(KEY, JSON.stringify({ downloadPath: stored }));
    bridge.handle('plugin:dialog|open', () => null);
    await mounted();
    expect(app().querySelector('#change-download-path')!.textContent).toBe(label);
    await choose();
    expect((bridge.callsOf('plugin:dialog|open')[0].options as { defaultPath: string }).defaultPath).toBe(start);
  });

  it('a cancelled pick writes nothing and asks for no sync; picking the same folder writes again', async () => {
    localStorage.setItem(KEY, JSON.stringify({ downloadPath: '/srv/in' }));
    let answer: string | null = null;
    bridge.handle('plugin:dialog|open', () => answer);
    await mounted();
    await runSync();
    await choose();
    expect(localStorage.getItem(KEY)).toBe('{"downloadPath":"/srv/in"}');
    expect(frames.size).toBe(0);
    answer = '/srv/in';
    await choose();
    expect(localStorage.getItem(KEY)).toBe('{"launchAtLogin":true,"showNotifications":true,"autoDownload":false,"downloadPath":"/srv/in"}');
    expect(frames.size).toBe(1);
  });

  it('a picker that cannot open shows the error dialog; the folder stays', async () => {
    bridge.handle('plugin:dialog|open', () => {
      throw 'no portal for file choosers';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await mounted();
    await choose();
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([
      { message: 'Could not open folder picker: no portal for file choosers', title: 'Zorvu', kind: 'error' },
    ]);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('a Downloads folder that cannot be found ends the choice before the picker, without a message', async () => {
    bridge.handle('plugin:path|resolve_directory', () => {
      throw 'no Download folder';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await mounted();
    await choose();
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([]);
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([]);
  });
});

describe('frame sync', () => {
  it.each([
    [{ width: 520, height: 480 }, { width: 520, height: 452 }, 1, { chromeLogicalH: 36, widthLogical: 520, outerLogicalH: 480, innerLogicalH: 452 }],
    [{ width: 650, height: 600 }, { width: 650, height: 565 }, 1.25, { chromeLogicalH: 34.4, widthLogical: 520, outerLogicalH: 480, innerLogicalH: 452 }],
    [{ width: 1040, height: 960 }, { width: 1040, height: 904 }, 2, { chromeLogicalH: 32, widthLogical: 520, outerLogicalH: 480, innerLogicalH: 452 }],
  ])('metrics of %j / %j at %d', (outer, inner, scale, metrics) => {
    const m = settingsFrameMetrics(outer, inner, scale);
    for (const [key, value] of Object.entries(metrics)) expect(m[key as keyof typeof m]).toBeCloseTo(value, 9);
  });

  /** The settings page's content height (the window element's scroll height). */
  function content(height: number) {
    setLayout(app().querySelector('.settings-window')!, { scrollHeight: height });
  }

  it('runs once, two frames after mount, and sends the current width and the content height plus the frame', async () => {
    await mounted();
    content(300);
    expect(frames.size).toBe(1);
    frames.runFrame();
    await settle();
    expect(frameCalls()).toEqual([]);
    await runSync();
    // 300 + 6 margin + 28 frame + 8 slack; the window then fits and no correction follows.
    expect(frameCalls()).toEqual([{ width: 520, height: 342 }]);
  });

  it.each([
    ['a short page is sent at the minimum', 100, 1, { width: 520, height: 480 }, [{ width: 520, height: 280 }]],
    ['a width the user set is kept', 300, 1, { width: 700, height: 480 }, [{ width: 700, height: 342 }]],
    ['at scale 1.25 in logical pixels', 400, 1.25, { width: 650, height: 600 }, [{ width: 520, height: 441 }]],
    ['a page taller than the work area is sent whole', 2000, 1, { width: 520, height: 480 }, [{ width: 520, height: 2042 }]],
  ])('%s', async (_name, contentHeight, scale, outer, calls) => {
    geometry.scale = scale;
    geometry.outer = outer;
    geometry.inner = { width: outer.width, height: outer.height - Math.round(28 * scale) };
    await mounted();
    content(contentHeight);
    await runSync();
    expect(frameCalls()).toEqual(calls);
  });

  it('corrects twice at most when the window does not take the height, keeping fractions of the outer height', async () => {
    geometry.resizes = false;
    geometry.scale = 1.5;
    geometry.outer = { width: 600, height: 601 };
    geometry.inner = { width: 600, height: 550 };
    await mounted();
    content(500);
    await runSync();
    const calls = frameCalls();
    expect(calls).toHaveLength(3);
    expect(calls[0]).toEqual({ width: 400, height: 546 });
    for (const call of calls.slice(1)) {
      expect(call.width).toBe(400);
      expect(call.height as number).toBeCloseTo(601 / 1.5 + 138, 9);
    }
  });

  it('measures the largest of the page heights, the list bottom included, plus the margin', async () => {
    const win = await mounted();
    const root = app().querySelector<HTMLElement>('.settings-window')!;
    setLayout(root, { scrollHeight: 200, offsetHeight: 210, top: 10 });
    setLayout(app(), { scrollHeight: 220, offsetHeight: 215 });
    setLayout(document.body, { scrollHeight: 230, offsetHeight: 225 });
    setLayout(document.documentElement, { offsetHeight: 240, scrollHeight: 900 });
    expect(win.measureSettingsContentLogicalHeight(root)).toBe(246);
    setLayout(root.querySelector('.settings-list')!, { top: 16, bottom: 260.2 });
    // The list ends 250.2 below the window element's top: 251 + 6.
    expect(win.measureSettingsContentLogicalHeight(root)).toBe(257);
  });

  it('a failing size query ends the sync without a command or a message', async () => {
    bridge.handle('plugin:window|outer_size', () => {
      throw 'window settings not found';
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await mounted();
    await runSync();
    expect(frameCalls()).toEqual([]);
    expect(warn).toHaveBeenCalledWith('[SettingsWindow] frame sync failed:', 'window settings not found');
    expect(bridge.callsOf('show_notification')).toEqual([]);
  });
});
