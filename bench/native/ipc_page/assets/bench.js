// Times command round trips from the page of the `main` window and reports
// the figures to the native side ("bench_report").
const ipc = window.__ZORVU_IPC__;

async function perCall(cmd, args, count) {
  const start = performance.now();
  for (let i = 0; i < count; i += 1) await ipc.invoke(cmd, args);
  return ((performance.now() - start) * 1000) / count; // microseconds
}

async function main() {
  if (ipc.label !== 'main') return;
  const count = 2000;
  await perCall('bench_noop', {}, 200); // warm-up
  const figures = {
    bridge_only: await perCall('bench_noop', {}, count),
    frame_command: await perCall('sync_help_window_frame', { width: 480, height: 632 }, count),
    task_command: await perCall('get_device_info', {}, count),
    qr_code: await perCall('generate_qr_code', { data: 'zorvu://p?c=123e4567-e89b-12d3-a456-426614174000' }, count),
    count,
  };
  await ipc.invoke('bench_report', figures);
}

main().catch((e) => ipc.invoke('bench_report', { error: String(e) }));
