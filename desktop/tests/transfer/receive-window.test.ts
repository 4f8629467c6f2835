// The receive window in happy-dom with a fake bridge, a fake backend (auth
// and tables), web service and object store: the receive flow from the
// "transfer-incoming" event to the content view, every refusal on the way,
// and the Copy, Save and Open buttons.

import nacl from 'tweetnacl';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import { FakeStoreFile, storedSession } from '../session/fixtures';
import { device, FakeServices, installBufferTransfer, installObjectStoreSettings, installServiceSettings, json, sealedFile, useStandardHeaders } from './fixtures';

type ReceiveModule = typeof import('../../src/windows/receive-window');
type Plaintext = import('../../src/transfer/envelope').TransferPlaintext;
let mod: ReceiveModule;
let win: InstanceType<ReceiveModule['ReceiveWindow']>;
let bridge: FakeBridge;
let store: FakeStoreFile;
let services: FakeServices;
let saveAnswer: () => string | null;

const me = nacl.box.keyPair();
const phone = nacl.box.keyPair();
const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
const DOWNLOADS = '/home/u/Downloads';

const app = () => document.getElementById('app')!;
const $ = <T extends HTMLElement = HTMLElement>(selector: string) => app().querySelector<T>(selector);
const toasts = () => [...document.querySelectorAll('.receive-toast')].map((t) => t.textContent);

async function openWindow(): Promise<void> {
  vi.resetModules();
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.clear();
  bridge = installFakeBridge('receive');
  store = new FakeStoreFile({
    desktop_session: storedSession(3600),
    desktop_device_row_id: 'd-me',
    desktop_transfer_nacl_secret_b64: b64(me.secretKey),
  });
  store.install(bridge);
  saveAnswer = () => null;
  bridge
    .handle('plugin:window|hide', () => null)
    .handle('plugin:path|resolve_directory', (args) => (args.directory === 'Download' ? DOWNLOADS : `/home/u/${String(args.directory)}`))
    .handle('plugin:path|join', (args) => (args.paths as string[]).join('/'))
    .handle('plugin:dialog|save', () => saveAnswer())
    .handle('plugin:fs|write_text_file', () => null)
    .handle('copy_to_clipboard', () => null)
    .handle('open_file', () => null)
    .handle('plugin:shell|open', () => null);
  installServiceSettings();
  installObjectStoreSettings(bridge);
  useStandardHeaders();
  services = new FakeServices().install();
  services.devices = [device('d-phone', 'Phone', b64(phone.publicKey), { type: 'mobile' }), device('d-me', 'This PC', b64(me.publicKey))];
  services.tables.devices = [{ id: 'd-phone', name: 'Phone' }];
  mod = await import('../../src/windows/receive-window');
  win = new mod.ReceiveWindow();
  await win.mount(app());
}

/** The minimum time of the decrypting view passes at once unless a test keeps it. */
function skipMinimumDelay(): void {
  const real = globalThis.setTimeout;
  vi.spyOn(globalThis, 'setTimeout').mockImplementation(((fn: () => void, ms?: number) =>
    real(fn, ms === mod.MIN_DECRYPTING_MS ? 0 : ms)) as typeof setTimeout);
}

let bufferTransfer: ReturnType<typeof installBufferTransfer>;

beforeEach(async () => {
  bufferTransfer = installBufferTransfer();
  await openWindow();
  skipMinimumDelay();
});

afterEach(() => {
  bufferTransfer.undo();
});

let rows = 0;
/** A transfer row addressed to this desktop, sealed by the phone unless told otherwise. */
async function addTransfer(plaintext: Plaintext | string, row: Record<string, unknown> = {}, from = phone): Promise<string> {
  const { sealTransferEnvelope } = await import('../../src/transfer/envelope');
  rows += 1;
  const id = `t-${rows}`;
  const content = typeof plaintext === 'string' ? plaintext : sealTransferEnvelope(plaintext, b64(me.publicKey), from.secretKey, from.publicKey);
  services.tables.transfers.push({ id, content, receiver_device_id: 'd-me', sender_device_id: 'd-phone', encryption_key: null, ...row });
  return id;
}

/** An envelope from the phone to this desktop around bytes of any kind. */
function boxedForMe(message: Uint8Array): string {
  const nonce = nacl.randomBytes(nacl.box.nonceLength);
  const ciphertext = nacl.box(message, nonce, me.publicKey, phone.secretKey);
  return JSON.stringify({ v: 1, alg: 'nacl-box', nonce: b64(nonce), ciphertext: b64(ciphertext), senderPublicKey: b64(phone.publicKey) });
}

/** An image or file object in the store and the plaintext that points to it. */
async function addObject(kind: 'image' | 'file', name: string, mimeType: string, bytes: Uint8Array, extra: Partial<Record<string, string>> = {}) {
  const encrypted = await sealedFile(bytes);
  const objectPath = `user-1/${crypto.randomUUID()}.enc`;
  services.objects.set(`transfers/${objectPath}`, encrypted.ciphertext);
  return { kind, bucket: 'transfers', objectPath, name, mimeType, fileKeyB64: b64(encrypted.key), fileNonceB64: b64(encrypted.nonce), ...extra } as Plaintext;
}

/** Delivers the event and waits for the flow's final view. */
async function receive(transferId: string): Promise<void> {
  bridge.deliver('transfer-incoming', { transferId }, 'receive');
  expect($('.receive-decrypting-text')?.textContent).toBe('Decrypting…');
  await vi.waitFor(() => expect($('.receive-decrypting')).toBeNull());
}

