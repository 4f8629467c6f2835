// The two status checks of a pairing flow and what follows from their
// answers. The window that runs the flow is the host: it holds the flow's
// channel and secret, tears the flow down, shows the status line and
// completes the flow.

import { saveSession } from '../session/auth-store';
import { exchangeDesktopCode } from '../session/desktop-code';
import { getWebOrigin } from '../session/web-service';
import { errorText } from '../shell/core';
import { emitAuthChanged } from '../window-events';
import { fetchPairingStatus, pairingStatusErrorText, type PairingStatusResult } from './pairing-channel';

export const SIGNED_IN_AND_PAIRED_TOAST = 'Signed in and paired successfully!';

export interface StatusCheckHost {
  /** The current flow's channel and poll secret, read when a check starts. */
  readonly channelId: string;
  readonly pollSecret: string;
  /** Stops the flow's polls and broadcasts. */
  teardownWakeup(): void;
  /** Shows an error on the status line (an empty text shows nothing). */
  reportStatusError(text: string): void;
  /** Clears the status line after a good answer. */
  clearStatus(): void;
}

export interface AddDeviceHost extends StatusCheckHost {
  /** The channel is paired: the host's completion (it runs at most once per flow). */
  completeAddDevice(): Promise<void>;
}

export interface DesktopAuthHost extends StatusCheckHost {
  /**
   * True for the first check of the flow that may sign in with the code it
   * was given; false for any later one. Each answer carries a fresh code, so
   * without this two overlapping checks would both sign in.
   */
  claimSignIn(): boolean;
  /** Closes the pairing window once this desktop is signed in. */
  closeWindow(): Promise<void>;
}

async function requestStatus(host: StatusCheckHost): Promise<PairingStatusResult> {
  const origin = getWebOrigin();
  return fetchPairingStatus(origin, host.channelId, host.pollSecret);
}

/** A refusal: 404 and 410 end the flow; every refusal is shown. */
function handleRefusal(host: StatusCheckHost, result: Extract<PairingStatusResult, { ok: false }>): void {
  if (result.shouldTeardown) host.teardownWakeup();
  host.reportStatusError(pairingStatusErrorText(result));
}

/** add_device: "paired" completes the flow; any other good answer clears the status line. */
export async function checkAddDeviceStatus(host: AddDeviceHost): Promise<void> {
  try {
    const result = await requestStatus(host);
    if (!result.ok) return handleRefusal(host, result);
    if (result.body.status === 'paired') {
      await host.completeAddDevice();
      return;
    }
    host.clearStatus();
  } catch (err) {
    host.reportStatusError(errorText(err));
  }
}

/**
 * desktop_auth: "ready" with a code signs this desktop in. The flow is torn
 * down first, so a failure of the exchange, the save, the event or the
 * close leaves it stopped with the failure on the status line; a session
 * saved before a failing event or close stays saved.
 */
export async function checkReverseStatus(host: DesktopAuthHost): Promise<void> {
  try {
    const result = await requestStatus(host);
    if (!result.ok) return handleRefusal(host, result);
    host.clearStatus();
    const code = result.body.code;
    if (result.body.status !== 'ready' || typeof code !== 'string' || code === '') return;
    if (!host.claimSignIn()) return;
    host.teardownWakeup();
    const session = await exchangeDesktopCode(code);
    await saveSession(session);
    await emitAuthChanged({ toast: SIGNED_IN_AND_PAIRED_TOAST });
    await host.closeWindow();
  } catch (err) {
    host.reportStatusError(errorText(err));
  }
}
