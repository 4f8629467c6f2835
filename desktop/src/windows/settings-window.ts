// The settings window (label `settings`): this computer's name, the three
// kept switches and the download folder of the local settings, the
// tray-only switch, and the version. It is created hidden at start and its
// close button hides it, so one instance serves the whole run: the
// settings are read once, at mount, and every change is written at once.
// "Launch at Login" is the program's autostart entry: the switch writes or
// removes it, and shows whether it is there at mount and whenever the
// window is brought up, so the two never disagree. The window fits its
// height to its content through the native `sync_settings_window_frame`,
// keeping the width it has.

import { AfterLayout, afterLayout } from '../after-layout';
import { escapeHtml } from '../html';
import { DISPLAY_NAME } from '../report-error';
import {
  defaultLocalSettings,
  downloadPathLabel,
  isAbsolutePath,
  readLocalSettings,
  writeLocalSettings,
  type LocalSettings,
} from '../settings/local-settings';
import { applyDockVisibility, loadTrayOnly, saveTrayOnly } from '../popover/tray-only';
import { getVersion } from '../shell/app';
import { disableAutostart, enableAutostart, isAutostartEnabled } from '../shell/autostart';
import { errorText, invoke, invokeVoid } from '../shell/core';
import { message, open } from '../shell/dialog';
import { showNotification } from '../shell/notification';
import { downloadDir } from '../shell/path';
import { getCurrentWindow, type PhysicalSize } from '../shell/window';
import { fitHeight, readWindowSizes, tableFitRule, windowFrameOf } from '../window-fit';
import { addShellClass, type WindowClass } from './window-class';

/** No shorter than the window may be (its row of the window table); no upper limit. */
const SETTINGS_FIT = tableFitRule('settings', null);
/** Logical pixels added below the measured content. */
export const SETTINGS_CONTENT_MARGIN = 6;
/** How far the content may exceed the inner height before a correction pass resizes again. */
export const SETTINGS_TOLERANCE = 2;
/** Physical pixels added to the frame height: room for the window manager's rounding. */
export const SETTINGS_WINDOW_SLACK = 8;
export const SETTINGS_CORRECTION_PASSES = 2;

export const CHECK_UPDATES_TEXT = 'Checked for updates (no update channel configured yet).';

/** The window's sizes in logical pixels, from one reading of its outer and inner size and scale factor. */
export interface SettingsFrameMetrics {
  chromeLogicalH: number;
  widthLogical: number;
  outerLogicalH: number;
  innerLogicalH: number;
}

export function settingsFrameMetrics(outer: PhysicalSize, inner: PhysicalSize, scale: number): SettingsFrameMetrics {
  const frame = windowFrameOf({ outer, inner, scale });
  return {
    chromeLogicalH: frame.frameHeight + SETTINGS_WINDOW_SLACK / scale,
    widthLogical: frame.width,
    outerLogicalH: frame.outerHeight,
    innerLogicalH: frame.innerHeight,
  };
}

async function readSettingsFrameMetrics(): Promise<SettingsFrameMetrics> {
  const { outer, inner, scale } = await readWindowSizes();
  return settingsFrameMetrics(outer, inner, scale);
}

/** The version as the shell reports it, trimmed; "—" when it cannot be read. */
async function versionText(): Promise<string> {
  try {
    return (await getVersion()).trim() || '—';
  } catch (err) {
    console.warn('[SettingsWindow] version unavailable:', errorText(err));
    return '—';
  }
}

function switchHtml(id: string, checked: boolean): string {
  return `<label class="toggle"><input type="checkbox" id="${id}"${checked ? ' checked' : ''}><span class="toggle-slider"></span></label>`;
}

interface RowOptions {
  descriptionId?: string;
  last?: boolean;
}

function rowHtml(label: string, description: string, controlHtml: string, options: RowOptions = {}): string {
  const id = options.descriptionId ? ` id="${options.descriptionId}"` : '';
  return `
            <div class="setting-item${options.last ? ' setting-item-last' : ''}">
              <div class="setting-info">
                <div class="setting-label">${escapeHtml(label)}</div>
                <div class="setting-desc"${id}>${escapeHtml(description)}</div>
              </div>${controlHtml}
            </div>`;
}

const BUTTON_CLASSES = 'settings-btn settings-btn-secondary settings-btn-compact';

export class SettingsWindow implements WindowClass {
  settings: LocalSettings = defaultLocalSettings();
  trayOnly = true;
  container: HTMLElement | null = null;
  readonly frameSync = new AfterLayout(() => {
    this.syncSettingsWindowFrame().catch((err) => console.warn('[SettingsWindow] frame sync failed:', errorText(err)));
  });
  private version = '';