const title = () => $('.receive-header-title')!.textContent;
const errorText = () => $('.receive-error-body')?.textContent;
const objectGets = () => services.objectRequests().filter((r) => r.startsWith('GET'));

describe('text and links', () => {
  it('shows a text from the verified sender, copies it and saves it as text', async () => {
    await receive(await addTransfer({ kind: 'text', body: 'line 1\n<b>line 2</b> & more' }));
    expect(title()).toBe('From Phone');
    expect($('.receive-header-meta')!.textContent).toBe('Just now');
    expect($('.receive-preview-text')!.textContent).toBe('line 1\n<b>line 2</b> & more');
    expect(app().querySelector('.receive-preview-text b')).toBeNull();
    expect([...app().querySelectorAll('.receive-action-btn')].map((b) => [b.id, b.textContent])).toEqual([
      ['receive-copy-btn', 'Copy'],
      ['receive-save-btn', 'Save to file'],
    ]);

    $('#receive-copy-btn')!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['Copied']));
    expect(bridge.callsOf('copy_to_clipboard')).toEqual([{ text: 'line 1\n<b>line 2</b> & more' }]);

    saveAnswer = () => '/home/u/Documents/note.txt';
    $('#receive-save-btn')!.click();
    await vi.waitFor(() => expect(toasts()).toContain('Saved'));
    expect(bridge.callsOf('plugin:dialog|save')).toEqual([
      { options: { defaultPath: `${DOWNLOADS}/received.txt`, filters: [{ name: 'Text', extensions: ['txt'] }] } },
    ]);
    expect(bridge.callsOf('plugin:fs|write_text_file')).toEqual([{ path: '/home/u/Documents/note.txt', data: 'line 1\n<b>line 2</b> & more' }]);
    // The text flow reads no object.
    expect(services.objectRequests()).toEqual([]);
  });

  it('a cancelled save dialog shows nothing; a failed copy shows nothing', async () => {
    await receive(await addTransfer({ kind: 'text', body: 'x' }));
    $('#receive-save-btn')!.click();
    bridge.handle('copy_to_clipboard', () => {
      throw 'The native clipboard is not accessible due to being held by another party.';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    $('#receive-copy-btn')!.click();
    await vi.waitFor(() => expect(bridge.callsOf('copy_to_clipboard')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(toasts()).toEqual([]);
  });

  it.each([
    ['of 120 characters whole', `https://example.org/${'a'.repeat(100)}`, null],
    ['of 121 characters cut to 117 and "…"', `https://example.org/${'a'.repeat(101)}`, 117],
  ])('shows a link %s; Copy URL copies all of it and Open opens it', async (_name, link, cut) => {
    expect(link.length).toBe(cut === null ? 120 : 121);
    await receive(await addTransfer({ kind: 'link', body: link }));
    const shown = cut === null ? link : `${link.slice(0, 117)}…`;
    expect($('.receive-link-title')!.textContent).toBe(shown);
    expect($('.receive-link-url')!.textContent).toBe(shown);
    expect($<HTMLButtonElement>('#receive-open-browser-btn')!.disabled).toBe(false);
    $('#receive-copy-btn')!.click();
    $('#receive-open-browser-btn')!.click();
    $('#receive-link-card')!.click();
    await vi.waitFor(() => expect(bridge.callsOf('plugin:shell|open')).toEqual([{ path: link }, { path: link }]));
    expect(bridge.callsOf('copy_to_clipboard')).toEqual([{ text: link }]);
  });

  it.each(['javascript:alert(1)', 'ftp://example.org/x', 'just words'])('a link %j gets no address and cannot be opened', async (link) => {
    await receive(await addTransfer({ kind: 'link', body: link }));
    expect($<HTMLButtonElement>('#receive-open-browser-btn')!.disabled).toBe(true);
    expect($('#receive-link-card')!.hasAttribute('href')).toBe(false);
    $('#receive-link-card')!.click();
    $('#receive-copy-btn')!.click();
    await vi.waitFor(() => expect(bridge.callsOf('copy_to_clipboard')).toEqual([{ text: link }]));
    expect(bridge.callsOf('plugin:shell|open')).toEqual([]);
  });

  it.each([
    ['HTTPS://EXAMPLE.ORG', true],
    ['http://localhost:8080/x', true],
    ['mailto:a@b.example', false],
    ['example.org', false],
  ])('isHttpUrl(%j) is %s', (text, http) => {
    expect(mod.isHttpUrl(text)).toBe(http);
  });
});

describe('images and files', () => {
  const photo = Uint8Array.from({ length: 300 }, (_, i) => (i * 5) & 0xff);

  it('downloads, decrypts and shows an image; Open writes it to the download folder and opens it', async () => {
    await receive(await addTransfer(await addObject('image', 'My Photo (1).jpg', 'image/jpeg', photo)));
    expect(title()).toBe('From Phone');
    const img = $<HTMLImageElement>('.receive-image-preview')!;
    expect(img.getAttribute('alt')).toBe('My Photo (1).jpg');
    expect(img.src).toBe(`data:image/jpeg;base64,${b64(photo)}`);
    expect($('.receive-file-meta-line')!.textContent).toBe('My Photo (1).jpg');
    expect(win.uiPayload).toMatchObject({ kind: 'image', mime: 'image/jpeg', name: 'My Photo (1).jpg', bytes: photo });

    vi.spyOn(Date, 'now').mockReturnValue(1_733_000_000_123);
    $('#receive-open-btn')!.click();
    await vi.waitFor(() => expect(bridge.callsOf('open_file')).toHaveLength(1));
    const path = `${DOWNLOADS}/zorvu-recv-1733000000123-My_Photo_1_.jpg`;
    expect(bridge.callsOf('open_file')).toEqual([{ path }]);
    expect(services.files.get(path)).toEqual(photo);
  });

  it.each([
    ['one byte short of a piece', -1],
    ['of a whole piece', 0],
    ['a byte over two pieces', 1],
  ])('shows an image %s by an address that holds all of its bytes', async (_name, more) => {
    const { DATA_URL_PIECE_BYTES } = await import('../../src/codec');
    const length = more > 0 ? 2 * DATA_URL_PIECE_BYTES + more : DATA_URL_PIECE_BYTES + more;
    const image = Uint8Array.from({ length }, (_, i) => (i * 7 + (i >> 9)) & 0xff);
    await receive(await addTransfer(await addObject('image', 'big.png', 'image/png', image)));
    expect($<HTMLImageElement>('.receive-image-preview')!.src).toBe(`data:image/png;base64,${Buffer.from(image).toString('base64')}`);
  });

  it('shows a file by name and type; Save offers its last name component and extension', async () => {
    const bytes = Uint8Array.of(1, 2, 3);
    await receive(await addTransfer(await addObject('file', '..\\secret\\report.PDF', 'application/pdf', bytes)));
    expect($('.receive-file-inline-name')!.textContent).toBe('..\\secret\\report.PDF');
    expect($('.receive-file-inline-mime')!.textContent).toBe('application/pdf');
    expect([...app().querySelectorAll('.receive-action-btn')].map((b) => b.id)).toEqual(['receive-open-btn', 'receive-save-btn']);
    saveAnswer = () => '/tmp/picked.pdf';
    $('#receive-save-btn')!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['Saved']));
    expect(bridge.callsOf('plugin:dialog|save')).toEqual([
      { options: { defaultPath: `${DOWNLOADS}/report.PDF`, filters: [{ name: 'File', extensions: ['pdf'] }] } },
    ]);
    expect(services.files.get('/tmp/picked.pdf')).toEqual(bytes);
  });

  it('Open of the same file twice writes two files', async () => {
    await receive(await addTransfer(await addObject('file', 'a.txt', 'text/plain', Uint8Array.of(7))));
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_000);
    $('#receive-open-btn')!.click();
    await vi.waitFor(() => expect(bridge.callsOf('open_file')).toHaveLength(1));
    now.mockReturnValue(1_001);
    $('#receive-open-btn')!.click();
    await vi.waitFor(() => expect(bridge.callsOf('open_file')).toHaveLength(2));
    expect([...services.files.keys()]).toEqual([`${DOWNLOADS}/zorvu-recv-1000-a.txt`, `${DOWNLOADS}/zorvu-recv-1001-a.txt`]);
  });

  it('a failed write or open shows its message; a file written stays', async () => {
    await receive(await addTransfer(await addObject('file', 'a.txt', 'text/plain', Uint8Array.of(7))));
    bridge.handle('open_file', () => {
      throw 'No such file or directory (os error 2)';
    });
    $('#receive-open-btn')!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['Open failed: No such file or directory (os error 2)']));
    expect(services.files.size).toBe(1);
    bridge.handle('plugin:dialog|save', () => {
      throw 'dialog unavailable';
    });
    $('#receive-save-btn')!.click();
    await vi.waitFor(() => expect(toasts()).toContain('Save failed: dialog unavailable'));
  });

  it.each([
    ['~/Downloads', DOWNLOADS],
    ['Received', DOWNLOADS],
    ['\\\\server\\share', DOWNLOADS],
    ['', DOWNLOADS],
    [42, DOWNLOADS],
    [undefined, DOWNLOADS],
    ['D:\\Received', 'D:\\Received'],
    ['D:/Received', 'D:/Received'],
    ['/data', '/data'],
  ])('the download folder for downloadPath %j is %s', async (downloadPath, folder) => {
    localStorage.setItem('zorvu-settings', JSON.stringify({ showNotifications: true, downloadPath }));
    await expect(mod.resolveDownloadDir()).resolves.toBe(folder);
  });

  it('settings that are not JSON, or no object, mean the Downloads folder', async () => {
    for (const text of ['{not json', 'null', '"~/x"', '[1]']) {
      localStorage.setItem('zorvu-settings', text);
      await expect(mod.resolveDownloadDir()).resolves.toBe(DOWNLOADS);
    }
  });

  it.each([
    ['My Photo (1).jpg', 'My_Photo_1_.jpg'],
    ['', 'received'],
    ['фото', '_'],
    ['a'.repeat(100), 'a'.repeat(80)],
    ['../../etc/passwd', '.._.._etc_passwd'],
  ])('sanitizeFileName(%j) is %j', (name, clean) => {
    expect(mod.sanitizeFileName(name)).toBe(clean);
  });

  it.each([
    ['photo.JPG', 'jpg'],
    ['archive.tar.gz', 'gz'],
    ['.env', 'bin'],
    ['file.', 'bin'],
    ['notes', 'bin'],
    ['x.abcdefghijklmnop', 'abcdefghijkl'],
  ])('saveDialogExtension(%j) is %j', (name, ext) => {
    expect(win.saveDialogExtension(name)).toBe(ext);
  });

  it.each([
    ['a/b/c.txt', 'c.txt'],
    ['C:evil.txt', 'evil.txt'],
    ['dir/', 'received'],
    ['..', 'received'],
    ['x/.', 'received'],
  ])('the save name of %j is %j', (name, saved) => {
    expect(mod.saveFileName(name)).toBe(saved);
  });
});

