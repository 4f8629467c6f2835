import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';
import { startServer, waitFor } from './helpers/server.mjs';
import { throwawayClient } from './helpers/clients.mjs';

const MiB = 1024 * 1024;

function rssOf(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
}

// A session through the code the server prints when it runs without the
// control API.
async function signIn(srv, email) {
  const { error } = await throwawayClient(srv).auth.signInWithOtp({ email });
  if (error) throw error;
  const code = await waitFor(() => srv.output().match(new RegExp(`code for ${email}: (\\d+)`))?.[1], { what: 'the code' });
  const { data, error: refused } = await throwawayClient(srv).auth.verifyOtp({ email, token: code, type: 'email' });
  if (refused) throw refused;
  return data.session;
}

// A raw realtime socket joined to `topic`, keeping count of the broadcasts it reads.
async function joined(srv, topic, config = {}, token) {
  const ws = new WebSocket(`${srv.url.replace('https', 'wss')}/realtime/v1/websocket?apikey=${srv.anonKey}&vsn=2.0.0`);
  const socket = { ws, broadcasts: 0, replies: new Map(), closed: null };
  ws.on('message', (data) => {
    const frame = JSON.parse(String(data));
    if (frame[3] === 'broadcast') socket.broadcasts++;
    if (frame[3] === 'phx_reply') socket.replies.set(frame[1], frame[4]);
  });
  ws.on('close', (code) => (socket.closed = code));
  ws.on('error', () => {});
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  ws.send(JSON.stringify(['1', '1', `realtime:${topic}`, 'phx_join', { config, access_token: token }]));
  const reply = await waitFor(() => socket.replies.get('1'), { what: 'join reply' });
  assert.equal(reply.status, 'ok');
  return socket;
}

describe('realtime sockets that do not read', () => {
  test('a reader that falls behind is closed once, the others get everything, and the memory comes back', async () => {
    // Without the control API: nothing keeps a record of the broadcasts.
    const srv = await startServer({ control: false });
    try {
      // The account channel, where clients broadcast.
      const session = await signIn(srv, 'reader@example.com');
      const room = `account_presence:${session.user.id}`;
      const join = (broadcast = {}) => joined(srv, room, { private: true, broadcast }, session.access_token);
      const slow = [];
      for (let i = 0; i < 4; i++) {
        const s = await join();
        s.ws.pause(); // from here on nothing is read from this socket
        slow.push(s);
      }
      const reader = await join();
      const sender = await join({ ack: true });
      const before = rssOf(srv.pid);

      // Each broadcast is close to the largest message a socket accepts.
      const payload = { blob: 'x'.repeat(900 * 1024) };
      const count = 100;
      let peak = before;
      for (let i = 0; i < count; i++) {
        const ref = `b${i}`;
        sender.ws.send(JSON.stringify(['1', ref, `realtime:${room}`, 'broadcast', { type: 'broadcast', event: 'blob', payload }]));
        await waitFor(() => sender.replies.get(ref), { what: `ack of broadcast ${i}` });
        peak = Math.max(peak, rssOf(srv.pid));
      }
      await waitFor(() => reader.broadcasts === count, { timeoutMs: 20_000, what: 'every broadcast at the reading socket' });

      // Four sockets of 100 messages of 0.9 MiB would be 360 MiB queued.
      assert.ok(peak - before < 64 * MiB, `the server grew by ${((peak - before) / MiB).toFixed(1)} MiB`);
      const closedLines = () => srv.output().match(/realtime connection \d+ fell behind/g) ?? [];
      await waitFor(() => closedLines().length === 4, { timeoutMs: 20_000, what: 'the four slow sockets closed' });
      await waitFor(() => rssOf(srv.pid) < before + 16 * MiB, {
        timeoutMs: 20_000,
        what: `the memory to come back (${(before / MiB).toFixed(1)} MiB before)`,
      });

      for (const s of slow) s.ws.resume();
      await waitFor(() => slow.every((s) => s.closed !== null), { timeoutMs: 20_000, what: 'the slow clients to see the close' });
      for (const s of slow) assert.ok([1008, 1006].includes(s.closed), `closed with ${s.closed}`);
      assert.equal(closedLines().length, 4, 'one line per closed socket');
      assert.equal(reader.closed, null);
      assert.equal(sender.closed, null);
      reader.ws.close();
      sender.ws.close();
    } finally {
      await srv.stop();
    }
  });
});
