import { invoke, invokeVoid } from './core';

// The program's autostart entry, which the desktop session starts at login.
// Its place and its command are the native side's; the settings window is
// the only one allowed these commands.

/** Whether the entry is there and starts the program (a desktop may have turned it off). */
export function isAutostartEnabled(): Promise<boolean> {
  return invoke<boolean>('plugin:autostart|is_enabled');
}

/** Writes the entry (or replaces it): the program starts at the next login. */
export function enableAutostart(): Promise<void> {
  return invokeVoid('plugin:autostart|enable');
}

/** Removes the entry; none there is no error. */
export function disableAutostart(): Promise<void> {
  return invokeVoid('plugin:autostart|disable');
}
