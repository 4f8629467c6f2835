// The desktop program of one installation, started with a remote inspector
// on a free loopback port, and a WebDriver (WebKitWebDriver --target=...)
// started for this run only, through which the tests drive the program's
// own windows by label. Only a test build (-DZORVU_TEST_BUILD=ON) lets the
// driver in; every driver step here has a time limit, since a session with a
// program that does not allow automation waits forever.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { assertTestBuild, ensureDir, programBin, screenshotsDir } from './env.mjs';
import * as desktop from './desktop.mjs';
import { alive, Child, freePort, pidOfExecutable, portAnswers } from './processes.mjs';
import { waitFor, within } from './wait.mjs';

/** The windows of the window table; `auth` is created by the front end when needed. */
export const TABLE_LABELS = ['main', 'receive', 'settings', 'qr-pairing', 'transfer-history', 'help', 'send'];
/**
 * The windows whose pages `start()` waits for: the popover's. Every other window of the table loads
 * its page once the popover has drawn its first complete view (or when it is shown first, if that is earlier).
 */
export const START_LABELS = ['main'];
const STEP_MS = 15000;

/**
 * The environment every start of the program gets: the installation's
 * folders, and GLib's fatal criticals, so that a GTK or GLib critical (a
 * misuse the program would only print) ends the run with a core instead of
 * passing unseen.
 */
export function programEnv(installation, extra = {}) {
  return installation.env({ G_DEBUG: 'fatal-criticals', ...extra });
}
// Titles of the web windows (the window table's, and the sign-in window's).
const WEB_TITLES = new Set(['Zorvu', 'Received Content', 'Settings', 'QR Code', 'Transfer History', 'Help Center', 'Send', 'Zorvu — Sign in', 'Zorvu — Create account', 'automation']);

export class Program {
  constructor(installation, name, logDir, bin = programBin) {
    this.bin = bin;
    this.installation = installation;
    this.name = name;
    this.logDir = logDir;
    this.app = null;
    this.driverProcess = null;
    this.driver = null;
    this.handles = new Map(); // label -> window handle
  }

