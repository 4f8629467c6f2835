// One transfer end to end with the front end's libraries: a phone seals a
// file for the desktop, uploads it, posts the record; the desktop's inbox
// hears the insert, reads the row, opens the envelope and fetches the body.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import nacl from 'tweetnacl';
import { AwsClient } from 'aws4fetch';
import { startServer, waitFor } from './helpers/server.mjs';
import { api, sharedClient, signInWithOtp, throwawayClient } from './helpers/clients.mjs';

const b64 = (u8) => Buffer.from(u8).toString('base64');
const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));

describe('a file from the phone to the desktop', () => {
  let srv;
  before(async () => (srv = await startServer()));
  after(() => srv.stop());

  test('sealed, uploaded, announced, read, opened and decrypted', async () => {
    // The desktop signs in with the mailbox code and registers.
    const session = await signInWithOtp(srv, 'journey@example.com');
    const desktopKeys = nacl.box.keyPair();
    const reg = await api(srv, '/api/devices/register-desktop', {
      method: 'POST',
      token: session.access_token,
      body: {
        installation_id: 'f'.repeat(32),
        name: 'Desk',
        platform: 'linux · 6.1',
        device_fingerprint: 'Zm9vYmFy'.padEnd(32, 'A'),
        transfer_public_key: b64(desktopKeys.publicKey),
      },
    });
    const desktopId = reg.json.device.id;

    // Its inbox, on the shared client as the main window holds it.
    const shared = sharedClient(srv);
    await shared.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    const inserts = [];
    const inbox = shared
      .channel(`transfers_rx_${desktopId}`)
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: `receiver_device_id=eq.${desktopId}` }, (p) => inserts.push(p.new.id));
    await new Promise((r, j) => inbox.subscribe((s, e) => (s === 'SUBSCRIBED' ? r() : s !== 'CLOSED' && j(e ?? new Error(s)))));

    // The phone: same account, its own key pair.
    const phone = await srv.control('devices', { body: { user_id: session.user.id, name: 'Phone', type: 'mobile' } });
    const phoneSession = (await srv.control('users', { body: { email: 'journey@example.com' } })).session;
    const creds = await srv.control('bucket-credentials', { method: 'GET' });
    const storage = new AwsClient({ accessKeyId: creds.access_key_id, secretAccessKey: creds.secret_access_key, service: 's3', region: creds.region });

    const file = new TextEncoder().encode('the quarterly report, in full');
    const fileKey = nacl.randomBytes(32);
    const fileNonce = nacl.randomBytes(24);
    const cipher = nacl.secretbox(file, fileNonce, fileKey);
    const objectPath = `${session.user.id}/${crypto.randomUUID()}.enc`;
    const put = await storage.fetch(`${srv.url}/storage/v1/s3/transfers/${objectPath.split('/').map(encodeURIComponent).join('/')}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: cipher,
    });
    assert.equal(put.status, 200);
    const plaintext = JSON.stringify({ kind: 'file', bucket: 'transfers', objectPath, name: 'report.txt', mimeType: 'text/plain', fileKeyB64: b64(fileKey), fileNonceB64: b64(fileNonce) });
    const nonce = nacl.randomBytes(24);
    const sealed = nacl.box(new TextEncoder().encode(plaintext), nonce, desktopKeys.publicKey, unb64(phone.keys.secret_key));
    const envelope = JSON.stringify({ v: 1, alg: 'nacl-box', nonce: b64(nonce), ciphertext: b64(sealed), senderPublicKey: phone.keys.public_key });
    const post = await api(srv, '/api/transfers', {
      method: 'POST',
      token: phoneSession.access_token,
      body: {
        receiver_device_id: desktopId,
        sender_device_id: phone.device.id,
        transfer_type: 'file',
        encrypted_payload: envelope,
        file_name: 'report.txt',
        send_batch_id: crypto.randomUUID(),
        storage_path: objectPath,
        file_size: cipher.length,
      },
    });
    assert.equal(post.status, 201);

    // The desktop hears the insert and does what the receive window does.
    const transferId = await waitFor(() => inserts[0], { what: 'insert on the inbox channel' });
    const reader = throwawayClient(srv);
    await reader.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    const { data: user } = await reader.auth.getUser();
    const { data: row } = await reader.from('transfers').select('id, content, receiver_device_id, sender_device_id, encryption_key').eq('id', transferId).maybeSingle();
    assert.equal(row.receiver_device_id, desktopId);
    const env = JSON.parse(row.content);
    const devices = (await api(srv, '/api/devices', { token: session.access_token })).json.devices;
    assert.equal(devices.find((d) => d.id === row.sender_device_id).public_key, env.senderPublicKey);
    const opened = nacl.box.open(unb64(env.ciphertext), unb64(env.nonce), unb64(env.senderPublicKey), desktopKeys.secretKey);
    const pt = JSON.parse(new TextDecoder().decode(opened));
    assert.ok(pt.objectPath.startsWith(`${user.user.id}/`));
    const { data: sender } = await reader.from('devices').select('name').eq('id', row.sender_device_id).maybeSingle();
    assert.equal(sender.name, 'Phone');
    const got = await storage.fetch(`${srv.url}/storage/v1/s3/${pt.bucket}/${pt.objectPath.split('/').map(encodeURIComponent).join('/')}`);
    const body = nacl.secretbox.open(new Uint8Array(await got.arrayBuffer()), unb64(pt.fileNonceB64), unb64(pt.fileKeyB64));
    assert.equal(new TextDecoder().decode(body), 'the quarterly report, in full');

    await shared.removeAllChannels();
    await shared.auth.stopAutoRefresh();
  });
});
