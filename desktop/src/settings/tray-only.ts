// The tray-only switch of the settings window: the store key `tray_only`
// (shared with the popover's switch; the last write wins) and the dock
// icon it hides on macOS. The popover owns the same three functions; this
// window uses these until it imports them from there.

import { getAuthStore, TRAY_ONLY_KEY } from '../session/auth-store';
import { invokeVoid } from '../shell/core';
import { platform } from '../shell/os';

/** The stored switch; anything but a boolean (nothing stored included) reads as on. */
export async function loadTrayOnly(): Promise<boolean> {
  const value = await (await getAuthStore()).get<unknown>(TRAY_ONLY_KEY);
  return typeof value === 'boolean' ? value : true;
}

export async function saveTrayOnly(trayOnly: boolean): Promise<void> {
  const store = await getAuthStore();
  await store.set(TRAY_ONLY_KEY, trayOnly);
  await store.save();
}

/** On macOS the dock icon shows exactly when the switch is off; elsewhere nothing changes. */
export async function applyDockVisibility(trayOnly: boolean): Promise<void> {
  if (platform() !== 'macos') return;
  await invokeVoid('plugin:app|set_dock_visibility', { visible: !trayOnly });
}
