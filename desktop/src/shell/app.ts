import { invoke, invokeVoid } from './core';

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version', {});
}

/**
 * Shows or hides the program's dock icon. Only macOS has a dock; the shell
 * of any other desktop accepts the request and changes nothing.
 */
export function setDockVisibility(visible: boolean): Promise<void> {
  return invokeVoid('plugin:app|set_dock_visibility', { visible });
}
