import { invokeVoid } from './core';

/** Opens a URL with the system's default handler (browser, mail program, ...). */
export function openUrl(url: string): Promise<void> {
  return invokeVoid('plugin:opener|open_url', { url });
}

/** Opens a file or folder with its default application. */
export function openPath(path: string): Promise<void> {
  return invokeVoid('plugin:opener|open_path', { path });
}

/** The shell plug-in's open operation (http and https links). */
export function shellOpen(path: string): Promise<void> {
  return invokeVoid('plugin:shell|open', { path });
}