describe('auto download', () => {
  const report = Uint8Array.of(37, 80, 68, 70);
  const autoDownload = (downloadPath = '/data') =>
    localStorage.setItem('zorvu-settings', JSON.stringify({ launchAtLogin: false, showNotifications: true, autoDownload: true, downloadPath }));

  beforeEach(() => {
    bridge.handle('plugin:fs|exists', (args) => services.files.has(args.path as string));
  });

  it('saves a received file into the download folder without a dialog, a second one as "name (1).ext"', async () => {
    autoDownload();
    await receive(await addTransfer(await addObject('file', 'report.pdf', 'application/pdf', report)));
    await vi.waitFor(() => expect(toasts()).toEqual(['Saved']));
    expect($('.receive-file-inline-name')!.textContent).toBe('report.pdf');
    expect(services.files.get('/data/report.pdf')).toEqual(report);

    const second = Uint8Array.of(1, 2);
    await receive(await addTransfer(await addObject('file', 'report.pdf', 'application/pdf', second)));
    await vi.waitFor(() => expect(toasts()).toEqual(['Saved', 'Saved']));
    expect(services.files.get('/data/report.pdf')).toEqual(report);
    expect(services.files.get('/data/report (1).pdf')).toEqual(second);
    // The bytes went over the binary route with the never-replace option; no dialog was asked.
    expect(bridge.callsOf('plugin:dialog|save')).toEqual([]);
    expect(bridge.callsOf('open_file')).toEqual([]);
  });

  it('saves an image too, into the system Downloads folder by default', async () => {
    autoDownload('~/Downloads');
    const photo = Uint8Array.of(255, 216, 255);
    await receive(await addTransfer(await addObject('image', 'IMG 1.jpg', 'image/jpeg', photo)));
    await vi.waitFor(() => expect(toasts()).toEqual(['Saved']));
    expect(services.files.get(`${DOWNLOADS}/IMG 1.jpg`)).toEqual(photo);
    expect($<HTMLImageElement>('.receive-image-preview')!.src).toBe(`data:image/jpeg;base64,${b64(photo)}`);
  });

  it('a name taken while the file is written is not replaced: the next name is used', async () => {
    autoDownload();
    // Another save takes the name between the look and the write.
    services.files.set('/data/clip.mov', Uint8Array.of(9));
    bridge.handle('plugin:fs|exists', () => false);
    await receive(await addTransfer(await addObject('file', 'clip.mov', 'video/quicktime', report)));
    await vi.waitFor(() => expect(toasts()).toEqual(['Saved']));
    expect(services.files.get('/data/clip.mov')).toEqual(Uint8Array.of(9));
    expect(services.files.get('/data/clip (1).mov')).toEqual(report);
  });

  it('a failure shows "Save failed: " and its message, with the content still on screen', async () => {
    autoDownload('/etc');
    bridge.handle('plugin:fs|exists', (args) => {
      throw `forbidden path: ${String(args.path)}`;
    });
    await receive(await addTransfer(await addObject('file', 'report.pdf', 'application/pdf', report)));
    await vi.waitFor(() => expect(toasts()).toEqual(['Save failed: forbidden path: /etc/report.pdf']));
    expect($('.receive-file-inline-name')!.textContent).toBe('report.pdf');
    expect(win.uiPayload).toMatchObject({ kind: 'file', name: 'report.pdf' });
  });

  it(`gives up after ${1_000} names, all taken`, async () => {
    autoDownload();
    bridge.handle('plugin:fs|exists', () => true);
    await receive(await addTransfer(await addObject('file', 'x.bin', 'application/octet-stream', report)));
    await vi.waitFor(() => expect(toasts()).toEqual(['Save failed: No free name for x.bin in /data']));
    expect(bridge.callsOf('plugin:fs|exists')).toHaveLength(mod.FREE_NAME_ATTEMPTS);
    expect(services.files.size).toBe(0);
  });

  it('a file whose window is closed while it is received is still saved, and not shown', async () => {
    autoDownload();
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    const plaintext = await addObject('file', 'report.pdf', 'application/pdf', report);
    const stored = services.objects.get(`transfers/${(plaintext as { objectPath: string }).objectPath}`)!;
    services.onObject = (request) => (request.method === 'GET' ? held.then(() => new Response(stored as BodyInit, { status: 200 })) : undefined);
    bridge.deliver('transfer-incoming', { transferId: await addTransfer(plaintext) }, 'receive');
    await vi.waitFor(() => expect(objectGets()).toHaveLength(1));
    bridge.deliver('zorvu://close-requested', null, 'receive');
    await vi.waitFor(() => expect($('.receive-idle-title')).not.toBeNull());
    release();
    await vi.waitFor(() => expect(services.files.get('/data/report.pdf')).toEqual(report));
    expect(win.uiPayload).toBeNull();
    expect($('.receive-idle-title')?.textContent).toBe('Ready');
  });

  it('off, or for a text or a link, nothing is written and no toast shows', async () => {
    localStorage.setItem('zorvu-settings', JSON.stringify({ autoDownload: false, downloadPath: '/data' }));
    await receive(await addTransfer(await addObject('file', 'report.pdf', 'application/pdf', report)));
    autoDownload();
    await receive(await addTransfer({ kind: 'text', body: 'hello' }));
    await receive(await addTransfer({ kind: 'link', body: 'https://example.org/' }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(services.files.size).toBe(0);
    expect(toasts()).toEqual([]);
  });

  it.each([
    ['report.pdf', 1, 'report (1).pdf'],
    ['report.pdf', 12, 'report (12).pdf'],
    ['archive.tar.gz', 2, 'archive.tar (2).gz'],
    ['notes', 1, 'notes (1)'],
    ['file.', 1, 'file. (1)'],
    ['report.pdf', 0, 'report.pdf'],
  ])('the choice %j number %d is %j', (name, n, numbered) => {
    expect(mod.numberedFileName(name, n)).toBe(numbered);
  });

  it.each([
    ['My Photo (1).jpg', 'My Photo (1).jpg'],
    ['..\\secret\\report.PDF', 'report.PDF'],
    ['/home/u/.bashrc', 'bashrc'],
    ['...', 'received'],
    ['..', 'received'],
    ['a\nb\u0007.txt', 'a_b_.txt'],
    ['', 'received'],
  ])('a file received as %j is saved as %j', (name, saved) => {
    expect(mod.autoSaveFileName(name)).toBe(saved);
  });
});

describe('closing the window', () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('lets go of the content shown: the window hides and is idle, its buttons gone', async () => {
    await receive(await addTransfer(await addObject('file', 'big.bin', 'application/octet-stream', Uint8Array.of(1, 2, 3))));
    expect(win.uiPayload).not.toBeNull();
    bridge.deliver('zorvu://close-requested', null, 'receive');
    await vi.waitFor(() => expect(bridge.callsOf('plugin:window|hide')).toEqual([{ label: 'receive' }]));
    await settle();
    expect(win.uiPayload).toBeNull();
    expect($('.receive-idle-title')?.textContent).toBe('Ready');
    expect($('#receive-save-btn')).toBeNull();

    // The next transfer shows as ever.
    await receive(await addTransfer({ kind: 'text', body: 'after' }));
    expect($('.receive-preview-text')!.textContent).toBe('after');
  });

  it('a receive still under way when the window closes shows nothing and keeps nothing', async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    const plaintext = await addObject('file', 'big.bin', 'application/octet-stream', Uint8Array.of(1, 2, 3));
    const stored = services.objects.get(`transfers/${(plaintext as { objectPath: string }).objectPath}`)!;
    services.onObject = (request) => (request.method === 'GET' ? held.then(() => new Response(stored as BodyInit, { status: 200 })) : undefined);
    const id = await addTransfer(plaintext);
    bridge.deliver('transfer-incoming', { transferId: id }, 'receive');
    await vi.waitFor(() => expect(objectGets()).toHaveLength(1));
    bridge.deliver('zorvu://close-requested', null, 'receive');
    await vi.waitFor(() => expect($('.receive-idle-title')).not.toBeNull());
    release();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(win.uiPayload).toBeNull();
    expect($('.receive-idle-title')?.textContent).toBe('Ready');
  });
});

