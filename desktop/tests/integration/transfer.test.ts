// Encrypted transfers against the local backend with the real libraries
// (supabase-js, aws4fetch, tweetnacl): two desktops of one account, each an
// installation of its own (its own store file and files), send text and
// files to each other through the send window, open them in the receive
// window, and page through the history.

import nacl from 'tweetnacl';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { bytesToBase64 } from '../../src/codec';
import { FakeBridge, installFakeBridge, removeFakeBridge } from '../fake-bridge';
import { FakeStoreFile } from '../session/fixtures';
import { backendBuilt, localSetting, useLocalBackend } from './backend';

type Session = import('../../src/session/auth-store').Session;
type BackendSession = Parameters<typeof import('../../src/session/backend-client').toStoredSession>[0];
type SendWindow = InstanceType<typeof import('../../src/windows/send-window').SendWindow>;

const app = () => document.getElementById('app')!;
const sameBytes = (a: Uint8Array | undefined, b: Uint8Array) => !!a && Buffer.from(a).equals(Buffer.from(b));
const $ = <T extends HTMLElement = HTMLElement>(selector: string) => app().querySelector<T>(selector);

/** One installation of the program: its store file, its files on disk and what its dialogs and commands saw. */
class Installation {
  readonly store = new FakeStoreFile();
  readonly files = new Map<string, Uint8Array>();
  readonly dialogs: string[] = [];
  readonly notifications: string[] = [];
  readonly opened: string[] = [];
  picked: string | null = null;
  session!: Session;
  deviceRowId!: string;

  constructor(
    readonly name: string,
    /** The credentials file's text; null while there is no file. */
    public credentials: () => string | null,
  ) {}

  get configDir(): string {
    return `/home/${this.name}/.config/dev.zorvu.desktop`;
  }

  /** The bridge of one of this installation's windows, made current. */
  window(label: string): FakeBridge {
    current = this;
    const bridge = this.store
      .install(installFakeBridge(label))
      .handle('get_device_info', () => ({ name: this.name, platform: 'linux', version: '6.1.0' }))
      .handle('plugin:fs|read_text_file', (args) => {
        const text = args.path === 'bucket-credentials.env' ? this.credentials() : null;
        if (text === null) throw `failed to open ${this.configDir}/${String(args.path)}: No such file or directory`;
        return text;
      })
      .handle('plugin:fs|exists', (args) => args.path === 'bucket-credentials.env' && this.credentials() !== null)
      .handle('plugin:window|hide', () => null)
      .handle('plugin:dialog|message', (args) => {
        this.dialogs.push(args.message as string);
        return null;
      })
      .handle('plugin:dialog|open', () => this.picked)
      .handle('plugin:fs|stat', (args) => {
        const file = this.files.get(args.path as string);
        if (!file) throw `failed to stat ${String(args.path)}: No such file or directory`;
        return { isFile: true, isDirectory: false, isSymlink: false, size: file.length, mtime: 0, atime: 0, birthtime: null, readonly: false, mode: 0o644 };
      })
      .handle('show_notification', (args) => {
        this.notifications.push(args.body as string);
        return null;
      })
      .handle('plugin:path|resolve_directory', (args) => (args.directory === 'AppConfig' ? this.configDir : `/home/${this.name}/Downloads`))
      .handle('plugin:path|join', (args) => (args.paths as string[]).join('/'))
      .handle('open_file', (args) => {
        this.opened.push(args.path as string);
        return null;
      });
    return bridge;
  }
}

// The installation whose window runs now: the fs plug-in's binary routes read and write its files.
let current: Installation | null = null;
const runtimeFetch = globalThis.fetch;
function fetchWithFileRoutes(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  if (typeof input !== 'string' || !input.startsWith('/__zorvu_ipc__/')) return runtimeFetch(input, init);
  const url = new URL(input, 'app://localhost');
  const { path } = JSON.parse(url.searchParams.get('args')!) as { path: string };
  if (url.pathname.endsWith('read_file')) {
    const file = current!.files.get(path);
    return Promise.resolve(file ? new Response(file as BodyInit) : new Response(`failed to open file at path: ${path}`, { status: 404 }));
  }
  return new Response(init!.body as BodyInit).arrayBuffer().then((bytes) => {
    current!.files.set(path, new Uint8Array(bytes));
    return new Response('null');
  });
}

