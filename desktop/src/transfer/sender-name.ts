// The name a received transfer shows for its sender: the stored name of the
// sending device, as the receive window's header and the notification of an
// arrival give it.

import type { SupabaseClient } from '@supabase/supabase-js';

/** What a transfer's sender is called when its device has no readable name. */
export const SENDER_NAME_FALLBACK = 'Sender device';

/**
 * The stored name of the device that sent a transfer, read through a
 * client that carries the user's tokens, or "Sender device" for a device
 * without a readable name. Never fails.
 */
export async function fetchSenderDeviceName(client: SupabaseClient, senderDeviceId: string): Promise<string> {
  try {
    const { data, error } = await client.from('devices').select('name').eq('id', senderDeviceId).limit(1).maybeSingle();
    const name = (data as { name?: unknown } | null)?.name;
    return !error && typeof name === 'string' && name !== '' ? name : SENDER_NAME_FALLBACK;
  } catch {
    return SENDER_NAME_FALLBACK;
  }
}
