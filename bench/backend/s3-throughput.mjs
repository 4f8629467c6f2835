// PUT and GET of one object through the local backend's object store on
// loopback, against the raw TLS floor measured in the same rounds. Each
// round runs the floor program once and then the transfers, so every ratio
// compares figures of one moment. Prints figures; passes or fails nothing.
//
//   node bench/backend/s3-throughput.mjs [--runs N] [--bytes N] [--build DIR]
//
// Clients: curl with --aws-sigv4 (the payload hash sent as UNSIGNED-PAYLOAD
// and as the body's SHA-256), and the front end's aws4fetch from Node. The
// server keeps its objects in a data dir on the same disk as the temporary
// folder. --build picks the build folder (default build/release when it
// holds a backend, else build).
//
// To tell the client's share from the server's, each round also times the
// same curl PUT into a bare TLS sink that drops the body (what curl costs
// with nothing but TLS behind it), the same PUT from a minimal OpenSSL
// client that writes 1 MiB at a time (what the server costs with a client
// as quick as the floor's), and the MD5 of the body, which the server must
// take for the ETag before it answers.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../..');
const caFile = join(execFileSync(join(top, 'scripts/local-tls'), ['dir'], { encoding: 'utf8' }).trim(), 'ca.crt');

// Node reads extra CAs only at start: run again with the local CA.
if (process.env.NODE_EXTRA_CA_CERTS !== caFile) {
  const again = spawnSync(process.execPath, process.argv.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, NODE_EXTRA_CA_CERTS: caFile },
  });
  process.exit(again.status ?? 1);
}

const { values: opts } = parseArgs({
  options: { runs: { type: 'string', default: '5' }, bytes: { type: 'string', default: String(50 * 1024 * 1024) }, build: { type: 'string' } },
});
const runs = Number(opts.runs);
const size = Number(opts.bytes);
const build = resolve(top, opts.build ?? (existsSync(join(top, 'build/release/backend/zorvu-backend')) ? 'build/release' : 'build'));
const backendBin = join(build, 'backend/zorvu-backend');
const floorBin = join(build, 'bench/backend/zorvu_bench_tls_floor');
const probeBin = join(build, 'bench/backend/zorvu_bench_put_probe');
const tlsDir = dirname(caFile);

process.env.ZORVU_BACKEND_BIN = backendBin;
const requireFromTests = createRequire(join(top, 'backend/tests/package.json'));
const { AwsClient } = await import(pathToFileURL(requireFromTests.resolve('aws4fetch')).href);
const { startServer } = await import(pathToFileURL(join(top, 'backend/tests/helpers/server.mjs')).href);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mbps = (ms) => ((size / 1e6) / (ms / 1000)).toFixed(1);

// The TLS 1.3 suite curl and the backend agree on, so the floor uses it too.
function negotiatedSuite(url) {
  const r = spawnSync('curl', ['-sv', '--cacert', caFile, '-o', '/dev/null', `${url}/help`], { encoding: 'utf8' });
  const m = r.stderr.match(/SSL connection using (TLSv[\d.]+) \/ (\S+)/);
  if (!m) throw new Error(`cannot tell the negotiated suite:\n${r.stderr}`);
  if (m[1] !== 'TLSv1.3') throw new Error(`curl negotiated ${m[1]}, not TLS 1.3`);
  return m[2];
}

function floor(suite) {
  const out = execFileSync(floorBin, ['--runs', '1', '--bytes', String(size), '--cipher', suite, '--json'], { encoding: 'utf8' });
  return JSON.parse(out);
}

// The bare TLS sink, with the backend's certificate; resolves to its port.
function startSink() {
  const child = spawn(probeBin, ['sink', '--cert', join(tlsDir, 'server.crt'), '--key', join(tlsDir, 'server.key')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolvePort, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^port (\d+)$/m);
      if (m) resolvePort({ port: Number(m[1]), stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code) => reject(new Error(`the TLS sink exited with ${code}`)));
  });
}

