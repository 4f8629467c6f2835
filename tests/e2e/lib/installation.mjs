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
    const file = path.join(config, 'bucket-credentials.env');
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

  get authStoreFile() {
    return path.join(this.appData, 'zorvu-auth.store.json');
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