// A received file is tens of megabytes: the window gives its memory back as
// soon as nothing can read it any more, rather than when the engine next
// collects (seconds later, while a catch-up brings file after file).
describe('the bytes of a payload no longer shown', () => {
  const first = Uint8Array.of(1, 2, 3);
  const bytesShown = () => (win.uiPayload as { bytes: Uint8Array }).bytes;

  it('stay while a failed flow leaves the payload on screen, and go once a later flow shows another', async () => {
    await receive(await addTransfer(await addObject('file', 'a.bin', 'x/y', first)));
    const bytes = bytesShown();
    await receive('missing');
    expect(errorText()).toBe('Transfer not found.');
    expect(bytes).toEqual(first);
    await receive(await addTransfer({ kind: 'text', body: 'next' }));
    expect(bytes.buffer.byteLength).toBe(0);
  });

  it('of an image go as well; the image shown next keeps its own', async () => {
    await receive(await addTransfer(await addObject('image', 'a.png', 'image/png', first)));
    const bytes = bytesShown();
    const second = Uint8Array.of(4, 5);
    await receive(await addTransfer(await addObject('image', 'b.png', 'image/png', second)));
    expect(bytes.buffer.byteLength).toBe(0);
    expect(bytesShown()).toEqual(second);
    expect($<HTMLImageElement>('.receive-image-preview')!.src).toBe(`data:image/png;base64,${b64(second)}`);
  });

  it.each([
    { button: 'Save', click: '#receive-save-btn', written: () => services.files.get('/tmp/picked.bin') },
    { button: 'Open', click: '#receive-open-btn', written: () => [...services.files.values()][0] },
  ])('a $button under way when another payload is shown writes all of the one it began on, whose bytes go after it', async ({ click, written }) => {
    await receive(await addTransfer(await addObject('file', 'a.bin', 'x/y', first)));
    const bytes = bytesShown();
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    bridge.handle('plugin:path|resolve_directory', () => held.then(() => DOWNLOADS));
    saveAnswer = () => '/tmp/picked.bin';
    $(click)!.click();
    await vi.waitFor(() => expect(bridge.callsOf('plugin:path|resolve_directory')).toHaveLength(1));
    await receive(await addTransfer({ kind: 'text', body: 'next' }));
    expect(bytes).toEqual(first);
    release();
    await vi.waitFor(() => expect(written()).toEqual(first));
    await vi.waitFor(() => expect(bytes.buffer.byteLength).toBe(0));
  });

  it('an Auto Download under way when another payload is shown saves all of the one it began on, whose bytes go after it', async () => {
    localStorage.setItem('zorvu-settings', JSON.stringify({ autoDownload: true, downloadPath: '/data' }));
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    bridge.handle('plugin:fs|exists', (args) => held.then(() => services.files.has(args.path as string)));
    await receive(await addTransfer(await addObject('file', 'a.bin', 'x/y', first)));
    const bytes = bytesShown();
    await receive(await addTransfer({ kind: 'text', body: 'next' }));
    expect(bytes).toEqual(first);
    release();
    await vi.waitFor(() => expect(services.files.get('/data/a.bin')).toEqual(first));
    await vi.waitFor(() => expect(bytes.buffer.byteLength).toBe(0));
  });

  it('go when the window closes, and those of a flow that ends while it is closed go when it ends', async () => {
    await receive(await addTransfer(await addObject('file', 'a.bin', 'x/y', first)));
    const shown = bytesShown();
    bridge.deliver('zorvu://close-requested', null, 'receive');
    await vi.waitFor(() => expect(shown.buffer.byteLength).toBe(0));

    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    const plaintext = await addObject('file', 'b.bin', 'x/y', Uint8Array.of(7, 8));
    const stored = services.objects.get(`transfers/${(plaintext as { objectPath: string }).objectPath}`)!;
    services.onObject = (request) => (request.method === 'GET' ? held.then(() => new Response(stored as BodyInit, { status: 200 })) : undefined);
    bridge.deliver('transfer-incoming', { transferId: await addTransfer(plaintext) }, 'receive');
    await vi.waitFor(() => expect(objectGets()).toHaveLength(1));
    bridge.deliver('zorvu://close-requested', null, 'receive');
    const emptied = bufferTransfer.emptied.length;
    release();
    await vi.waitFor(() => expect(bufferTransfer.emptied).toHaveLength(emptied + 1));
    expect(bufferTransfer.emptied.at(-1)!.byteLength).toBe(0);
    expect(win.uiPayload).toBeNull();
  });
});

