// scripts/local-tls: each folder's CA gets an anchor of its own in the
// system trust store, so two of them (two users, two HOMEs) stay trusted side
// by side; the CA signs for localhost and 127.0.0.1 only; an older set-up's
// unconstrained CA is replaced.
//
// Whatever reads or changes the trust store runs in a private mount
// namespace over a store of the test's own (ZORVU_TEST_TRUST_STORE: the local
// anchors, the certificate folder, an empty list of the distribution's CAs,
// no update hooks), so the machine's store is never touched; run it through
// scripts/test.d/35-local-tls.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const top = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const script = join(top, 'scripts/local-tls');
const backendBin = process.env.ZORVU_BACKEND_BIN ?? join(top, 'build/backend/zorvu-backend');
const anchors = '/usr/local/share/ca-certificates';
const legacyAnchor = join(anchors, 'zorvu-local-dev-ca.crt');

const store = process.env.ZORVU_TEST_TRUST_STORE;
if (!store) throw new Error('ZORVU_TEST_TRUST_STORE is not set: run scripts/test.d/35-local-tls');
const work = mkdtempSync(join(tmpdir(), 'zorvu-local-tls-test.'));
after(() => rmSync(work, { recursive: true, force: true }));

// Runs a command with the private copy of the trust store mounted over the
// system's. Returns {status, stdout, stderr}.
function inStore(command, args, env = {}) {
  const mounts =
    'mount --bind "$1/local" /usr/local/share/ca-certificates && mount --bind "$1/certs" /etc/ssl/certs && ' +
    'mount --bind "$1/ca-certificates.conf" /etc/ca-certificates.conf && ' +
    '{ [ ! -d /etc/ca-certificates/update.d ] || mount --bind "$1/hooks" /etc/ca-certificates/update.d; } && ' +
    'shift && exec "$@"';
  const sudo = process.getuid() === 0 ? [] : ['sudo', '--preserve-env'];
  const argv = [...sudo, 'unshare', '-m', '--propagation', 'private', 'sh', '-c', mounts, 'sh', store, command, ...args];
  const r = spawnSync(argv[0], argv.slice(1), {
    encoding: 'utf8',
    env: { ...process.env, ...env },
  });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// The store's view of a path under the anchors folder.
const storePath = (path) => join(store, 'local', path.slice(anchors.length + 1));

function ensure(dir) {
  const r = inStore(script, ['ensure'], { ZORVU_TLS_DIR: dir });
  assert.equal(r.status, 0, `local-tls ensure ${dir}: ${r.stderr}`);
}

const folder = (name) => join(work, name);
const read = (path) => readFileSync(path, 'utf8');
const zorvuAnchors = () => readdirSync(join(store, 'local')).filter((n) => n.startsWith('zorvu-local-dev-ca')).sort();

function openssl(args) {
  return spawnSync('openssl', args, { encoding: 'utf8' });
}

// A CA and server certificate as an older set-up made them: no name
// constraints.
function legacyFolder(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const run = (args) => assert.equal(openssl(args).status, 0, args.join(' '));
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30', '-sha256', '-subj', '/CN=Zorvu local development CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', join(dir, 'ca.key'), '-out', join(dir, 'ca.crt')]);
  signServer(dir, 'localhost', 'DNS:localhost,IP:127.0.0.1', join(dir, 'server'));
}

// Signs a server certificate with the folder's CA; `out`.crt and `out`.key.
function signServer(dir, cn, names, out) {
  writeFileSync(`${out}.ext`, `basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=${names}\n`);
  let r = openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-subj', `/CN=${cn}`, '-keyout', `${out}.key`, '-out', `${out}.csr`]);
  assert.equal(r.status, 0, r.stderr);
  r = openssl(['x509', '-req', '-in', `${out}.csr`, '-CA', join(dir, 'ca.crt'), '-CAkey', join(dir, 'ca.key'),
    '-CAcreateserial', '-days', '30', '-sha256', '-extfile', `${out}.ext`, '-out', `${out}.crt`]);
  assert.equal(r.status, 0, r.stderr);
}

async function startBackend(tlsDir) {
  const child = spawn(backendBin, ['--port', '0', '--memory', '--anon-key', 'local-tls-test', '--tls-dir', tlsDir], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`backend did not start: ${output}`)), 10000);
    const onData = (chunk) => {
      output += chunk;
      const m = output.match(/listening on https:\/\/localhost:(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`backend exited with ${code}: ${output}`)));
  });
  return { port, stop: () => child.kill('SIGTERM') };
}

