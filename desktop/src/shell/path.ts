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

export const downloadDir = () => resolveDirectory('Download');
export const appConfigDir = () => resolveDirectory('AppConfig');

/** Joins path parts with the platform's separator. */
export function join(...paths: string[]): Promise<string> {
  return invoke<string>('plugin:path|join', { paths });
}
