import { invokeVoid } from './core';

/**
 * Shows a desktop notification through the program's `show_notification`
 * command. Rejects with the command's error text when it cannot be shown.
 */
export function showNotification(title: string, body: string): Promise<void> {
  return invokeVoid('show_notification', { title, body });
}