describe('refusals', () => {
  const text: Plaintext = { kind: 'text', body: 'x' };

  it.each([
    ['no stored session', async () => { store.values.delete('desktop_session'); return addTransfer(text); }, 'Sign in to decrypt this transfer.'],
    ['no device row id', async () => { store.values.delete('desktop_device_row_id'); return addTransfer(text); }, 'This Mac is not registered as a device yet.'],
    ['no such row', async () => 'missing', 'Transfer not found.'],
    ['a row for another device', () => addTransfer(text, { receiver_device_id: 'd-other' }), 'This transfer was not sent to this device.'],
    ['a row for this device in other letter case', () => addTransfer(text, { receiver_device_id: 'D-ME' }), 'This transfer was not sent to this device.'],
    ['a row without content', () => addTransfer('', {}), 'Transfer has no content.'],
    ['an envelope that is not JSON', () => addTransfer('{oops', {}), 'transfer_payload_not_json'],
    ['an envelope of another version', () => addTransfer('{"v":2,"alg":"nacl-box","nonce":"","ciphertext":"","senderPublicKey":""}', {}), 'transfer_payload_unsupported_version'],
    ['an envelope whose nonce is not text', () => addTransfer(`{"v":1,"alg":"nacl-box","nonce":7,"ciphertext":"","senderPublicKey":"${b64(phone.publicKey)}"}`, {}), 'transfer_payload_invalid_envelope'],
    ['an envelope whose fields are not base64', () => addTransfer(`{"v":1,"alg":"nacl-box","nonce":"***","ciphertext":"","senderPublicKey":"${b64(phone.publicKey)}"}`, {}), 'invalid_base64'],
    ['an envelope with a short nonce', () => addTransfer(`{"v":1,"alg":"nacl-box","nonce":"AAAA","ciphertext":"${b64(new Uint8Array(32))}","senderPublicKey":"${b64(phone.publicKey)}"}`, {}), 'bad nonce size'],
    ['an envelope whose sender key is 31 bytes', () => addTransfer(`{"v":1,"alg":"nacl-box","nonce":"${b64(new Uint8Array(24))}","ciphertext":"","senderPublicKey":"${b64(new Uint8Array(31))}"}`, {}), 'invalid_transfer_public_key_length'],
    ['an envelope sealed for another device', async () => {
      const { sealTransferEnvelope } = await import('../../src/transfer/envelope');
      return addTransfer(sealTransferEnvelope(text, b64(nacl.box.keyPair().publicKey), phone.secretKey, phone.publicKey));
    }, 'transfer_decrypt_failed'],
    ['an envelope holding no JSON', () => addTransfer(boxedForMe(new TextEncoder().encode('{not json'))), 'transfer_plaintext_not_json'],
    ['an envelope holding a record of no known shape', () => addTransfer(boxedForMe(new TextEncoder().encode('{"kind":"voice","body":"x"}'))), 'transfer_plaintext_invalid_shape'],
    ['an envelope sealed with a key that is not the sending device\'s', () => addTransfer(text, {}, nacl.box.keyPair()), 'The sender of this transfer could not be verified.'],
    ['a sending device no longer listed', () => addTransfer(text, { sender_device_id: 'd-gone' }), 'The sender of this transfer could not be verified.'],
    ['a sending device without a public key', async () => { services.devices = [device('d-phone', 'Phone', null)]; return addTransfer(text); }, 'The sender of this transfer could not be verified.'],
    ['a backend user without an id', async () => { services.user = { aud: 'authenticated' }; return addTransfer(text); }, 'Could not resolve signed-in user for storage.'],
    ['a refused token', async () => { services.user = null; return addTransfer(text); }, 'invalid JWT'],
    ['a device list that cannot be fetched', async () => { services.devices = 'nope' as never; return addTransfer(text); }, 'invalid_devices_payload'],
  ])('%s', async (_name, arrange, message) => {
    const id = await arrange();
    await receive(id);
    expect(title()).toBe('Could not open');
    expect($('.receive-header-meta')!.textContent).toBe('Encrypted transfer');
    expect(errorText()).toBe(message);
    expect(win.uiPayload).toBeNull();
    expect(objectGets()).toEqual([]);
  });

  it.each([
    ['a bucket that is not accepted', { bucket: 'avatars' }, 'Unsupported storage bucket for this transfer.'],
    ['an object of another account', { objectPath: 'user-2/x.enc' }, 'Storage object is not in your account scope.'],
    ['an object path climbing out', { objectPath: 'user-1/../user-2/x.enc' }, 'Invalid storage object path.'],
    ['a file key that is not base64', { fileKeyB64: '***' }, 'invalid_base64'],
    ['a file nonce that is not base64', { fileNonceB64: '-_-_' }, 'invalid_base64'],
  ])('%s, before anything is downloaded', async (_name, change, message) => {
    await receive(await addTransfer({ ...(await addObject('file', 'a', 'x/y', Uint8Array.of(1))), ...change } as Plaintext));
    expect(errorText()).toBe(message);
    expect(objectGets()).toEqual([]);
  });

  it.each([
    ['key', { fileKeyB64: b64(new Uint8Array(31)) }, 'invalid_file_key_length'],
    ['nonce', { fileNonceB64: b64(new Uint8Array(25)) }, 'invalid_file_nonce_length'],
  ])('a file %s of the wrong length fails only after the download', async (_name, change, message) => {
    await receive(await addTransfer(await addObject('file', 'a', 'x/y', Uint8Array.of(1), change)));
    expect(errorText()).toBe(message);
    expect(objectGets()).toHaveLength(1);
  });

  it('an object that is gone fails with the store\'s error body as it came, or altered with file_decrypt_failed', async () => {
    const gone = await addObject('file', 'a', 'x/y', Uint8Array.of(1));
    services.objects.clear();
    await receive(await addTransfer(gone));
    expect(errorText()).toBe('<Error><Code>NoSuchKey</Code></Error>');

    const altered = await addObject('image', 'b.png', 'image/png', Uint8Array.of(1, 2, 3));
    const key = `transfers/${(altered as { objectPath: string }).objectPath}`;
    services.objects.get(key)![0] ^= 1;
    await receive(await addTransfer(altered));
    expect(errorText()).toBe('file_decrypt_failed');
  });

  const accessDenied = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>\n';
  it.each([
    ['an XML error document', 403, accessDenied, accessDenied],
    ['a blank body', 403, ' \n', 'Storage download failed (HTTP 403).'],
  ])('a download refused with %s shows the store\'s body or the download text', async (_name, status, body, message) => {
    const object = await addObject('image', 'p.png', 'image/png', Uint8Array.of(1));
    services.onObject = () => new Response(body, { status });
    await receive(await addTransfer(object));
    expect(errorText()).toBe(message);
  });

  it('a failure keeps the payload shown before for the buttons', async () => {
    await receive(await addTransfer({ kind: 'text', body: 'first' }));
    const shown = win.uiPayload;
    await receive('missing');
    expect(errorText()).toBe('Transfer not found.');
    expect(win.uiPayload).toBe(shown);
  });

  it('the sender name falls back to "Sender device"', async () => {
    services.tables.devices = [{ id: 'd-phone', name: '' }];
    await receive(await addTransfer({ kind: 'text', body: 'x' }));
    expect(title()).toBe('From Sender device');
    services.onBackend = (r) => (r.url.pathname === '/rest/v1/devices' ? json({ message: 'permission denied' }, 403) : undefined);
    await receive(await addTransfer({ kind: 'text', body: 'y' }));
    expect(title()).toBe('From Sender device');
  });

  it('escapes the sender name and the error message', async () => {
    services.tables.devices = [{ id: 'd-phone', name: '<img src=x>' }];
    await receive(await addTransfer({ kind: 'text', body: 'x' }));
    expect(title()).toBe('From <img src=x>');
    services.onBackend = (r) => (r.url.pathname === '/rest/v1/transfers' ? json({ message: '<b>bold</b>' }, 400) : undefined);
    await receive(await addTransfer({ kind: 'text', body: 'x' }));
    expect(errorText()).toBe('<b>bold</b>');
    expect(app().querySelector('img, b')).toBeNull();
  });
});

