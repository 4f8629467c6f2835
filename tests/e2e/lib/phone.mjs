// The phone of an account, played through the backend: its device row and
// key pair from the control API, its session from POST /__control/users,
// and transfers sent as the phone app sends them (the body sealed with
// NaCl box to the receiving device's registered key; an image or file
// encrypted with secretbox and uploaded to the object store first).
import { AwsClient } from 'aws4fetch';
import nacl from 'tweetnacl';
import { anonKey } from './backend.mjs';
import { backendOrigin } from './env.mjs';

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));

const objectUrl = (bucket, path) => `${backendOrigin}/storage/v1/s3/${bucket}/${path.split('/').map(encodeURIComponent).join('/')}`;

export class Phone {
  constructor(backend, { user, session, device, keys, credentials }) {
    this.backend = backend;
    this.user = user;
    this.session = session;
    this.device = device;
    this.keys = keys;
    this.storage = new AwsClient({
      accessKeyId: credentials.access_key_id,
      secretAccessKey: credentials.secret_access_key,
      service: 's3',
      region: credentials.region,
    });
  }

  /** The phone of the account `email` (made when unknown): a session and a device row named `name`. */
  static async join(backend, email, name = 'Phone') {
    const { user, session } = await backend.control('POST', 'users', { email });
    const { device, keys } = await backend.control('POST', 'devices', { email, name, type: 'mobile', platform: 'ios' });
    const credentials = await backend.control('GET', 'bucket-credentials');
    return new Phone(backend, { user, session, device, keys, credentials });
  }

  /** The account's devices as the web service lists them. */
  devices() {
    return this.backend.devices(this.session.access_token);
  }

  /** The transfer records of the account, newest first. */
  async transfers() {
    const res = await this.backend.api('GET', '/api/transfers?limit=100', this.session.access_token);
    if (res.status !== 200) throw new Error(`GET /api/transfers: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body.transfers;
  }

  /**
   * Reads the record `transferId` addressed to the phone (the table, as the
   * phone app reads it) and opens its envelope with the phone's secret key,
   * once the envelope's sender key is the registered key of the sending
   * device: the plaintext and the sending device.
   */
  async receive(transferId) {
    const res = await fetch(`${backendOrigin}/rest/v1/transfers?select=id,content,receiver_device_id,sender_device_id&id=eq.${encodeURIComponent(transferId)}`, {
      headers: { apikey: anonKey(), authorization: `Bearer ${this.session.access_token}`, accept: 'application/vnd.pgrst.object+json' },
    });
    if (res.status !== 200) throw new Error(`GET the transfer ${transferId}: ${res.status} ${await res.text()}`);
    const row = await res.json();
    if (row.receiver_device_id !== this.device.id) throw new Error(`transfer ${transferId} is addressed to ${row.receiver_device_id}`);
    const envelope = JSON.parse(row.content);
    const sender = (await this.devices()).find((d) => d.id === row.sender_device_id);
    if (!sender || sender.public_key !== envelope.senderPublicKey) throw new Error('the envelope is not sealed with the sending device\'s key');
    const opened = nacl.box.open(unb64(envelope.ciphertext), unb64(envelope.nonce), unb64(envelope.senderPublicKey), unb64(this.keys.secret_key));
    if (!opened) throw new Error(`the envelope of ${transferId} does not open with the phone's key`);
    return { plaintext: JSON.parse(new TextDecoder().decode(opened)), sender };
  }

  seal(plaintext, receiverPublicKey) {
    const nonce = nacl.randomBytes(24);
    const box = nacl.box(new TextEncoder().encode(JSON.stringify(plaintext)), nonce, unb64(receiverPublicKey), unb64(this.keys.secret_key));
    return JSON.stringify({ v: 1, alg: 'nacl-box', nonce: b64(nonce), ciphertext: b64(box), senderPublicKey: this.keys.public_key });
  }

  async post(body) {
    const res = await this.backend.api('POST', '/api/transfers', this.session.access_token, {
      sender_device_id: this.device.id,
      send_batch_id: crypto.randomUUID(),
      ...body,
    });
    if (res.status !== 201) throw new Error(`POST /api/transfers: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body.transfer;
  }

  /** Sends a text ("text") or a link ("link") to `receiver` (a Device with its public key). */
  sendText(receiver, body, kind = 'text') {
    return this.post({
      receiver_device_id: receiver.id,
      transfer_type: kind,
      encrypted_payload: this.seal({ kind, body }, receiver.public_key),
      file_size: Buffer.byteLength(body, 'utf8'),
    });
  }

  /** Sends bytes as an image or a file named `name` to `receiver`. */
  async sendFile(receiver, { kind = 'file', name, mimeType, bytes }) {
    const key = nacl.randomBytes(32);
    const nonce = nacl.randomBytes(24);
    const cipher = nacl.secretbox(new Uint8Array(bytes), nonce, key);
    const objectPath = `${this.user.id}/${crypto.randomUUID()}.enc`;
    const put = await this.storage.fetch(objectUrl('transfers', objectPath), {
      method: 'PUT',
      headers: { 'content-type': 'application/octet-stream' },
      body: cipher,
    });
    if (put.status !== 200) throw new Error(`PUT ${objectPath}: ${put.status} ${await put.text()}`);
    const plaintext = { kind, bucket: 'transfers', objectPath, name, mimeType, fileKeyB64: b64(key), fileNonceB64: b64(nonce) };
    return this.post({
      receiver_device_id: receiver.id,
      transfer_type: kind,
      encrypted_payload: this.seal(plaintext, receiver.public_key),
      file_name: name,
      storage_path: objectPath,
      file_size: cipher.length,
    });
  }
}