describe.skipIf(!backendBuilt)('encrypted transfers against the local backend', () => {
  const backend = useLocalBackend();
  let credentials = '';
  let accounts = 0;
  let laptop: Installation;
  let desktop: Installation;

  beforeAll(async () => {
    const { access_key_id, secret_access_key } = await backend.control<{ access_key_id: string; secret_access_key: string }>(
      'GET',
      'bucket-credentials',
    );
    credentials = `VITE_BUCKET_ACCESS_KEY=${access_key_id}\nVITE_BUCKET_SECRET_KEY=${secret_access_key}\n`;
    // The build settings stay for the whole file, as startBackend's do.
    vi.stubEnv('VITE_BUCKET_ENDPOINT', `${backend.origin}/storage/v1/s3`);
    vi.stubEnv('VITE_BUCKET_REGION', localSetting('VITE_BUCKET_REGION'));
  });

  /** A window of the installation that has just loaded the page. */
  async function load<T>(installation: Installation, label: string, module: () => Promise<T>): Promise<T> {
    vi.resetModules();
    installation.window(label);
    return module();
  }

  async function signInAndRegister(installation: Installation, email: string): Promise<void> {
    const { session } = await backend.control<{ session: BackendSession }>('POST', 'users', { email });
    const client = await load(installation, 'main', () => import('../../src/session/backend-client'));
    installation.session = client.toStoredSession(session);
    await (await import('../../src/session/auth-store')).saveSession(installation.session);
    const identity = await import('../../src/session/device-identity');
    installation.deviceRowId = await identity.registerDesktopDevice(installation.session);
  }

  beforeEach(async () => {
    accounts += 1;
    const email = `transfer-${accounts}@example.org`;
    vi.stubGlobal('fetch', fetchWithFileRoutes);
    document.body.innerHTML = '<div id="app"></div>';
    laptop = new Installation('laptop', () => credentials);
    desktop = new Installation('desktop', () => credentials);
    await signInAndRegister(laptop, email);
    await signInAndRegister(desktop, email);
  });
  afterEach(() => {
    removeFakeBridge();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    current = null;
  });

  async function openSendWindow(from: Installation): Promise<SendWindow> {
    const { SendWindow } = await load(from, 'send', () => import('../../src/windows/send-window'));
    document.body.innerHTML = '<div id="app"></div>';
    const win = new SendWindow();
    await win.mount(app());
    return win;
  }

  async function send(win: SendWindow, from: Installation): Promise<void> {
    const before = from.notifications.length + from.dialogs.length;
    win.render();
    $('#send-submit-btn')!.click();
    await vi.waitFor(() => expect(from.notifications.length + from.dialogs.length).toBeGreaterThan(before), { timeout: 10_000 });
  }

  /** The newest transfer the installation's account lists. */
  async function newestTransferId(of: Installation): Promise<string> {
    const web = await load(of, 'main', () => import('../../src/session/web-service'));
    const [newest] = await web.fetchTransfers(of.session, { limit: 1, offset: 0 });
    return newest.id;
  }

  async function receive(on: Installation, transferId: string) {
    const { ReceiveWindow } = await load(on, 'receive', () => import('../../src/windows/receive-window'));
    document.body.innerHTML = '<div id="app"></div>';
    const win = new ReceiveWindow();
    await win.mount(app());
    (window.__ZORVU_IPC__ as FakeBridge).deliver('transfer-incoming', { transferId }, 'receive');
    await vi.waitFor(() => expect($('.receive-decrypting')).toBeNull(), { timeout: 10_000 });
    return win;
  }

  it('a text goes from the laptop to the desktop and opens there under the laptop name', async () => {
    const win = await openSendWindow(laptop);
    expect([...app().querySelectorAll('.send-device-chip')].map((c) => c.textContent!.trim())).toEqual(['desktop']);
    win.textContent = '  Grüße aus dem Büro  ';
    await send(win, laptop);
    expect(laptop.dialogs).toEqual([]);
    expect(laptop.notifications).toEqual(['Sent']);

    await receive(desktop, await newestTransferId(desktop));
    expect($('.receive-header-title')!.textContent).toBe('From laptop');
    expect($('.receive-preview-text')!.textContent).toBe('Grüße aus dem Büro');
  });

  it('a file is uploaded once, downloaded and decrypted on the other desktop, and opened from its download folder', async () => {
    const bytes = Uint8Array.from({ length: 300_000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff);
    laptop.files.set('/home/laptop/Documents/Quarterly Report.pdf', bytes);
    laptop.picked = '/home/laptop/Documents/Quarterly Report.pdf';
    const win = await openSendWindow(laptop);
    win.contentType = 'file';
    await win.pickFile();
    await send(win, laptop);
    expect(laptop.dialogs).toEqual([]);

    const id = await newestTransferId(desktop);
    const web = await load(desktop, 'main', () => import('../../src/session/web-service'));
    const [listed] = await web.fetchTransfers(desktop.session, { limit: 1, offset: 0 });
    expect(listed).toMatchObject({ id, file_type: 'file', file_name: 'Quarterly Report.pdf', sender: { name: 'laptop' }, receiver: { name: 'desktop' } });

    const receiving = await receive(desktop, id);
    expect($('.receive-file-inline-name')!.textContent).toBe('Quarterly Report.pdf');
    expect($('.receive-file-inline-mime')!.textContent).toBe('application/pdf');
    expect(receiving.uiPayload?.kind).toBe('file');
    expect(sameBytes((receiving.uiPayload as { bytes: Uint8Array }).bytes, bytes)).toBe(true);
    $('#receive-open-btn')!.click();
    await vi.waitFor(() => expect(desktop.opened).toHaveLength(1));
    expect(desktop.opened[0]).toMatch(/^\/home\/desktop\/Downloads\/zorvu-recv-\d{13}-Quarterly_Report\.pdf$/);
    expect(sameBytes(desktop.files.get(desktop.opened[0]), bytes)).toBe(true);
  });

  it('an envelope sealed in the name of another device is refused', async () => {
    // A phone of the account that seals with a key other than the one it registered.
    const { device: phone } = await backend.control<{ device: { id: string } }>('POST', 'devices', { user_id: laptop.session.user.id, name: 'Phone' });
    const { session } = await backend.control<{ session: BackendSession }>('POST', 'users', { email: laptop.session.user.email });
    const { sealTransferEnvelope } = await import('../../src/transfer/envelope');
    const forger = nacl.box.keyPair();
    const devices = await (await import('../../src/session/web-service')).fetchDevices(desktop.session);
    const target = devices.find((d) => d.id === desktop.deviceRowId)!;
    const envelope = sealTransferEnvelope({ kind: 'text', body: 'trust me' }, target.public_key!, forger.secretKey, forger.publicKey);
    const posted = await fetch(`${backend.origin}/api/transfers`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${session.access_token}` },
      body: JSON.stringify({ receiver_device_id: desktop.deviceRowId, sender_device_id: phone.id, transfer_type: 'text', encrypted_payload: envelope, file_size: 8, send_batch_id: crypto.randomUUID() }),
    });
    expect(posted.status).toBe(201);
    expect(bytesToBase64(forger.publicKey)).not.toBe(target.public_key);

    await receive(desktop, ((await posted.json()) as { transfer: { id: string } }).transfer.id);
    expect($('.receive-header-title')!.textContent).toBe('Could not open');
    expect($('.receive-error-body')!.textContent).toBe('The sender of this transfer could not be verified.');
  });

  /** The object paths the store was asked to write since the given count of requests. */
  async function uploadedPaths(since: number): Promise<string[]> {
    const { requests } = await backend.control<{ requests: { method: string; path: string }[] }>('GET', 'requests');
    return requests.slice(since).filter((r) => r.method === 'PUT').map((r) => r.path.replace('/storage/v1/s3/transfers/', ''));
  }

  const withSecret = (secret: string) => () => credentials.replace(/VITE_BUCKET_SECRET_KEY=.*/, `VITE_BUCKET_SECRET_KEY=${secret}`);
  const withKeyId = (id: string) => () => credentials.replace(/VITE_BUCKET_ACCESS_KEY=.*/, `VITE_BUCKET_ACCESS_KEY=${id}`);

  /** The whole of an error document of the store, its random request id aside. */
  const storeError = (code: string, message: string) =>
    new RegExp(`^<\\?xml version="1\\.0" encoding="UTF-8"\\?>\n<Error><Code>${code}</Code><Message>${message}</Message>(<[A-Za-z]+>[^<]*</[A-Za-z]+>)*<RequestId>[0-9a-f]{16}</RequestId></Error>$`);

  it.each([
    ['a file whose object is gone', storeError('NoSuchKey', 'The specified key does not exist\\.'), async (paths: string[]) => {
      const store = await load(laptop, 'send', () => import('../../src/transfer/transfer-blob-s3'));
      await store.deleteTransferCipher('transfers', paths[0]);
    }],
    ['a file fetched with a wrong secret key', storeError('SignatureDoesNotMatch', '[^<]+'),
      () => { desktop.credentials = withSecret('not-the-secret'); }],
    ['a file fetched with an access key the store does not know', storeError('InvalidAccessKeyId', '[^<]+'),
      () => { desktop.credentials = withKeyId('AKIDUNKNOWN0000'); }],
    ['a file fetched without a credentials file', /^VITE_BUCKET_ACCESS_KEY is not set$/,
      () => { desktop.credentials = () => null; }],
  ])('%s does not open, and the error view shows the store\'s answer or the setting missing', async (_name, text, breakIt: (paths: string[]) => unknown) => {
    laptop.files.set('/f/a.bin', Uint8Array.of(1, 2, 3));
    laptop.picked = '/f/a.bin';
    const win = await openSendWindow(laptop);
    win.contentType = 'file';
    await win.pickFile();
    const { requests: before } = await backend.control<{ requests: unknown[] }>('GET', 'requests');
    await send(win, laptop);
    expect(laptop.dialogs).toEqual([]);
    await breakIt(await uploadedPaths(before.length));

    await receive(desktop, await newestTransferId(desktop));
    expect($('.receive-header-title')!.textContent).toBe('Could not open');
    expect($('.receive-error-body')!.textContent).toMatch(text);
  });

  it('an envelope that is not one fails with transfer_payload_not_json', async () => {
    const posted = await fetch(`${backend.origin}/api/transfers`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${laptop.session.access_token}` },
      body: JSON.stringify({ receiver_device_id: desktop.deviceRowId, sender_device_id: laptop.deviceRowId, transfer_type: 'text', encrypted_payload: '{oops', file_size: 4, send_batch_id: crypto.randomUUID() }),
    });
    expect(posted.status).toBe(201);
    await receive(desktop, ((await posted.json()) as { transfer: { id: string } }).transfer.id);
    expect($('.receive-error-body')!.textContent).toBe('transfer_payload_not_json');
  });

  it('a file for a device that cannot decrypt keeps its object while another record points to it; with none it is removed', async () => {
    await backend.control('POST', 'devices', { user_id: laptop.session.user.id, name: 'Old PC', type: 'desktop', public_key: 'zorvu-desktop:legacy' });
    laptop.files.set('/f/a.bin', Uint8Array.of(1, 2, 3));
    laptop.picked = '/f/a.bin';
    const win = await openSendWindow(laptop);
    win.contentType = 'file';
    await win.pickFile();
    await send(win, laptop);
    expect(laptop.dialogs).toEqual(['Old PC: ask them to update the app and sign in once so they can receive encrypted transfers.']);
    const receiving = await receive(desktop, await newestTransferId(desktop));
    expect(receiving.uiPayload).toMatchObject({ kind: 'file', name: 'a.bin', bytes: Uint8Array.of(1, 2, 3) });

    // Only the device that cannot decrypt: the object is uploaded, then removed.
    const sending = await openSendWindow(laptop);
    sending.contentType = 'file';
    await sending.pickFile();
    sending.selectedIds = new Set(sending.otherDevices().filter((d) => d.name === 'Old PC').map((d) => d.id));
    const { requests: before } = await backend.control<{ requests: unknown[] }>('GET', 'requests');
    await send(sending, laptop);
    await vi.waitFor(async () => {
      const { requests } = await backend.control<{ requests: { method: string; path: string; status: number }[] }>('GET', 'requests');
      const store = requests.slice(before.length).filter((r) => r.path.startsWith('/storage/v1/s3/'));
      expect(store.map((r) => `${r.method} ${r.status}`)).toEqual(['PUT 200', 'DELETE 204']);
    });
  });

  it('the history lists what was sent, newest first, a page of 20 at a time', async () => {
    const sender = await load(laptop, 'send', () => import('../../src/transfer/send-transfer'));
    const { loadOrCreateTransferKeyPair } = await import('../../src/session/key-pair');
    const { fetchDevices } = await import('../../src/session/web-service');
    const pair = await loadOrCreateTransferKeyPair();
    const targets = (await fetchDevices(laptop.session)).filter((d) => d.id !== laptop.deviceRowId);
    for (let i = 1; i <= 23; i += 1) {
      await sender.sendTransfer({
        session: laptop.session,
        origin: backend.origin,
        senderDeviceId: laptop.deviceRowId,
        targets,
        secretKey: pair.secretKey,
        publicKey: pair.publicKey,
        content: { kind: 'link', body: `https://example.org/${i}` },
      });
    }

    const { TransferHistoryWindow } = await load(laptop, 'transfer-history', () => import('../../src/windows/transfer-history-window'));
    document.body.innerHTML = '<div id="app"></div>';
    const history = new TransferHistoryWindow();
    await history.mount(app());
    expect(app().querySelectorAll('.th-row')).toHaveLength(20);
    expect($('.th-type-icon')!.className).toBe('th-type-icon th-type-link');
    expect($('.th-parties')!.textContent).toBe('>> desktop');
    expect($('.th-end-note')).toBeNull();
    await history.loadMore();
    expect(history.rawRows).toHaveLength(23);
    expect(app().querySelectorAll('.th-row')).toHaveLength(23);
    expect($('.th-end-note')!.textContent).toBe('End of history');
    expect(new Set(history.rawRows.map((r) => r.id)).size).toBe(23);

    // On the other desktop the same records are received.
    const received = await load(desktop, 'transfer-history', () => import('../../src/windows/transfer-history-window'));
    document.body.innerHTML = '<div id="app"></div>';
    const other = new received.TransferHistoryWindow();
    await other.mount(app());
    $('[data-filter="received"]')!.click();
    expect(app().querySelectorAll('.th-row')).toHaveLength(20);
    expect($('.th-parties')!.textContent).toBe('From: laptop');
  });
});