// The inbox of the popover hands the next transfer it caught up over once
// the flow before has ended, and offers again at its next catch-up one whose
// flow failed for a reason that passes by itself, before the content was read.
describe('the end of each flow, told to the popover', () => {
  const text: Plaintext = { kind: 'text', body: 'x' };
  const noAnswer = () => {
    throw new TypeError('Load failed');
  };
  const ends = () => bridge.callsOf('plugin:event|emit_to').filter((c) => c.event === 'zorvu-transfer-flow-ended');

  it.each([
    { failure: 'none: the text is shown', arrange: () => addTransfer(text), retry: false },
    { failure: 'none: the file is shown', arrange: async () => addTransfer(await addObject('file', 'a.bin', 'x/y', Uint8Array.of(1, 2))), retry: false },
    { failure: 'the row read answered 500', arrange: async () => {
      services.onBackend = (r) => (r.url.pathname === '/rest/v1/transfers' ? json({ message: 'upstream unavailable' }, 500) : undefined);
      return addTransfer(text);
    }, retry: true },
    { failure: 'the row read answered 503 (the client library asks three times more)', arrange: async () => {
      const busy = () => new Response(JSON.stringify({ message: 'schema cache loading' }), { status: 503, headers: { 'Retry-After': '0', 'Content-Type': 'application/json' } });
      services.onBackend = (r) => (r.url.pathname === '/rest/v1/transfers' ? busy() : undefined);
      return addTransfer(text);
    }, retry: true },
    { failure: 'the row read refused (401)', arrange: async () => {
      services.onBackend = (r) => (r.url.pathname === '/rest/v1/transfers' ? json({ code: 'PGRST301', message: 'JWT invalid' }, 401) : undefined);
      return addTransfer(text);
    }, retry: false },
    { failure: 'the device list (the sender check) without an answer', arrange: async () => {
      services.onWeb = (r) => (r.url.pathname === '/api/devices' ? noAnswer() : undefined);
      return addTransfer(text);
    }, retry: true },
    { failure: 'the device list (the sender check) answered 502', arrange: async () => {
      services.onWeb = (r) => (r.url.pathname === '/api/devices' ? json({ error: 'bad_gateway' }, 502) : undefined);
      return addTransfer(text);
    }, retry: true },
    { failure: 'the object store without an answer', arrange: async () => {
      services.onObject = noAnswer;
      return addTransfer(await addObject('file', 'a.bin', 'x/y', Uint8Array.of(1)));
    }, retry: true },
    { failure: 'the object store answering 503', arrange: async () => {
      vi.spyOn(Math, 'random').mockReturnValue(0);
      services.onObject = () => new Response('<Error><Code>ServiceUnavailable</Code></Error>', { status: 503 });
      return addTransfer(await addObject('file', 'a.bin', 'x/y', Uint8Array.of(1)));
    }, retry: true },
    { failure: 'no credentials file', arrange: async () => {
      installObjectStoreSettings(bridge, { credentials: () => { throw 'failed to open bucket-credentials.env: No such file or directory'; } });
      return addTransfer(await addObject('file', 'a.bin', 'x/y', Uint8Array.of(1)));
    }, retry: true },
    { failure: 'no object store endpoint', arrange: async () => {
      installObjectStoreSettings(bridge, { endpoint: '' });
      return addTransfer(await addObject('image', 'a.png', 'image/png', Uint8Array.of(1)));
    }, retry: true },
    { failure: 'no such row', arrange: async () => 'missing', retry: false },
    { failure: 'a row for another device', arrange: () => addTransfer(text, { receiver_device_id: 'd-other' }), retry: false },
    { failure: 'an envelope sealed for another device', arrange: async () => {
      const { sealTransferEnvelope } = await import('../../src/transfer/envelope');
      return addTransfer(sealTransferEnvelope(text, b64(nacl.box.keyPair().publicKey), phone.secretKey, phone.publicKey));
    }, retry: false },
    { failure: 'a sender that cannot be verified', arrange: () => addTransfer(text, {}, nacl.box.keyPair()), retry: false },
    { failure: 'an object no longer on the server', arrange: async () => {
      const gone = await addObject('file', 'a.bin', 'x/y', Uint8Array.of(1));
      services.objects.clear();
      return addTransfer(gone);
    }, retry: false },
    { failure: 'an object that does not decrypt', arrange: async () => {
      const altered = await addObject('file', 'a.bin', 'x/y', Uint8Array.of(1, 2, 3));
      services.objects.get(`transfers/${(altered as { objectPath: string }).objectPath}`)![0] ^= 1;
      return addTransfer(altered);
    }, retry: false },
    { failure: 'no stored session', arrange: async () => {
      store.values.delete('desktop_session');
      return addTransfer(text);
    }, retry: false },
  ])('failure $failure: the popover hears the end, retry $retry', async ({ arrange, retry }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const id = await arrange();
    await receive(id);
    await vi.waitFor(() => expect(ends()).toHaveLength(1));
    expect(ends()).toEqual([{ target: 'main', event: 'zorvu-transfer-flow-ended', payload: { transferId: id, retry } }]);
  });

  it('a flow whose window was closed meanwhile ends too, and one of two at once ends with its own id', async () => {
    const first = await addTransfer({ kind: 'text', body: 'a' });
    const second = await addTransfer({ kind: 'text', body: 'b' });
    bridge.deliver('transfer-incoming', { transferId: first }, 'receive');
    bridge.deliver('transfer-incoming', { transferId: second }, 'receive');
    bridge.deliver('zorvu://close-requested', null, 'receive');
    await vi.waitFor(() => expect(ends()).toHaveLength(2));
    expect(new Set(ends().map((c) => JSON.stringify(c.payload)))).toEqual(
      new Set([JSON.stringify({ transferId: first, retry: false }), JSON.stringify({ transferId: second, retry: false })]),
    );
  });
});