// One PUT from the minimal client: the head as aws4fetch signs it, with the
// "Expect: 100-continue" that curl sends too.
async function minimalPut(client, url, headFile, source) {
  const signed = await client.sign(url, {
    method: 'PUT',
    headers: { 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD', 'content-length': String(size) },
  });
  const u = new URL(signed.url);
  let head = `PUT ${u.pathname}${u.search} HTTP/1.1\r\nhost: ${u.host}\r\n`;
  for (const [k, v] of signed.headers) if (k !== 'host') head += `${k}: ${v}\r\n`;
  head += 'expect: 100-continue\r\n\r\n';
  writeFileSync(headFile, head);
  const out = execFileSync(probeBin, ['put', '--port', u.port, '--head', headFile, '--body', source], { encoding: 'utf8' });
  return JSON.parse(out).total_ms;
}

function curl(args) {
  const out = execFileSync('curl', ['-sS', '-f', '--cacert', caFile, '-o', '/dev/null', '-w', '%{time_total}', ...args], { encoding: 'utf8' });
  return 1000 * Number(out);
}

const work = mkdtempSync(join(tmpdir(), 'zorvu-bench-'));
const srv = await startServer({ dataDir: join(work, 'data') });
const sink = await startSink();
try {
  const creds = await srv.control('bucket-credentials', { method: 'GET' });
  const client = new AwsClient({ accessKeyId: creds.access_key_id, secretAccessKey: creds.secret_access_key, service: 's3', region: creds.region });
  const source = join(work, 'source.bin');
  const body = randomBytes(size);
  writeFileSync(source, body);
  const sha256 = createHash('sha256').update(body).digest('hex');
  const suite = negotiatedSuite(srv.url);
  const signing = ['--aws-sigv4', `aws:amz:${creds.region}:s3`, '--user', `${creds.access_key_id}:${creds.secret_access_key}`];

  const rows = { floorUp: [], floorDown: [], putUnsigned: [], putHashed: [], get: [], nodePut: [], nodeGet: [], sinkPut: [], probePut: [], md5: [] };
  const ratios = { putUnsigned: [], putHashed: [], get: [], sinkPut: [], probePut: [], md5: [] };
  const headFile = join(work, 'head.txt');
  for (let i = 0; i < runs; i++) {
    const f = floor(suite);
    // A fresh key for every PUT, as every transfer has: no PUT pays for
    // removing a version it replaces. The objects go between rounds.
    const key = (name) => `${srv.url}/storage/v1/s3/transfers/bench/${i}-${name}.enc`;
    const url = key('node');
    const putUnsigned = curl([...signing, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', '-T', source, key('unsigned')]);
    const putHashed = curl([...signing, '-H', `x-amz-content-sha256: ${sha256}`, '-T', source, key('hashed')]);
    const get = curl([...signing, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', key('hashed')]);
    const sinkPut = curl([...signing, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', '-T', source,
      `https://localhost:${sink.port}/storage/v1/s3/transfers/bench/${i}-sink.enc`]);
    const probePut = await minimalPut(client, key('probe'), headFile, source);
    const t0 = performance.now();
    createHash('md5').update(body).digest('hex');
    const md5 = performance.now() - t0;
    rows.floorUp.push(f.upload_ms);
    rows.floorDown.push(f.download_ms);
    rows.putUnsigned.push(putUnsigned);
    rows.putHashed.push(putHashed);
    rows.get.push(get);
    ratios.putUnsigned.push(putUnsigned / f.upload_ms);
    ratios.putHashed.push(putHashed / f.upload_ms);
    ratios.get.push(get / f.download_ms);
    rows.sinkPut.push(sinkPut);
    rows.probePut.push(probePut);
    rows.md5.push(md5);
    ratios.sinkPut.push(sinkPut / f.upload_ms);
    ratios.probePut.push(probePut / f.upload_ms);
    ratios.md5.push(md5 / f.upload_ms);

    let t = performance.now();
    const p = await client.fetch(url, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body });
    if (p.status !== 200) throw new Error(`PUT answered ${p.status}`);
    rows.nodePut.push(performance.now() - t);
    t = performance.now();
    const g = await client.fetch(url);
    const got = new Uint8Array(await g.arrayBuffer());
    rows.nodeGet.push(performance.now() - t);
    if (got.length !== size) throw new Error(`GET gave ${got.length} bytes`);
    for (const name of ['unsigned', 'hashed', 'node', 'probe']) curl([...signing, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', '-X', 'DELETE', key(name)]);
  }
  const status = readFileSync(`/proc/${srv.pid}/status`, 'utf8');
  const hwm = (status.match(/VmHWM:\s+(\d+) kB/) ?? [])[1];
  const line = (name, ms, ratio) =>
    console.log(`${name.padEnd(34)} ${ms.toFixed(1).padStart(7)} ms  ${mbps(ms).padStart(6)} MB/s${ratio === undefined ? '' : `  ${ratio.toFixed(2)} x floor`}`);

  console.log(`object ${size} bytes, ${runs} rounds, medians; backend ${backendBin}; load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  line(`TLS floor upload (${suite})`, median(rows.floorUp));
  line('TLS floor download', median(rows.floorDown));
  line('curl PUT, UNSIGNED-PAYLOAD', median(rows.putUnsigned), median(ratios.putUnsigned));
  line('curl PUT, SHA-256 payload hash', median(rows.putHashed), median(ratios.putHashed));
  line('curl GET', median(rows.get), median(ratios.get));
  line('curl PUT into a bare TLS sink', median(rows.sinkPut), median(ratios.sinkPut));
  line('OpenSSL client PUT, UNSIGNED', median(rows.probePut), median(ratios.probePut));
  line('MD5 of the body (the ETag)', median(rows.md5), median(ratios.md5));
  line('aws4fetch PUT (Node)', median(rows.nodePut));
  line('aws4fetch GET (Node)', median(rows.nodeGet));
  console.log(`server peak RSS ${hwm} kB`);
  console.log('ratios: median over rounds of each transfer against the floor of its round');
} finally {
  sink.stop();
  await srv.stop();
  rmSync(work, { recursive: true, force: true });
}