  /**
   * Starts the program (extra command-line arguments: a zorvu: link, say)
   * and connects a fresh driver. `launch(env, logFile)` starts it some other
   * way, as the desktop would (xdg-open with a link): a Child that lives as
   * long as the program, whose own process is then found by its executable.
   */
  async start({ args = [], waitForLabels = START_LABELS, connect = true, launch } = {}) {
    if (connect) assertTestBuild(this.bin);
    this.startedAt = Date.now();
    const inspectorPort = await freePort();
    this.inspectorPort = inspectorPort;
    const env = programEnv(this.installation, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` });
    const logFile = path.join(this.logDir, `${this.name}.program.log`);
    this.app = launch ? launch(env, logFile) : new Child(`zorvu (${this.name})`, this.bin, args, { env, logFile });
    await waitFor('the program\'s inspector server', async () => {
      if (!this.app.running) throw new Error(`the program exited (${this.app.exitCode}): ${this.app.output.slice(-2000)}`);
      return portAnswers(inspectorPort);
    }, { timeout: 20000, interval: 100 });
    this.pid = launch ? await waitFor('the program\'s process', () => pidOfExecutable(this.bin), { timeout: 5000 }) : this.app.pid;
    if (!connect) return;
    await this.connect(inspectorPort);
    if (waitForLabels.length) await this.waitForWindows(waitForLabels);
    this.readyAt = Date.now();
  }

  async connect(inspectorPort) {
    const driverPort = await freePort();
    this.driverProcess = new Child(
      `WebKitWebDriver (${this.name})`,
      'WebKitWebDriver',
      [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`],
      { logFile: path.join(this.logDir, `${this.name}.driver.log`) },
    );
    const url = `http://127.0.0.1:${driverPort}`;
    await waitFor('the WebDriver to be ready', async () => {
      if (!this.driverProcess.running) throw new Error(`WebKitWebDriver exited: ${this.driverProcess.output}`);
      const res = await fetch(`${url}/status`);
      return res.ok && (await res.json()).value?.ready;
    }, { timeout: 10000, interval: 100 });
    const executor = new Executor(new HttpClient(url));
    this.driver = await within(20000, 'a WebDriver session with the program (does this build allow automation?)',
      WebDriver.createSession(executor, new Capabilities()));
    await within(STEP_MS, 'setting the script timeout', this.driver.manage().setTimeouts({ script: 10000 }));
  }

  /** Re-reads which window handle belongs to which label. */
  async scanWindows() {
    const handles = await within(STEP_MS, 'the window handles', this.driver.getAllWindowHandles());
    const found = new Map();
    for (const handle of handles) {
      try {
        await within(STEP_MS, 'switching window', this.driver.switchTo().window(handle));
        const label = await within(STEP_MS, 'reading a window\'s label', this.driver.executeScript(
          'return window.__ZORVU_IPC__ ? window.__ZORVU_IPC__.label : null'));
        if (label) found.set(label, handle);
      } catch {
        // A window closing while we look: not one of ours any more.
      }
    }
    this.handles = found;
    this.current = null;
    return found;
  }

  /** Whether window `label` has its page (a hidden window of the table loads it after the popover's first complete view). */
  async hasPage(label) {
    return (await this.scanWindows()).has(label);
  }

  /** Waits until each label has a window whose page has mounted its window class. */
  async waitForWindows(labels, timeout = 20000) {
    for (const label of labels) {
      await this.waitIn(label, `window ${label} to mount`,
        'return document.readyState === "complete" && !!document.querySelector("#app") && document.querySelector("#app").childElementCount > 0',
        { timeout });
    }
  }

  async use(label) {
    if (this.current === label) return;
    if (!this.handles.has(label)) await this.scanWindows();
    const handle = this.handles.get(label);
    if (!handle) throw new Error(`no window labelled ${label} (windows: ${[...this.handles.keys()].join(', ')})`);
    try {
      await within(STEP_MS, `switching to ${label}`, this.driver.switchTo().window(handle));
    } catch (err) {
      this.handles.delete(label);
      this.current = null;
      throw err;
    }
    this.current = label;
  }

  /** Runs `script` (a function body; `arguments` holds `args`) in window `label`; its JSON result. */
  async eval(label, script, ...args) {
    await this.use(label);
    return within(STEP_MS, `a script in ${label}`, this.driver.executeScript(script, ...args));
  }

  /** Polls `script` in `label` until it gives a truthy value (the window may appear meanwhile). */
  waitIn(label, what, script, { timeout = 15000, args = [] } = {}) {
    return waitFor(what, async () => {
      try {
        return await this.eval(label, script, ...args);
      } catch (err) {
        this.current = null;
        throw err;
      }
    }, { timeout, interval: 150 });
  }

  /** An element of window `label` (a WebElement), once it exists. */
  async element(label, selector, timeout = 15000) {
    await this.waitIn(label, `${selector} in ${label}`, 'return !!document.querySelector(arguments[0])', { timeout, args: [selector] });
    return within(STEP_MS, `finding ${selector}`, this.driver.findElement({ css: selector }));
  }

  async clickElement(label, selector) {
    const el = await this.element(label, selector);
    await within(STEP_MS, `clicking ${selector} in ${label}`, el.click());
  }

  async typeInto(label, selector, text) {
    const el = await this.element(label, selector);
    await within(STEP_MS, `typing into ${selector} in ${label}`, el.sendKeys(text));
  }

  /** A screenshot of window `label` (WebDriver; the window must be shown) into the screenshots folder. */
  async screenshot(label, name) {
    await this.use(label);
    const png = await within(STEP_MS, `a screenshot of ${label}`, this.driver.takeScreenshot());
    const file = path.join(ensureDir(screenshotsDir), `${name}.png`);
    writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  /** The pages' console lines (a test build writes them to standard output, after the script's place when known). */
  consoleLines() {
    return this.app.output.split('\n').filter((l) => /^(\S+: )?CONSOLE /.test(l));
  }

  // --- the tray, as a person uses it -------------------------------------------

  trayIcon() {
    return desktop.trayIcon(this.pid);
  }

  /** A left click on the tray icon. */
  async clickTray(button = 1) {
    const icon = await this.trayIcon();
    await desktop.click(icon.x + icon.width / 2, icon.y + icon.height / 2, button);
    return icon;
  }

  /** Whether the shell reports window `label` as shown (asked from the main window's page). */
  isVisible(label) {
    return this.eval('main', 'return window.__ZORVU_IPC__.invoke("plugin:window|is_visible", {label: arguments[0]})', label);
  }

  /** Shows a window through the shell, for windows a scenario reaches no other way yet. */
  showWindow(label) {
    return this.eval('main', 'return window.__ZORVU_IPC__.invoke("plugin:window|show", {label: arguments[0]})', label);
  }

  /** Waits until the shell reports window `label` shown (and then its page mounted) or hidden. */
  async waitVisible(label, visible = true, timeout = 10000) {
    await waitFor(`window ${label} to be ${visible ? 'shown' : 'hidden'}`, async () => (await this.isVisible(label)) === visible, { timeout, interval: 100 });
    if (visible) await this.waitForWindows([label], timeout);
  }

  /**
   * Left clicks on the tray icon until the popover is shown (at most twice:
   * a click while the popover is shown hides it). The number of clicks it took.
   */
  async showPopover() {
    for (let clicks = 1; clicks <= 2; clicks += 1) {
      await this.clickTray();
      try {
        await this.waitVisible('main', true, 3000);
        await this.waitIn('main', 'the popover to draw', 'return !!document.querySelector(".menu-popup")');
        return clicks;
      } catch {
        // hidden by this click: the next one shows it
      }
    }
    throw new Error('two clicks on the tray icon did not show the popover');
  }

  /** Shows the popover afresh (hidden first when shown): the popover reloads what it shows each time. */
  async reopenPopover() {
    if (await this.isVisible('main')) {
      await this.clickTray();
      await this.waitVisible('main', false);
    }
    return this.showPopover();
  }

  /** The popover's account line when signed in, else null. */
  accountText() {
    return this.eval('main', 'const t = document.querySelector(".account-strip .account-text"); return t ? t.textContent : null');
  }

  /** Waits until the popover's account line shows `email`. */
  waitSignedIn(email, timeout = 20000) {
    return waitFor(`the popover to show ${email}`, async () => (await this.accountText()) === email, { timeout });
  }

  /** A value of the auth store as the program holds it. */
  storeValue(key) {
    return this.eval('main', `const ipc = window.__ZORVU_IPC__;
      return ipc.invoke("plugin:store|load", {path: "zorvu-auth.store.json"})
        .then((rid) => ipc.invoke("plugin:store|get", {rid, key: arguments[0]}))
        .then(([value, exists]) => (exists ? value : null));`, key);
  }

  /** "Quit" of the tray icon's menu (right click, then the menu's last item). */
  async quitFromTrayMenu() {
    await this.trayMenu('Up'); // the last item
  }

  /** "Settings..." of the tray icon's menu (its first item). */
  async settingsFromTrayMenu() {
    await this.trayMenu('Down');
  }

  async trayMenu(key) {
    const before = new Set(await this.popupWindows());
    await this.clickTray(3);
    await waitFor('the tray menu to open', async () => (await this.popupWindows()).some((id) => !before.has(id)), { timeout: 10000 });
    await desktop.keys(key, 'Return');
  }

  /** The program's mapped X windows that are not web windows of the window table (the tray menu). */
  async popupWindows() {
    const ids = await desktop.visibleWindows(this.pid);
    const out = [];
    for (const id of ids) {
      const name = await desktop.windowName(id);
      const g = await desktop.geometry(id).catch(() => null);
      if (g && g.viewable && g.width > 40 && g.height > 40 && !WEB_TITLES.has(name)) out.push(id);
    }
    return out;
  }

  /**
   * Answers the file dialog that `opener()` makes the program show, with the
   * keyboard as a person does: in an open dialog `path` goes into the
   * location field (Ctrl+L), in a save dialog (`save`) it replaces the
   * name (a `path` of null keeps what the dialog proposes); then Return,
   * and the dialog is gone.
   */
  async answerFileDialog(opener, path, { save = false } = {}) {
    const before = new Set(await this.popupWindows());
    await opener();
    const id = await waitFor('a file dialog', async () => (await this.popupWindows()).find((w) => !before.has(w)), { timeout: 10000, interval: 150 });
    await desktop.activate(id);
    if (path !== null) {
      await desktop.keys(save ? 'ctrl+a' : 'ctrl+l');
      await desktop.typeText(path);
    }
    // The first Return can go to the location field's completion instead of
    // the dialog: press it again while the dialog stays. Gone means unmapped
    // or destroyed, seen twice in a row: one failed look is no answer.
    const unmapped = () => desktop.geometry(id).then((g) => !g.viewable, () => true);
    let looks = 0;
    const closed = async () => {
      looks = (await unmapped()) ? looks + 1 : 0;
      return looks >= 2;
    };
    for (let attempt = 1; ; attempt += 1) {
      await desktop.keys('Return');
      try {
        await waitFor('the file dialog to close', closed, { timeout: 2500, interval: 200 });
        return;
      } catch (err) {
        if (attempt === 3) throw err;
      }
    }
  }

  /**
   * Clicks the popover's button `selector` until window `label` is shown (at
   * most three times). The popover draws itself anew when it gets the focus
   * (and again once its data is in), so a click that lands while it redraws
   * is lost, as the first click on Quit can be.
   */
  async openFromPopover(selector, label) {
    for (let attempt = 1; ; attempt += 1) {
      if (!(await this.isVisible('main'))) await this.showPopover();
      const el = await this.element('main', selector);
      await within(STEP_MS, `clicking ${selector}`, el.click()).catch(() => undefined);
      try {
        await this.waitVisible(label, true, 4000);
        return attempt;
      } catch (err) {
        if (attempt === 3) throw err;
      }
    }
  }

  /** The popover's Quit (its #quit-btn): the program ends while the click is answered, so no answer is expected. */
  async quitFromPopover() {
    // The popover redraws itself while live data arrives (presence, the
    // inbox), so a found button can be replaced before the click lands: click
    // again, on the button as it is then, until the program ends.
    for (let attempt = 1; attempt <= 3 && this.app.running; attempt += 1) {
      await this.showPopover();
      const el = await this.element('main', '#quit-btn');
      await within(STEP_MS, 'clicking Quit', el.click()).catch(() => undefined);
      await this.app.waitExit(4000).catch(() => undefined);
    }
  }

  /** The exit status after a quit: {code, signal}. */
  async waitExit(timeout = 15000) {
    const status = await this.app.waitExit(timeout);
    await this.closeDriver();
    return status;
  }

  async closeDriver() {
    if (this.driver) {
      await within(5000, 'ending the WebDriver session', this.driver.quit()).catch(() => undefined);
      this.driver = null;
    }
    if (this.driverProcess) {
      await this.driverProcess.stop();
      this.driverProcess = null;
    }
  }

  /** Ends everything still running: the driver, then the program (and what started it). */
  async stop() {
    await this.closeDriver();
    if (this.pid && this.pid !== this.app?.pid && alive(this.pid)) {
      process.kill(this.pid, 'SIGTERM');
      await waitFor('the program to stop', () => !alive(this.pid), { timeout: 5000 }).catch(() => process.kill(this.pid, 'SIGKILL'));
    }
    if (this.app?.running) await this.app.stop();
  }
}