// curl's verdict on the backend's certificate with the system store (the
// private copy): 0 when trusted; 60 is "unacceptable certificate".
function curlStatus(url) {
  return inStore('curl', ['-sS', '-o', '/dev/null', '--max-time', '10', url]).status;
}

describe('local-tls', () => {
  before(() => assert.ok(existsSync(backendBin), `no backend at ${backendBin}`));

  it('keeps the backends of two folders trusted at the same time', async () => {
    const a = folder('home-a');
    const b = folder('home-b');
    ensure(a);
    ensure(b);
    const first = await startBackend(a);
    const second = await startBackend(b);
    try {
      for (const { port } of [first, second]) {
        assert.equal(curlStatus(`https://localhost:${port}/help`), 0, `localhost:${port}`);
        assert.equal(curlStatus(`https://127.0.0.1:${port}/help`), 0, `127.0.0.1:${port}`);
      }
    } finally {
      first.stop();
      second.stop();
    }
    const own = inStore(script, ['anchor'], { ZORVU_TLS_DIR: a }).stdout.trim();
    const other = inStore(script, ['anchor'], { ZORVU_TLS_DIR: b }).stdout.trim();
    assert.notEqual(own, other);
    assert.equal(read(storePath(own)), read(join(a, 'ca.crt')));
    assert.equal(read(storePath(other)), read(join(b, 'ca.crt')));

    // Once made, nothing changes on the next run.
    const before = [read(join(a, 'ca.crt')), read(join(a, 'server.crt')), statSync(storePath(own)).mtimeMs];
    ensure(a);
    assert.deepEqual([read(join(a, 'ca.crt')), read(join(a, 'server.crt')), statSync(storePath(own)).mtimeMs], before);
  });

  it('makes a CA that signs for localhost and 127.0.0.1 only', () => {
    const dir = folder('constrained');
    ensure(dir);
    const text = openssl(['x509', '-in', join(dir, 'ca.crt'), '-noout', '-ext', 'nameConstraints']).stdout;
    assert.match(text, /Name Constraints: critical/);
    assert.match(text, /DNS:localhost/);
    assert.match(text, /IP:127\.0\.0\.1\/255\.255\.255\.255/);

    const verify = (name) => {
      signServer(dir, name, `DNS:${name}`, join(work, `for-${name}`));
      return openssl(['verify', '-CAfile', join(dir, 'ca.crt'), join(work, `for-${name}.crt`)]);
    };
    assert.equal(verify('localhost').status, 0);
    const foreign = verify('example.com');
    assert.notEqual(foreign.status, 0);
    assert.match(foreign.stdout + foreign.stderr, /permitted subtree violation/);
    assert.notEqual(verify('localhost.example.com').status, 0);
  });

  it('replaces an unconstrained CA and takes its fixed anchor away', async () => {
    const dir = folder('legacy-own');
    legacyFolder(dir);
    const oldCa = read(join(dir, 'ca.crt'));
    const oldServer = folder('legacy-own-server');
    mkdirSync(oldServer);
    for (const name of ['server.crt', 'server.key']) cpSync(join(dir, name), join(oldServer, name));
    cpSync(join(dir, 'ca.crt'), storePath(legacyAnchor));
    assert.equal(inStore('update-ca-certificates', []).status, 0);
    ensure(dir);

    assert.notEqual(read(join(dir, 'ca.crt')), oldCa);
    assert.match(openssl(['x509', '-in', join(dir, 'ca.crt'), '-noout', '-ext', 'nameConstraints']).stdout, /critical/);
    assert.equal(openssl(['verify', '-CAfile', join(dir, 'ca.crt'), join(dir, 'server.crt')]).status, 0,
      'the server certificate comes from the new CA');
    assert.ok(!existsSync(storePath(legacyAnchor)), 'the old anchor was this folder\'s CA');
    const backend = await startBackend(dir);
    const old = await startBackend(oldServer);
    try {
      assert.equal(curlStatus(`https://localhost:${backend.port}/help`), 0);
      assert.equal(curlStatus(`https://localhost:${old.port}/help`), 60, 'the old CA is no longer trusted');
    } finally {
      backend.stop();
      old.stop();
    }
  });

  it('leaves the fixed anchor alone when it is another folder\'s CA', () => {
    const mine = folder('legacy-mine');
    const theirs = folder('legacy-theirs');
    legacyFolder(mine);
    legacyFolder(theirs);
    cpSync(join(theirs, 'ca.crt'), storePath(legacyAnchor));
    ensure(mine);
    assert.equal(read(storePath(legacyAnchor)), read(join(theirs, 'ca.crt')));
    assert.ok(zorvuAnchors().length >= 2, zorvuAnchors().join(' '));
  });
});
