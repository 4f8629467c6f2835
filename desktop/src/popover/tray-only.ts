// The tray-only preference: the store key `tray_only`, written by the
// popover's switch and the settings window's. Its only effect is the dock
// icon on macOS; elsewhere it is stored and shown and does nothing else.
// Nothing applies the stored value at start: only a toggled switch does.

import { getAuthStore, TRAY_ONLY_KEY } from '../session/auth-store';
import { setDockVisibility } from '../shell/app';
import { platform } from '../shell/os';

/** The stored preference; absent, or anything but a boolean, reads as true. */
export async function loadTrayOnly(): Promise<boolean> {
  const value = await (await getAuthStore()).get<unknown>(TRAY_ONLY_KEY);
  return typeof value === 'boolean' ? value : true;
}

export async function saveTrayOnly(trayOnly: boolean): Promise<void> {
  const store = await getAuthStore();
  await store.set(TRAY_ONLY_KEY, trayOnly);
  await store.save();
}

/** On macOS the dock icon is shown exactly when the program is not tray-only; elsewhere nothing happens. */
export async function applyDockVisibility(trayOnly: boolean): Promise<void> {
  if (platform() !== 'macos') return;
  await setDockVisibility(!trayOnly);
}