  async mount(container: HTMLElement): Promise<void> {
    this.container = container;
    this.loadPersistedSettings();
    await this.loadLaunchAtLogin();
    this.trayOnly = await loadTrayOnly();
    this.version = await versionText();
    addShellClass(container, 'is-settings-shell');
    container.innerHTML = this.render();
    this.attachListeners();
    await this.followLaunchAtLogin();
    await this.loadDeviceInfo();
    this.scheduleSyncSettingsFrame();
  }

  /** Reads the stored settings; throws when the stored text is not JSON or not an object. */
  loadPersistedSettings(): void {
    this.settings = readLocalSettings();
  }

  render(): string {
    const s = this.settings;
    const rows = [
      rowHtml('Device Name', 'Loading...', '', { descriptionId: 'device-name' }),
      rowHtml('Launch at Login', 'Start Zorvu when you log in', switchHtml('launch-at-login', s.launchAtLogin)),
      rowHtml('Notifications', 'Show notifications for new transfers', switchHtml('show-notifications', s.showNotifications)),
      rowHtml('Tray Only', 'Hide Dock icon on macOS (menu bar only)', switchHtml('settings-tray-only-checkbox', this.trayOnly)),
      rowHtml('Auto Download', 'Automatically save received files', switchHtml('auto-download', s.autoDownload)),
      rowHtml(
        'Download Location',
        'Where files are saved',
        `<button type="button" id="change-download-path" class="${BUTTON_CLASSES}">${escapeHtml(this.downloadPathButtonLabel())}</button>`,
      ),
      rowHtml(
        'Version',
        `${DISPLAY_NAME} v${this.version}`,
        `<button type="button" id="check-updates" class="${BUTTON_CLASSES}">Check</button>`,
        { last: true },
      ),
    ];
    return `
      <div class="settings-window">
        <div class="settings-content">
          <div class="settings-list">${rows.join('')}
          </div>
        </div>
      </div>`;
  }

  attachListeners(): void {
    const keptSwitches: [string, 'showNotifications' | 'autoDownload'][] = [
      ['show-notifications', 'showNotifications'],
      ['auto-download', 'autoDownload'],
    ];
    for (const [id, field] of keptSwitches) {
      const box = document.getElementById(id);
      if (!(box instanceof HTMLInputElement)) continue;
      box.addEventListener('change', () => {
        this.settings[field] = box.checked;
        this.saveSettingsLogged();
      });
    }

    const launchBox = document.getElementById('launch-at-login');
    if (launchBox instanceof HTMLInputElement) {
      launchBox.addEventListener('change', () => {
        this.setLaunchAtLogin(launchBox.checked).catch((err) => console.warn('[SettingsWindow] launch at login not changed:', errorText(err)));
      });
    }

    const trayOnlyBox = document.getElementById('settings-tray-only-checkbox');
    if (trayOnlyBox instanceof HTMLInputElement) {
      trayOnlyBox.addEventListener('change', () => {
        const trayOnly = trayOnlyBox.checked;
        this.trayOnly = trayOnly;
        void (async () => {
          await saveTrayOnly(trayOnly);
          await applyDockVisibility(trayOnly);
        })().catch((err) => console.warn('[SettingsWindow] tray-only switch failed:', errorText(err)));
      });
    }

    document.getElementById('check-updates')?.addEventListener('click', () => {
      showNotification(DISPLAY_NAME, CHECK_UPDATES_TEXT).catch(() => undefined);
    });

    document.getElementById('change-download-path')?.addEventListener('click', () => {
      this.chooseDownloadFolder().catch((err) => console.warn('[SettingsWindow] download folder not changed:', errorText(err)));
    });
  }

  downloadPathButtonLabel(): string {
    return downloadPathLabel(this.settings.downloadPath);
  }

  /** Writes the whole record (throws when the storage refuses it), then fits the frame. */
  saveSettings(): void {
    writeLocalSettings(this.settings);
    this.scheduleSyncSettingsFrame();
  }

  /**
   * The "Launch at Login" state is whether the autostart entry is there;
   * when that cannot be read, the stored state stands.
   */
  async loadLaunchAtLogin(): Promise<void> {
    try {
      this.settings.launchAtLogin = await isAutostartEnabled();
    } catch (err) {
      console.warn('[SettingsWindow] autostart entry unreadable:', errorText(err));
    }
  }

  /** Whenever the window is brought up, the switch shows the entry as it is then (the user may have changed it elsewhere). */
  private async followLaunchAtLogin(): Promise<void> {
    try {
      await getCurrentWindow().onFocusChanged((focused) => {
        if (!focused) return;
        void this.loadLaunchAtLogin().then(() => {
          const box = document.getElementById('launch-at-login');
          if (box instanceof HTMLInputElement) box.checked = this.settings.launchAtLogin;
        });
      });
    } catch (err) {
      console.warn('[SettingsWindow] the window\'s focus cannot be followed:', errorText(err));
    }
  }

