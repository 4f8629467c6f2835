// 50 MB PUT and GET through the local backend's object store on loopback,
// signed with the front end's aws4fetch, against a plain file copy on the
// same disk. Prints figures; passes or fails nothing.
//
//   NODE_EXTRA_CA_CERTS="$(scripts/local-tls dir)/ca.crt" node bench/backend/s3-throughput.mjs [runs]
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../..');
const requireFromTests = createRequire(join(top, 'backend/tests/package.json'));
const { AwsClient } = await import(pathToFileURL(requireFromTests.resolve('aws4fetch')).href);
const { startServer } = await import(pathToFileURL(join(top, 'backend/tests/helpers/server.mjs')).href);

const size = 50 * 1000 * 1000;
const runs = Number(process.argv[2] ?? 3);
const work = mkdtempSync(join(tmpdir(), 'zorvu-bench-'));
const mb = (bytes, ms) => ((bytes / 1e6) / (ms / 1000)).toFixed(1);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const srv = await startServer({ dataDir: join(work, 'data') });
try {
  const creds = await srv.control('bucket-credentials', { method: 'GET' });
  const client = new AwsClient({ accessKeyId: creds.access_key_id, secretAccessKey: creds.secret_access_key, service: 's3', region: creds.region });
  const source = join(work, 'source.bin');
  writeFileSync(source, randomBytes(size));

  const copy = [], put = [], get = [];
  for (let i = 0; i < runs; i++) {
    let t = performance.now();
    copyFileSync(source, join(work, `copy-${i}.bin`));
    copy.push(performance.now() - t);

    const body = readFileSync(source);
    const url = `${srv.url}/storage/v1/s3/transfers/bench/${i}.enc`;
    t = performance.now();
    const p = await client.fetch(url, { method: 'PUT', headers: { 'Content-Type': 'application/octet-stream' }, body });
    if (p.status !== 200) throw new Error(`PUT answered ${p.status}`);
    put.push(performance.now() - t);

    t = performance.now();
    const g = await client.fetch(url);
    const bytes = new Uint8Array(await g.arrayBuffer());
    get.push(performance.now() - t);
    if (bytes.length !== size) throw new Error(`GET gave ${bytes.length} bytes`);
  }
  // The same transfer from curl, to tell the server's cost from the client's.
  const curlPut = [], curlGet = [];
  let haveCurl = true;
  for (let i = 0; i < runs && haveCurl; i++) {
    const url = `${srv.url}/storage/v1/s3/transfers/bench/curl-${i}.enc`;
    const args = ['-s', '-f', '-o', '/dev/null', '-w', '%{time_total}', '--aws-sigv4', `aws:amz:${creds.region}:s3`,
      '--user', `${creds.access_key_id}:${creds.secret_access_key}`, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD'];
    try {
      curlPut.push(1000 * Number(execFileSync('curl', [...args, '-T', source, url], { encoding: 'utf8' })));
      curlGet.push(1000 * Number(execFileSync('curl', [...args, url], { encoding: 'utf8' })));
    } catch {
      haveCurl = false;
    }
  }
  const pid = srv.pid;
  let hwm = 'n/a';
  if (pid) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    hwm = (status.match(/VmHWM:\s+(\d+) kB/) ?? [])[1] + ' kB';
  }
  console.log(`object size            ${size} bytes, ${runs} runs, medians`);
  console.log(`file copy (same disk)  ${median(copy).toFixed(1)} ms  ${mb(size, median(copy))} MB/s`);
  console.log(`PUT over TLS loopback  ${median(put).toFixed(1)} ms  ${mb(size, median(put))} MB/s`);
  console.log(`GET over TLS loopback  ${median(get).toFixed(1)} ms  ${mb(size, median(get))} MB/s`);
  if (haveCurl && curlPut.length) {
    console.log(`PUT with curl          ${median(curlPut).toFixed(1)} ms  ${mb(size, median(curlPut))} MB/s`);
    console.log(`GET with curl          ${median(curlGet).toFixed(1)} ms  ${mb(size, median(curlGet))} MB/s`);
  }
  console.log(`server peak RSS        ${hwm}`);
} finally {
  await srv.stop();
  rmSync(work, { recursive: true, force: true });
}