describe('timing and toasts', () => {
  it('keeps "Decrypting…" up for 1,200 ms on success and shows an error at once', async () => {
    vi.restoreAllMocks();
    const id = await addTransfer({ kind: 'text', body: 'x' });
    const started = Date.now();
    bridge.deliver('transfer-incoming', { transferId: id }, 'receive');
    await vi.waitFor(() => expect(services.fetch.to('GET /rest/v1/devices')).toHaveLength(1));
    expect($('.receive-decrypting')).not.toBeNull();
    await vi.waitFor(() => expect($('.receive-decrypting')).toBeNull(), { timeout: 3_000 });
    expect(Date.now() - started).toBeGreaterThanOrEqual(1_190);

    store.values.delete('desktop_session');
    const failing = Date.now();
    bridge.deliver('transfer-incoming', { transferId: id }, 'receive');
    await vi.waitFor(() => expect(errorText()).toBe('Sign in to decrypt this transfer.'));
    expect(Date.now() - failing).toBeLessThan(1_000);
  });

  it('toasts are plain text, stand together, and go after 2 s', () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    win.showToast('<b>one</b>');
    vi.advanceTimersByTime(1_000);
    win.showToast('two');
    expect(toasts()).toEqual(['<b>one</b>', 'two']);
    expect(document.querySelector('.receive-toast b')).toBeNull();
    vi.advanceTimersByTime(1_000);
    expect(toasts()).toEqual(['two']);
    vi.advanceTimersByTime(1_000);
    expect(toasts()).toEqual([]);
  });
});
