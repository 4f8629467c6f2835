import { requireBridge } from './bridge';

// The operating-system facts the shell injects with the bridge; reading
// them needs no round trip.

export const platform = (): string => requireBridge().os.platform;
export const family = (): string => requireBridge().os.family;
export const arch = (): string => requireBridge().os.arch;
export const version = (): string => requireBridge().os.version;
export const exeExtension = (): string => requireBridge().os.exe_extension;
export const eol = (): string => requireBridge().os.eol;
