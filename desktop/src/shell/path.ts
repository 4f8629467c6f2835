import { invoke } from './core';

/** The folders the shell resolves; see the folder table of the shell contract. */
export type Directory =
  | 'Home'
  | 'Download'
  | 'Desktop'
  | 'Document'
  | 'Picture'
  | 'Temp'
  | 'AppConfig'
  | 'AppData'
  | 'AppLocalData'
  | 'AppCache'
  | 'AppLog';

export function resolveDirectory(directory: Directory): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory });
}

export const homeDir = () => resolveDirectory('Home');
export const downloadDir = () => resolveDirectory('Download');
export const desktopDir = () => resolveDirectory('Desktop');
export const documentDir = () => resolveDirectory('Document');
export const pictureDir = () => resolveDirectory('Picture');
export const tempDir = () => resolveDirectory('Temp');
export const appConfigDir = () => resolveDirectory('AppConfig');
export const appDataDir = () => resolveDirectory('AppData');
export const appLocalDataDir = () => resolveDirectory('AppLocalData');
export const appCacheDir = () => resolveDirectory('AppCache');
export const appLogDir = () => resolveDirectory('AppLog');

/** Joins path parts with the platform's separator. */
export function join(...paths: string[]): Promise<string> {
  return invoke<string>('plugin:path|join', { paths });
}

export function normalize(path: string): Promise<string> {
  return invoke<string>('plugin:path|normalize', { path });
}

export function dirname(path: string): Promise<string> {
  return invoke<string>('plugin:path|dirname', { path });
}

export function basename(path: string): Promise<string> {
  return invoke<string>('plugin:path|basename', { path });
}

export function extname(path: string): Promise<string> {
  return invoke<string>('plugin:path|extname', { path });
}

export function isAbsolute(path: string): Promise<boolean> {
  return invoke<boolean>('plugin:path|is_absolute', { path });
}
