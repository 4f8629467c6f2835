// Builds the account set-ups the tests share: a signed-in user with a
// registered desktop (its own NaCl key pair) and a scripted phone.
import nacl from 'tweetnacl';
import { api, signInWithOtp } from './clients.mjs';
import { startServer } from './server.mjs';

export async function desktopAccount(srv, email, { deviceName = 'Desk' } = {}) {
  const session = await signInWithOtp(srv, email);
  const keys = nacl.box.keyPair();
  const installation = Buffer.from(nacl.randomBytes(16)).toString('hex');
  const reg = await api(srv, '/api/devices/register-desktop', {
    method: 'POST',
    token: session.access_token,
    body: {
      installation_id: installation,
      name: deviceName,
      platform: 'linux · 6.1',
      device_fingerprint: 'RGVza3wwMDAwMDAwMDAwMDAwMDAwMDAw',
      transfer_public_key: Buffer.from(keys.publicKey).toString('base64'),
    },
  });
  if (reg.status !== 200) throw new Error(`register failed: ${reg.status} ${reg.text}`);
  const phone = await srv.control('devices', { body: { user_id: session.user.id, name: 'Phone', type: 'mobile' } });
  return { session, keys, installation, device: reg.json.device, phone };
}

// A server of the suite's own with the two accounts most suites work with:
// alice's and bob's, each signed in on a registered desktop.
// The server is stopped again when an account cannot be made.
export async function aliceAndBob() {
  const srv = await startServer();
  try {
    return { srv, alice: await desktopAccount(srv, 'alice@example.com'), bob: await desktopAccount(srv, 'bob@example.com') };
  } catch (err) {
    await srv.stop();
    throw err;
  }
}

export function textTransfer(from, to, payload = '{"v":1}') {
  return {
    receiver_device_id: to,
    sender_device_id: from,
    transfer_type: 'text',
    encrypted_payload: payload,
    file_size: 5,
    send_batch_id: crypto.randomUUID(),
  };
}
