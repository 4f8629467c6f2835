// Times 50 MiB written with a POST to the fs plug-in's write_file route and
// read back from its read_file route as an ArrayBuffer, as the front end's
// shell/fs.ts does, and hands the figures to the bench program.
const ipc = window.__ZORVU_IPC__;
const route = (cmd, args) =>
  `/__zorvu_ipc__/${cmd.replace('|', '%7C')}?args=${encodeURIComponent(JSON.stringify(args))}`;

async function run() {
  const { path, size, rounds } = await ipc.invoke('bench_config');
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
  const results = [];
  for (let round = 0; round < rounds; round += 1) {
    let start = performance.now();
    let response = await ipc.fetch(route('plugin:fs|write_file', { path }), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: bytes,
    });
    if (!response.ok) throw new Error(await response.text());
    await response.text();
    const write = performance.now() - start;

    start = performance.now();
    response = await ipc.fetch(route('plugin:fs|read_file', { path }));
    if (!response.ok) throw new Error(await response.text());
    const buffer = await response.arrayBuffer();
    const read = performance.now() - start;

    const back = new Uint8Array(buffer);
    let same = back.length === bytes.length;
    for (let i = 0; same && i < back.length; i += 1) same = back[i] === bytes[i];
    results.push({ write, read, same, type: response.headers.get('content-type') });
  }
  await ipc.invoke('bench_report', { results });
}

run().catch((error) => ipc.invoke('bench_report', { error: String(error && error.message ? error.message : error) }));
