import { findBridge, requireBridge } from './bridge';
import { invoke, invokeVoid } from './core';
import { listen, type EventCallback, type UnlistenFn } from './event';

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

/** A display, in physical pixels; the work area leaves out task bars and docks. */
export interface Monitor {
  name: string | null;
  position: PhysicalPosition;
  size: PhysicalSize;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
  scaleFactor: number;
}

/** Options of a window the page creates; sizes in logical pixels. */
export interface WindowOptions {
  /** An app path such as "/" or "/?authWindowMode=sign-in". */
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  resizable?: boolean;
  maximizable?: boolean;
  minimizable?: boolean;
  closable?: boolean;
  center?: boolean;
  visible?: boolean;
  focus?: boolean;
  decorations?: boolean;
  transparent?: boolean;
  alwaysOnTop?: boolean;
  skipTaskbar?: boolean;
}

/** Handed to a close-requested handler; the window closes unless prevented. */
export interface CloseRequestedEvent {
  preventDefault(): void;
  isPreventDefault(): boolean;
}

export const WINDOW_EVENTS = {
  focus: 'zorvu://focus',
  blur: 'zorvu://blur',
  closeRequested: 'zorvu://close-requested',
  resized: 'zorvu://resized',
} as const;

/** The shell's message by which a page says it has drawn its first complete view. */
export const PAGE_READY_MESSAGE = 'zorvu://page-ready';

/**
 * Tells the shell that this page has drawn its first complete view. Once
 * every window shown at start has said so, the shell loads the pages of the
 * hidden windows of its window table; from any other page, or a second
 * time, the message changes nothing.
 */
export function reportPageReady(): Promise<void> {
  return invokeVoid(PAGE_READY_MESSAGE);
}

/** A window by label. Any window may act on any other. */
export class WindowHandle {
  constructor(readonly label: string) {}

  show(): Promise<void> {
    return this.command('show');
  }

  hide(): Promise<void> {
    return this.command('hide');
  }

  setFocus(): Promise<void> {
    return this.command('set_focus');
  }

  /**
   * Asks the window to close. The native close handlers run and may refuse
   * (hiding instead); the page's own close-requested handler is not asked.
   */
  close(): Promise<void> {
    return this.command('close');
  }

  setTitle(title: string): Promise<void> {
    return this.command('set_title', { value: title });
  }

  title(): Promise<string> {
    return this.query<string>('title');
  }

  isVisible(): Promise<boolean> {
    return this.query<boolean>('is_visible');
  }

  isFocused(): Promise<boolean> {
    return this.query<boolean>('is_focused');
  }

  innerSize(): Promise<PhysicalSize> {
    return this.query<PhysicalSize>('inner_size');
  }

  outerSize(): Promise<PhysicalSize> {
    return this.query<PhysicalSize>('outer_size');
  }

  innerPosition(): Promise<PhysicalPosition> {
    return this.query<PhysicalPosition>('inner_position');
  }

  outerPosition(): Promise<PhysicalPosition> {
    return this.query<PhysicalPosition>('outer_position');
  }

  scaleFactor(): Promise<number> {
    return this.query<number>('scale_factor');
  }

  /** The monitor that holds this window, or null. */
  currentMonitor(): Promise<Monitor | null> {
    return this.query<Monitor | null>('current_monitor');
  }

  primaryMonitor(): Promise<Monitor | null> {
    return this.query<Monitor | null>('primary_monitor');
  }

  availableMonitors(): Promise<Monitor[]> {
    return this.query<Monitor[]>('available_monitors');
  }

