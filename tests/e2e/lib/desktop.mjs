// The X desktop the program runs on (scripts/with-desktop-session): windows
// found with xdotool and xwininfo, pointer and keys sent as a person would
// (XTEST), whole-screen screenshots, and the notifications the program sends
// on the session bus.
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { ensureDir, screenshotsDir } from './env.mjs';
import { Child } from './processes.mjs';
import { waitFor } from './wait.mjs';

const run = promisify(execFile);

async function out(command, args) {
  const { stdout } = await run(command, args, { timeout: 10000 });
  return stdout;
}

async function search(args) {
  try {
    return (await out('xdotool', ['search', ...args])).split('\n').filter(Boolean).map(Number);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/** {x, y, width, height} of an X window, in root coordinates. */
export async function geometry(id) {
  const text = await out('xwininfo', ['-id', String(id)]);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height'), viewable: /Map State: IsViewable/.test(text) };
}

async function parentOf(id) {
  const text = await out('xwininfo', ['-children', '-id', String(id)]);
  const m = /Parent window id: (0x[0-9a-f]+)/.exec(text);
  return m ? Number.parseInt(m[1], 16) : null;
}

/** The tray icon of the process `pid`: its window inside the tray (trayer), once embedded. */
export async function trayIcon(pid) {
  return waitFor('the tray icon to be embedded', async () => {
    const trayers = new Set(await search(['--class', 'trayer']));
    for (const id of await search(['--pid', String(pid)])) {
      let at = id;
      for (let depth = 0; depth < 8 && at; depth += 1) {
        at = await parentOf(at);
        if (at && trayers.has(at)) {
          const g = await geometry(id);
          if (g.width > 1 && g.height > 1 && g.viewable) return { id, ...g };
        }
      }
    }
    return null;
  }, { timeout: 15000, interval: 200 });
}

/** The mapped X windows of process `pid`. */
export function visibleWindows(pid) {
  return search(['--onlyvisible', '--pid', String(pid)]);
}

export async function windowName(id) {
  try {
    return (await out('xdotool', ['getwindowname', String(id)])).trim();
  } catch {
    return '';
  }
}

// At most this many pixels wide or high, a mapped window of the program is
// not one of its windows: GTK's 10 x 10 group leader, or the tray icon,
// which has the program's name as title too (the popover's, "Zorvu").
const SMALLEST_WINDOW = 40;

/** The mapped X window of the program's window titled `title`, or null. */
export async function windowByTitle(pid, title) {
  let best = null;
  // --all: the window must be the process's and have the title (xdotool's default is either).
  for (const id of await search(['--all', '--onlyvisible', '--pid', String(pid), '--name', `^${title}$`])) {
    const g = await geometry(id).catch(() => null);
    if (!g?.viewable || g.width <= SMALLEST_WINDOW || g.height <= SMALLEST_WINDOW) continue;
    if (!best || g.width * g.height > best.area) best = { id, area: g.width * g.height };
  }
  return best?.id ?? null;
}

export async function click(x, y, button = 1) {
  await out('xdotool', ['mousemove', String(Math.round(x)), String(Math.round(y)), 'click', String(button)]);
}

export async function keys(...names) {
  await out('xdotool', ['key', '--delay', '60', ...names]);
}

/** Types `text` with the keyboard into the window that has the focus. */
export async function typeText(text) {
  await out('xdotool', ['type', '--delay', '25', '--', text]);
}

/** The text on the session's clipboard (CLIPBOARD selection), as whichever program owns it serves it. */
export async function clipboardText() {
  return out('xclip', ['-selection', 'clipboard', '-o']);
}

/** The whole screen as a PNG in the screenshots folder; the file's path. */
export async function screenshot(name) {
  const file = path.join(ensureDir(screenshotsDir), `${name}.png`);
  await out('import', ['-window', 'root', file]);
  return file;
}

/** The desktop notifications sent on the session bus (summary and body of each Notify call). */
export class NotificationWatch {
  constructor(logFile) {
    this.child = new Child('dbus-monitor', 'dbus-monitor', ['--session', "interface='org.freedesktop.Notifications',member='Notify'"], { logFile });
  }

  /** Every string argument seen so far, in order. */
  strings() {
    return [...this.child.output.matchAll(/^\s*string "((?:[^"\\]|\\.)*)"$/gm)].map((m) => m[1]);
  }

  waitFor(what, predicate, timeout = 20000) {
    return waitFor(`a notification ${what}`, () => this.strings().find(predicate), { timeout, interval: 200 });
  }

  stop() {
    return this.child.stop();
  }
}

/** The root window's work area (_NET_WORKAREA of the first desktop): {x, y, width, height}. */
export async function workArea() {
  const text = await out('xprop', ['-root', '_NET_WORKAREA']);
  const [x, y, width, height] = text.split('=')[1].split(',').map((v) => Number(v.trim()));
  return { x, y, width, height };
}

/** The mean brightness (0 to 1) of a region of a PNG. */
export async function meanBrightness(file, { x, y, width, height }) {
  const text = await out('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '+repage', '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:']);
  return Number(text.trim());
}

async function activeWindow() {
  try {
    return Number((await out('xdotool', ['getactivewindow'])).trim());
  } catch {
    return null; // none active
  }
}

/** Gives window `id` the keyboard focus through the window manager; resolves once it is the active window. */
export async function activate(id) {
  await waitFor(`window ${id} to be active`, async () => {
    if ((await activeWindow()) === id) return true;
    await out('xdotool', ['windowactivate', String(id)]).catch(() => undefined);
    return (await activeWindow()) === id;
  }, { timeout: 10000, interval: 200 });
}
