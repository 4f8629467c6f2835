// The popover's window actions: quick send (the `send` window with the
// content type to start with) and the other windows it shows. The
// `settings`, `help` and `transfer-history` windows exist from start and
// are only ever hidden; `qr-pairing` closes itself after a pairing and is
// created again here when missing. A `send` window created here has the
// title and sizes of its row in the window table; a `qr-pairing` window
// created here is 400 x 645, 5 pixels taller than the 400 x 640 one the
// host creates at start.

import { errorText } from '../shell/core';
import { emitTo } from '../shell/event';
import { showNotification } from '../shell/notification';
import { createWindow, getWindowByLabel, type WindowHandle, type WindowOptions } from '../shell/window';
import { DISPLAY_NAME } from '../report-error';
import { SEND_OPEN_EVENT, SEND_WINDOW, TRANSFER_HISTORY_OPEN_EVENT, TRANSFER_HISTORY_WINDOW, waitForWindowCreated, type SendContentType, type SendOpenPayload } from '../window-events';
import { tableFrame } from '../window-table';

export const QR_PAIRING_WINDOW = 'qr-pairing';

export const SEND_WINDOW_OPTIONS: WindowOptions = {
  url: '/',
  ...tableFrame(SEND_WINDOW),
  resizable: true,
  center: true,
  visible: false,
  focus: true,
  decorations: true,
};

export const QR_PAIRING_WINDOW_OPTIONS: WindowOptions = {
  url: '/',
  title: 'QR Code',
  width: 400,
  height: 645,
  resizable: true,
  center: true,
  visible: false,
  focus: true,
  decorations: true,
};

async function createAndWait(label: string, options: WindowOptions): Promise<WindowHandle> {
  const win = createWindow(label, options);
  await waitForWindowCreated(win);
  return win;
}

/**
 * Brings up the `send` window (created when missing) set to the content
 * type: "send-open" first, then show and focus. A window created here gets
 * the event too: the shell keeps an event for a window until its page
 * listens for it. Any failure is shown as a notification.
 */
export async function openSendWindow(contentType: SendContentType): Promise<void> {
  try {
    const win = (await getWindowByLabel(SEND_WINDOW)) ?? (await createAndWait(SEND_WINDOW, SEND_WINDOW_OPTIONS));
    const payload: SendOpenPayload = { contentType };
    await emitTo(SEND_WINDOW, SEND_OPEN_EVENT, payload);
    await win.show();
    await win.setFocus();
  } catch (err) {
    await showNotification(DISPLAY_NAME, errorText(err)).catch((shown) =>
      console.error('[MainPopoverWindow] notification failed:', errorText(shown)),
    );
  }
}

/**
 * Shows and focuses the window of the label; only `qr-pairing` is created
 * when missing. The transfer history is told first, so that it loads its
 * list again also when it is shown already. A missing window is a warning,
 * a failure a log line.
 */
export async function openWindow(label: string): Promise<void> {
  try {
    let win = await getWindowByLabel(label);
    if (!win && label === QR_PAIRING_WINDOW) win = await createAndWait(label, QR_PAIRING_WINDOW_OPTIONS);
    if (!win) {
      console.warn(`[MainPopoverWindow] no window labelled ${label}`);
      return;
    }
    if (label === TRANSFER_HISTORY_WINDOW) {
      await emitTo(label, TRANSFER_HISTORY_OPEN_EVENT, {}).catch((err) => console.warn('[MainPopoverWindow] history not told:', errorText(err)));
    }
    await win.show();
    await win.setFocus();
  } catch (err) {
    console.error('Failed to open window:', err);
  }
}
