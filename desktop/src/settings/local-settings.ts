// The front-end settings kept in local storage under "zorvu-settings".
// The settings window writes them; the receive window reads the download
// folder from them.

export const LOCAL_SETTINGS_KEY = 'zorvu-settings';

/** The stored value that stands for the system Downloads folder. */
export const DEFAULT_DOWNLOAD_PATH = '~/Downloads';

/**
 * True for "/..." and for a drive path ("C:\..." or "C:/..."). A network
 * share ("\\server\..."), "~/..." and every relative path are not absolute.
 */
export function isAbsolutePath(path: string): boolean {
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);
}
