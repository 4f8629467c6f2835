// What a scenario file sets up: its output folder, the backend, a watch on
// the desktop notifications, and installations of the program, all ended by
// close() (programs first, then the backend).
import { rmSync } from 'node:fs';
import path from 'node:path';
import { Backend } from './backend.mjs';
import { NotificationWatch } from './desktop.mjs';
import { ensureDir, outputDir } from './env.mjs';
import { Installation } from './installation.mjs';
import { Program } from './program.mjs';

export class Rig {
  /** `keepBackendState`: the backend keeps its state in the output folder, so it can be stopped and started again. */
  constructor(name, { keepBackendState = false } = {}) {
    this.name = name;
    this.dir = path.join(outputDir, name);
    rmSync(this.dir, { recursive: true, force: true });
    ensureDir(this.dir);
    this.backend = new Backend(path.join(this.dir, 'backend.log'),
      keepBackendState ? { dataDir: ensureDir(path.join(this.dir, 'backend-data')) } : {});
    this.programs = [];
  }

  static async start(name, options = {}) {
    const rig = new Rig(name, options);
    await rig.backend.start();
    rig.notifications = new NotificationWatch(path.join(rig.dir, 'notifications.log'));
    return rig;
  }

  /** A fresh installation (its own HOME) named `name`. */
  installation(name) {
    return Installation.create(path.join(this.dir, name), this.backend);
  }

  /** The program of `installation`, started; `name` names its logs. */
  async program(installation, name, options = {}) {
    const program = new Program(installation, name, this.dir, options.bin);
    this.programs.push(program);
    await program.start(options);
    return program;
  }

  async close() {
    for (const program of this.programs) await program.stop().catch(() => undefined);
    await this.notifications?.stop();
    await this.backend.stop();
  }
}
