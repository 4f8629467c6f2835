import { requireBridge } from './bridge';

// The operating-system facts the shell injects with the bridge; reading
// them needs no round trip.

export const platform = (): string => requireBridge().os.platform;