  /**
   * Listens for an event aimed at this window. For the page's own window the
   * listener is registered without a target (it also hears global events).
   */
  listen<T>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
    return listen<T>(event, callback, this.isCurrent() ? {} : { target: this.label });
  }

  /**
   * Handles the user's close requests. While a handler is registered the
   * shell refuses the close and tells the page; unless the handler calls
   * preventDefault the window is then closed with `close`. A handler that
   * throws keeps the window open.
   */
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn> {
    return this.listen<null>(WINDOW_EVENTS.closeRequested, () => {
      let prevented = false;
      const event: CloseRequestedEvent = {
        preventDefault: () => {
          prevented = true;
        },
        isPreventDefault: () => prevented,
      };
      void (async () => {
        try {
          await handler(event);
        } catch (err) {
          console.error(`[shell] close-requested handler of ${this.label} failed:`, err);
          return;
        }
        if (!prevented) await this.close();
      })().catch((err) => console.error(`[shell] close of ${this.label} failed:`, err));
    });
  }

  /** Calls the handler with true when the window gains focus, false when it loses it. */
  async onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
    const stopFocus = await this.listen<null>(WINDOW_EVENTS.focus, () => handler(true));
    let stopBlur: UnlistenFn;
    try {
      stopBlur = await this.listen<null>(WINDOW_EVENTS.blur, () => handler(false));
    } catch (err) {
      await stopFocus().catch(() => undefined);
      throw err;
    }
    return async () => {
      await Promise.all([stopFocus(), stopBlur()]);
    };
  }

  /** Calls the handler with the new inner size (physical pixels) after each resize. */
  onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    return this.listen<PhysicalSize>(WINDOW_EVENTS.resized, (e) => handler(e.payload));
  }

  private isCurrent(): boolean {
    return findBridge()?.label === this.label;
  }

  private command(cmd: string, extra: Record<string, unknown> = {}): Promise<void> {
    return invokeVoid(`plugin:window|${cmd}`, { label: this.label, ...extra });
  }

  private query<T>(cmd: string): Promise<T> {
    return invoke<T>(`plugin:window|${cmd}`, { label: this.label });
  }
}

export type WindowReportKind = 'created' | 'error';

/** The shell's answer to a window creation, as a handle reports it. */
export interface WindowReport {
  event: WindowReportKind;
  windowLabel: string;
  /** null for "created"; the shell's error text for "error". */
  payload: unknown;
}

/** What waiting for a new window needs of its handle. */
export interface WindowCreationReports {
  once(kind: WindowReportKind, callback: (report: WindowReport) => void): void;
}

/**
 * The handle of a window this page asked the shell to create. It reports
 * "created" or "error" once the shell has answered, and remembers the
 * outcome: a listener registered after the answer still gets it.
 */
export class CreatedWindowHandle extends WindowHandle implements WindowCreationReports {
  private outcome: WindowReport | null = null;
  private waiting: { kind: WindowReportKind; callback: (report: WindowReport) => void }[] = [];

  constructor(label: string, options: WindowOptions) {
    super(label);
    invoke('plugin:webview|create_webview_window', { options: { ...options, label } }).then(
      () => this.settle({ event: 'created', windowLabel: label, payload: null }),
      (err: unknown) => this.settle({ event: 'error', windowLabel: label, payload: err }),
    );
  }

  once(kind: WindowReportKind, callback: (report: WindowReport) => void): void {
    const outcome = this.outcome;
    if (!outcome) {
      this.waiting.push({ kind, callback });
    } else if (outcome.event === kind) {
      queueMicrotask(() => callback(outcome));
    }
  }

  private settle(report: WindowReport): void {
    this.outcome = report;
    const waiting = this.waiting;
    this.waiting = [];
    for (const { kind, callback } of waiting) {
      if (kind === report.event) callback(report);
    }
  }
}

/** The window this page runs in. Throws outside the desktop shell. */
export function getCurrentWindow(): WindowHandle {
  return new WindowHandle(requireBridge().label);
}

/** The window with this label, or null when there is none. */
export async function getWindowByLabel(label: string): Promise<WindowHandle | null> {
  const labels = await invoke<string[]>('plugin:window|get_all_windows', {});
  return labels.includes(label) ? new WindowHandle(label) : null;
}

/**
 * Asks the shell to create a window and returns its handle at once; wait
 * for its "created" or "error" report before using it.
 */
export function createWindow(label: string, options: WindowOptions): CreatedWindowHandle {
  return new CreatedWindowHandle(label, options);
}
