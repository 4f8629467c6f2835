// One installation of the desktop program: its own HOME and XDG folders, and
// the object store's credentials where the front end reads them
// ($XDG_CONFIG_HOME/dev.zorvu.desktop/bucket-credentials.env, 0600), as
// scripts/run puts them there.
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const IDENTIFIER = 'dev.zorvu.desktop';

export class Installation {
  constructor(root) {
    this.root = root;
    this.home = path.join(root, 'home');
    this.configHome = path.join(this.home, '.config');
    this.dataHome = path.join(this.home, '.local/share');
    this.cacheHome = path.join(this.home, '.cache');
  }

  /** A fresh installation under `root` (anything there before is removed). */
  static async create(root, backend) {
    rmSync(root, { recursive: true, force: true });
    const inst = new Installation(root);
    for (const dir of [inst.configHome, inst.dataHome, inst.cacheHome, path.join(inst.home, 'Downloads')])
      mkdirSync(dir, { recursive: true, mode: 0o700 });
    // The user folders as a desktop session's login sets them up: the
    // program finds the Downloads folder there (the environment variable
    // alone is not read).
    writeFileSync(path.join(inst.configHome, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    const creds = await backend.control('GET', 'bucket-credentials');
    const config = inst.appConfig;
    mkdirSync(config, { recursive: true, mode: 0o700 });
    chmodSync(config, 0o700);
    const file = inst.credentialsFile;
    writeFileSync(
      file,
      `VITE_BUCKET_ACCESS_KEY=${creds.access_key_id}\nVITE_BUCKET_SECRET_KEY=${creds.secret_access_key}\n`,
      { mode: 0o600 },
    );
    chmodSync(file, 0o600);
    return inst;
  }

  get appConfig() {
    return path.join(this.configHome, IDENTIFIER);
  }

  get appData() {
    return path.join(this.dataHome, IDENTIFIER);
  }

  /** The object store's keys, where the program reads them. */
  get credentialsFile() {
    return path.join(this.appConfig, 'bucket-credentials.env');
  }

  get authStoreFile() {
    return path.join(this.appData, 'zorvu-auth.store.json');
  }

  /**
   * Makes a stand-in browser this installation's handler of http and https
   * links (a desktop entry and mimeapps.list in its XDG folders): it writes
   * each link it is given, one a line, to `openedUrlsFile`.
   */
  useRecordingBrowser() {
    const script = path.join(this.root, 'recording-browser');
    writeFileSync(script, `#!/bin/sh\nfor url in "$@"; do printf '%s\\n' "$url" >> '${this.openedUrlsFile}'; done\n`, { mode: 0o755 });
    const apps = path.join(this.dataHome, 'applications');
    mkdirSync(apps, { recursive: true });
    writeFileSync(path.join(apps, 'e2e-recording-browser.desktop'), [
      '[Desktop Entry]', 'Type=Application', 'Name=Recording browser', 'NoDisplay=true',
      `Exec="${script}" %U`, 'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;', '',
    ].join('\n'));
    writeFileSync(path.join(this.configHome, 'mimeapps.list'), [
      '[Default Applications]',
      'x-scheme-handler/http=e2e-recording-browser.desktop',
      'x-scheme-handler/https=e2e-recording-browser.desktop',
      'text/html=e2e-recording-browser.desktop', '',
    ].join('\n'));
  }

  get openedUrlsFile() {
    return path.join(this.root, 'opened-urls.txt');
  }

  /** The links the recording browser was given, in order. */
  openedUrls() {
    return existsSync(this.openedUrlsFile) ? readFileSync(this.openedUrlsFile, 'utf8').split('\n').filter(Boolean) : [];
  }

  readAuthStore() {
    return existsSync(this.authStoreFile) ? readFileSync(this.authStoreFile) : null;
  }

  /** The environment the program runs with: this installation's folders over the session's. */
  env(extra = {}) {
    return {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
      XDG_DATA_HOME: this.dataHome,
      XDG_CACHE_HOME: this.cacheHome,
      XDG_DOWNLOAD_DIR: path.join(this.home, 'Downloads'),
      ...extra,
    };
  }
}
