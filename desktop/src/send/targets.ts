// The devices a send can go to: the account's active devices other than
// this desktop, in the order the window lists them.

import type { Device } from '../session/web-service';

const nameCollator = () => new Intl.Collator(undefined, { sensitivity: 'base' });
const idCollator = () => new Intl.Collator(undefined, { sensitivity: 'variant' });

/**
 * A new list sorted by name under the user's locale, letters differing only
 * in case or accents counting as equal; equal names by id, every difference
 * counting.
 */
export function sortDevicesByName(devices: readonly Device[]): Device[] {
  const byName = nameCollator();
  const byId = idCollator();
  return [...devices].sort((a, b) => byName.compare(a.name, b.name) || byId.compare(a.id, b.id));
}

/** The active devices but the one of row `ownRowId` (none left out while it is not known), sorted by name. */
export function sendTargets(devices: readonly Device[], ownRowId: string | null): Device[] {
  return sortDevicesByName(devices.filter((d) => d.is_active !== false && (ownRowId === null || d.id !== ownRowId)));
}