  /**
   * Writes or removes the autostart entry, then keeps the state. When that
   * fails the switch goes back to what is there and the error is shown.
   */
  async setLaunchAtLogin(on: boolean): Promise<void> {
    try {
      await (on ? enableAutostart() : disableAutostart());
    } catch (err) {
      await this.loadLaunchAtLogin();
      const box = document.getElementById('launch-at-login');
      if (box instanceof HTMLInputElement) box.checked = this.settings.launchAtLogin;
      await message(errorText(err), { title: DISPLAY_NAME, kind: 'error' });
      return;
    }
    this.settings.launchAtLogin = on;
    this.saveSettingsLogged();
  }

  /** Shows the computer's name exactly as the native side reports it; rejects when it cannot be read. */
  async loadDeviceInfo(): Promise<void> {
    let info: unknown;
    try {
      info = await invoke<unknown>('get_device_info');
    } catch (err) {
      console.error('Failed to load device info:', err);
      throw err instanceof Error ? err : new Error(errorText(err));
    }
    const name = typeof info === 'object' && info !== null ? (info as { name?: unknown }).name : undefined;
    const element = document.getElementById('device-name');
    if (element) element.textContent = typeof name === 'string' ? name : '';
    this.scheduleSyncSettingsFrame();
  }

  /**
   * Picks the download folder, starting in the current one when it is
   * absolute, else in the system Downloads folder. A cancelled pick changes
   * nothing; a picker that cannot open is shown in an error dialog.
   */
  async chooseDownloadFolder(): Promise<void> {
    const current = this.settings.downloadPath;
    const defaultPath = isAbsolutePath(current) ? current : await downloadDir();
    let picked: string | null;
    try {
      picked = await open({ directory: true, multiple: false, title: 'Choose download folder', defaultPath });
    } catch (err) {
      await message(`Could not open folder picker: ${errorText(err)}`, { title: DISPLAY_NAME, kind: 'error' });
      throw err;
    }
    if (typeof picked !== 'string' || picked === '') return;
    this.settings.downloadPath = picked;
    this.saveSettings();
    const button = document.getElementById('change-download-path');
    if (button) button.textContent = this.downloadPathButtonLabel();
  }

  /** Requests one frame sync in the second animation frame from now; a new request replaces a pending one. */
  scheduleSyncSettingsFrame(): void {
    if (!this.container) return;
    this.frameSync.schedule();
  }

  /**
   * Sets the window's height to its content (at least the window's minimum
   * height, with no upper limit), then checks up to twice, after the layout
   * has settled, that the content fits the inner height and grows the
   * window by the shortfall when it does not.
   */
  async syncSettingsWindowFrame(): Promise<void> {
    if (!this.container) return;
    const root = this.container.querySelector('.settings-window');
    if (!(root instanceof HTMLElement)) return;
    let metrics = await readSettingsFrameMetrics();
    let content = this.measureSettingsContentLogicalHeight(root);
    let { height } = fitHeight(Math.ceil(content + metrics.chromeLogicalH), SETTINGS_FIT);
    await invokeVoid('sync_settings_window_frame', { width: metrics.widthLogical, height });
    for (let pass = 0; pass < SETTINGS_CORRECTION_PASSES; pass++) {
      await afterLayout();
      metrics = await readSettingsFrameMetrics();
      content = this.measureSettingsContentLogicalHeight(root);
      if (content <= metrics.innerLogicalH + SETTINGS_TOLERANCE) return;
      const shortfall = Math.ceil(content - metrics.innerLogicalH - SETTINGS_TOLERANCE);
      ({ height } = fitHeight(metrics.outerLogicalH + shortfall, SETTINGS_FIT));
      await invokeVoid('sync_settings_window_frame', { width: metrics.widthLogical, height });
    }
  }

  /** The content's height in logical pixels, a whole number, margin included. */
  measureSettingsContentLogicalHeight(root: HTMLElement): number {
    void root.offsetHeight; // forces the layout
    const list = root.querySelector('.settings-list');
    const listBottom = list ? Math.ceil(list.getBoundingClientRect().bottom - root.getBoundingClientRect().top) : 0;
    const app = document.getElementById('app');
    const tallest = Math.max(
      0,
      root.scrollHeight,
      root.offsetHeight,
      app?.scrollHeight ?? 0,
      app?.offsetHeight ?? 0,
      document.documentElement.offsetHeight,
      document.body.scrollHeight,
      document.body.offsetHeight,
      listBottom,
    );
    return Math.ceil(tallest) + SETTINGS_CONTENT_MARGIN;
  }

  /** A change of a kept switch: a refused write ends here, unreported to the user. */
  private saveSettingsLogged(): void {
    try {
      this.saveSettings();
    } catch (err) {
      console.warn('[SettingsWindow] settings not saved:', errorText(err));
    }
  }
}
