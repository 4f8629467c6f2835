// Times 50 MiB written to the fs plug-in's write_file route and read back
// from its read_file route as an ArrayBuffer, as the front end's shell/fs.ts
// does: through the bridge's byte channel when the shell has one
// (__ZORVU_IPC__.binary), else with fetch() on the app scheme. Hands the
// figures to the bench program.
const ipc = window.__ZORVU_IPC__;
const route = (cmd, args) =>
  `/__zorvu_ipc__/${cmd.replace('|', '%7C')}?args=${encodeURIComponent(JSON.stringify(args))}`;

async function fetched(path, init) {
  const response = await ipc.fetch(path, init);
  if (!response.ok) throw new Error(await response.text());
  return response.arrayBuffer();
}

const call = ipc.binary ? (path, init) => ipc.binary(path, init) : fetched;

async function run() {
  const { path, size, rounds } = await ipc.invoke('bench_config');
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
  const results = [];
  for (let round = 0; round < rounds; round += 1) {
    let start = performance.now();
    await call(route('plugin:fs|write_file', { path }), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: bytes,
    });
    const write = performance.now() - start;

    start = performance.now();
    const buffer = await call(route('plugin:fs|read_file', { path }));
    const read = performance.now() - start;

    const back = new Uint8Array(buffer);
    let same = back.length === bytes.length;
    for (let i = 0; same && i < back.length; i += 1) same = back[i] === bytes[i];
    results.push({ write, read, same, type: ipc.binary ? 'byte channel' : 'app scheme' });
  }
  await ipc.invoke('bench_report', { results });
}

run().catch((error) => ipc.invoke('bench_report', { error: String(error && error.message ? error.message : error) }));
