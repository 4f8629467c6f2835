// The send window in happy-dom with a fake bridge and a fake web service
// and object store: its views and texts, the target list and selection, the
// limits, paste and the pickers, the presence tick, and the send from the
// Send button to the records and the "Sent" notification.

import nacl from 'tweetnacl';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../fake-bridge';
import { deferred, FakeStoreFile, storedSession } from '../session/fixtures';
import {
  device,
  FakeServices,
  installObjectStoreSettings,
  installServiceSettings,
  installWorker,
  json,
  useStandardHeaders,
  WEB_ORIGIN,
} from './fixtures';

type SendModule = typeof import('../../src/windows/send-window');
type SendWindow = InstanceType<SendModule['SendWindow']>;
let mod: SendModule;
let bridge: FakeBridge;
let store: FakeStoreFile;
let services: FakeServices;
let win: SendWindow;
let dialogs: string[];
let clipboard: () => string;
let picked: unknown;
/** Sizes the fs plug-in's stat gives for files the tests do not hold in memory. */
let sizes: Map<string, number>;

const receiver = nacl.box.keyPair();
const keyOf = (pair: nacl.BoxKeyPair) => btoa(String.fromCharCode(...pair.publicKey));

const DEVICES = [
  device('d-me', 'This PC', keyOf(nacl.box.keyPair())),
  device('d-phone', 'Phone', keyOf(receiver), { type: 'mobile' }),
  device('d-laptop', 'laptop', keyOf(nacl.box.keyPair())),
  device('d-old', 'Old Tablet', null, { is_active: false }),
  device('d-web', 'Browser', 'zorvu-desktop:legacy', { type: 'web' }),
];

const app = () => document.getElementById('app')!;
const $ = <T extends HTMLElement = HTMLElement>(selector: string) => app().querySelector<T>(selector);
const chipNames = () => [...app().querySelectorAll('.send-device-chip')].map((c) => c.textContent!.trim());
const sendButton = () => $<HTMLButtonElement>('#send-submit-btn')!;

interface Setup {
  session?: boolean;
  rowId?: string | null;
  devices?: unknown[];
}

async function openWindow({ session = true, rowId = 'd-me', devices = DEVICES }: Setup = {}): Promise<void> {
  vi.resetModules();
  document.body.innerHTML = '<div id="app"></div>';
  bridge = installFakeBridge('send');
  store = new FakeStoreFile({
    ...(session ? { desktop_session: storedSession(3600) } : {}),
    ...(rowId ? { desktop_device_row_id: rowId } : {}),
  });
  store.install(bridge);
  dialogs = [];
  clipboard = () => '';
  picked = null;
  sizes = new Map();
  bridge
    .handle('plugin:window|hide', () => null)
    .handle('show_notification', () => null)
    .handle('plugin:dialog|message', (args) => {
      dialogs.push(args.message as string);
      return null;
    })
    .handle('read_clipboard', () => clipboard())
    .handle('plugin:dialog|open', () => picked)
    .handle('plugin:fs|stat', (args) => {
      const path = args.path as string;
      const size = sizes.get(path) ?? services.files.get(path)?.length;
      if (size === undefined) throw `failed to stat ${path}: No such file or directory`;
      return { isFile: true, isDirectory: false, isSymlink: false, size, mtime: 0, atime: 0, birthtime: null, readonly: false, mode: 0o644 };
    });
  installServiceSettings();
  installObjectStoreSettings(bridge);
  useStandardHeaders();
  services = new FakeServices().install();
  services.devices = devices;
  mod = await import('../../src/windows/send-window');
  win = new mod.SendWindow();
  await win.mount(app());
}

beforeEach(() => openWindow());

afterEach(() => {
  win?.stopPresenceUiTick();
});

function type(selector: string, value: string): void {
  const field = $<HTMLInputElement | HTMLTextAreaElement>(selector)!;
  field.value = value;
  field.dispatchEvent(new Event('input'));
}

const click = (selector: string) => $(selector)!.click();

/** The popover's pulse map, as it forwards it to this window. */
const forwardPresence = (pulses: Record<string, number>) => bridge.deliver('zorvu-presence', { pulses }, 'send');
const deviceLoads = () => services.fetch.to('GET /api/devices').length;

describe('devices and selection', () => {
  it('offers the active devices but this one, sorted by name, all selected, online as the popover forwards it', () => {
    expect(chipNames()).toEqual(['Browser', 'laptop', 'Phone']);
    expect([...app().querySelectorAll('.send-device-chip-selected')]).toHaveLength(3);
    expect(app().querySelectorAll('.send-device-check')).toHaveLength(3);
    expect($('.send-device-count')!.textContent).toBe('0 devices online');
    expect(app().querySelectorAll('.send-device-chip-name-offline')).toHaveLength(3);
    expect($('.send-banner-error')).toBeNull();
    // The popover forwards its map once asked, and the window listens before it asks.
    const step = (match: (c: { cmd: string; args: Record<string, unknown> }) => boolean) => bridge.calls.findIndex(match);
    const listens = step((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'zorvu-presence');
    const asks = step((c) => c.cmd === 'plugin:event|emit_to' && c.args.event === 'zorvu-presence-wanted' && c.args.target === 'main');
    expect(listens).toBeGreaterThanOrEqual(0);
    expect(asks).toBeGreaterThan(listens);

    // The popover's map: the phone beat a moment ago, the laptop 5 s ago, this desktop just now.
    const now = Date.now();
    forwardPresence({ 'd-phone': now - 1_000, 'd-laptop': now - 5_000, 'd-me': now });
    expect($('.send-device-count')!.textContent).toBe('1 device online');
    expect($('[data-device-id="d-phone"] .send-device-chip-name')!.className).toBe('send-device-chip-name send-device-chip-name-selected');
    expect([...app().querySelectorAll('.send-device-chip-name-offline')].map((n) => n.textContent)).toEqual(['Browser', 'laptop']);
    forwardPresence({ 'd-phone': now, ' D-WEB ': now });
    expect($('.send-device-count')!.textContent).toBe('2 devices online');
    // Offline targets stay selected, and a send to them is not held back.
    expect(app().querySelectorAll('.send-device-chip-selected')).toHaveLength(3);
    type('#send-text-input', 'hi');
    expect(sendButton().disabled).toBe(false);
  });

  it.each([
    ['no payload', null, '1 device online'],
    ['no map', {}, '1 device online'],
    ['a list', { pulses: [Date.now()] }, '1 device online'],
    ['a time that is no number', { pulses: { 'd-phone': new Date().toISOString() } }, '0 devices online'],
  ])('a forwarded presence with %s is ignored, or its entry left out', (_name, payload, count) => {
    forwardPresence({ 'd-phone': Date.now() });
    bridge.deliver('zorvu-presence', payload, 'send');
    expect($('.send-device-count')!.textContent).toBe(count);
  });

  it('shows the device type icons, the monitor for an unknown type', async () => {
    await openWindow({ devices: [device('a', 'A', null, { type: 'watch' }), device('b', 'B', null, { type: 'mobile' }), device('c', 'C', null)] });
    const icons = [...app().querySelectorAll('.send-device-chip-icon svg')].map((s) => s.innerHTML);
    expect(icons[0]).toBe(icons[2]);
    expect(icons[1]).toContain('<rect x="6" y="2"');
  });

  it('without a stored row id offers this desktop too', async () => {
    await openWindow({ rowId: null });
    expect(chipNames()).toEqual(['Browser', 'laptop', 'Phone', 'This PC']);
  });

  it('a chip click toggles its device; deselecting all disables Send', () => {
    type('#send-text-input', 'hello');
    expect(sendButton().disabled).toBe(false);
    for (const id of ['d-laptop', 'd-phone', 'd-web']) $(`[data-device-id="${id}"]`)!.click();
    expect(app().querySelectorAll('.send-device-chip-selected')).toHaveLength(0);
    expect(sendButton().disabled).toBe(true);
    expect(sendButton().classList.contains('send-send-btn-disabled')).toBe(true);
    $('[data-device-id="d-phone"]')!.click();
    expect(sendButton().disabled).toBe(false);
  });

  it('without a session: the banner, no devices, no count line, Send disabled, no tick, no request', async () => {
    await openWindow({ session: false });
    expect($('.send-banner-error')!.textContent).toBe('Sign in from the menu bar to send.');
    expect($('.send-device-list')!.textContent).toBe('No other devices available');
    expect($('.send-device-count')).toBeNull();
    expect(sendButton().disabled).toBe(true);
    expect(win.presenceUiTickId).toBeNull();
    expect(services.fetch.requests).toEqual([]);
  });

  it('a failed device load shows the dialog and no devices, and keeps the session', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const answer = deferred<Response>();
    const original = globalThis.fetch;
    vi.stubGlobal('fetch', (input: RequestInfo, init?: RequestInit) =>
      String(input).endsWith('/api/devices') ? answer.promise : original(input, init),
    );
    const refresh = win.refreshAll();
    await settle();
    expect($('.send-device-list')!.textContent).toBe('Loading devices…');
    answer.resolve(json({ error: 'devices_unavailable' }, 503));
    await refresh;
    expect(dialogs).toEqual(['Could not load devices: devices_unavailable']);
    expect($('.send-device-list')!.textContent).toBe('No other devices available');
    expect(store.values.has('desktop_session')).toBe(true);
  });

  it('escapes device names and ids', async () => {
    await openWindow({ devices: [device('x"><b>id', '<img src=x onerror=alert(1)>&', null)] });
    expect($('.send-device-chip-name')!.textContent).toBe('<img src=x onerror=alert(1)>&');
    expect(app().querySelector('img, b')).toBeNull();
    expect($('.send-device-chip')!.getAttribute('data-device-id')).toBe('x"><b>id');
  });
});

describe('send-open', () => {
  it('shows the kind asked for, keeps the other kinds content, and selects every target again', async () => {
    type('#send-text-input', 'kept text');
    $('[data-device-id="d-phone"]')!.click();
    const loads = deviceLoads();
    bridge.deliver('send-open', { contentType: 'image' }, 'send');
    await vi.waitFor(() => expect(deviceLoads()).toBe(loads + 1));
    await settle();
    expect($('.send-type-tab-active')!.getAttribute('data-send-type')).toBe('image');
    expect($('.send-type-tab-active')!.classList.contains('send-type-tab-bg-image')).toBe(true);
    expect($('#send-upload-image .send-upload-title')!.textContent).toBe('Select Image');
    expect(app().querySelectorAll('.send-device-chip-selected')).toHaveLength(3);
    click('[data-send-type="text"]');
    expect($<HTMLTextAreaElement>('#send-text-input')!.value).toBe('kept text');
  });

  it.each([[{ contentType: 'link' }], [{}], [null], ['text']])('%j changes and reloads nothing', async (payload) => {
    click('[data-send-type="file"]');
    const loads = deviceLoads();
    bridge.deliver('send-open', payload, 'send');
    await settle();
    await settle();
    expect(deviceLoads()).toBe(loads);
    expect($('.send-type-tab-active')!.getAttribute('data-send-type')).toBe('file');
  });

  it('the kind already shown still reloads', async () => {
    const loads = deviceLoads();
    bridge.deliver('send-open', { contentType: 'text' }, 'send');
    await vi.waitFor(() => expect(deviceLoads()).toBe(loads + 1));
  });
});

describe('text and URL', () => {
  it('typing updates only the counter and the Send button, never the markup', () => {
    const root = $('.send-root');
    type('#send-text-input', 'a'.repeat(1234));
    expect($('.send-root')).toBe(root);
    expect($('#send-char-count')!.textContent).toBe('1,234 / 10,000');
    expect($('#send-char-count')!.classList.contains('send-char-count-at-limit')).toBe(false);
    type('#send-text-input', 'b'.repeat(10_005));
    expect(win.textContent).toHaveLength(10_000);
    expect($('#send-char-count')!.textContent).toBe('10,000 / 10,000');
    expect($('#send-char-count')!.classList.contains('send-char-count-at-limit')).toBe(true);
    expect($('#send-text-input')!.getAttribute('maxlength')).toBe('10000');
    type('#send-text-input', ' \t\n ');
    expect(sendButton().disabled).toBe(true);
  });

  it('holds text with markup as text', () => {
    type('#send-text-input', '</textarea><b>x</b>');
    click('[data-send-type="url"]');
    click('[data-send-type="text"]');
    expect($<HTMLTextAreaElement>('#send-text-input')!.value).toBe('</textarea><b>x</b>');
    expect(app().querySelector('b')).toBeNull();
  });

  it.each([
    ['example.org', false],
    ['  ', false],
    ['mailto:ada@example.org', true],
    [' https://example.org/a?b=<c> ', true],
  ])('the URL %j is valid: %s', (url, valid) => {
    click('[data-send-type="url"]');
    type('#send-url-input', url);
    expect(sendButton().disabled).toBe(!valid);
    win.render();
    expect($('.send-url-preview') !== null).toBe(valid);
    if (valid) expect($('.send-url-preview-text')!.textContent).toBe(url.trim());
    // A URL field's value never has white space around it.
    expect(win.urlContent).toBe(url.trim());
  });

  it('clear buttons empty their field', () => {
    type('#send-text-input', 'x');
    click('#send-clear-text');
    expect(win.textContent).toBe('');
    click('[data-send-type="url"]');
    type('#send-url-input', 'https://a.example');
    win.render();
    click('#send-url-preview-clear');
    expect(win.urlContent).toBe('');
  });
});

describe('paste', () => {
  it('adds to the text, cut at 10,000 code units', async () => {
    type('#send-text-input', 'x'.repeat(9_990));
    clipboard = () => '0123456789abcdefghij';
    await win.pasteFromClipboard('text');
    expect(win.textContent).toBe('x'.repeat(9_990) + '0123456789');
  });

  it('in the URL view, a URL replaces the field and other text goes to the Text view, trimmed', async () => {
    click('[data-send-type="url"]');
    clipboard = () => ' https://example.org/x \n';
    await win.pasteFromClipboard('url');
    expect(win.urlContent).toBe('https://example.org/x');
    win.textContent = 'former';
    clipboard = () => '  two words  ';
    await win.pasteFromClipboard('url');
    expect(win.contentType).toBe('text');
    expect(win.urlContent).toBe('');
    expect($<HTMLTextAreaElement>('#send-text-input')!.value).toBe('two words');
  });

  it('white space changes nothing; an empty clipboard does not even render', async () => {
    click('[data-send-type="url"]');
    type('#send-url-input', 'https://kept.example');
    clipboard = () => ' \n ';
    await win.pasteFromClipboard('url');
    expect(win.urlContent).toBe('https://kept.example');
    const root = $('.send-root');
    clipboard = () => '';
    await win.pasteFromClipboard('url');
    expect($('.send-root')).toBe(root);
  });

  it('a clipboard without text shows the command failure and pastes nothing', async () => {
    clipboard = () => {
      throw 'The clipboard contents were not available in the requested format or the clipboard is empty.';
    };
    click('#send-paste-text');
    await vi.waitFor(() => expect(dialogs).toEqual(['The clipboard contents were not available in the requested format or the clipboard is empty.']));
    expect(win.textContent).toBe('');
    expect(bridge.callsOf('read_clipboard')).toEqual([{}]);
    expect(bridge.callsOf('plugin:dialog|message')[0]).toMatchObject({ title: 'Zorvu', kind: 'error' });
  });
});

describe('pickers', () => {
  const png = Uint8Array.of(0x89, 0x50, 0x4e, 0x47);

  it('an image: one filter, the first path of a list, its name, size and preview', async () => {
    services.files.set('/home/u/Pictures/cat.PNG', png);
    picked = ['/home/u/Pictures/cat.PNG', '/other.png'];
    click('[data-send-type="image"]');
    await win.pickImage();
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([
      { options: { multiple: false, filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'bmp'] }] } },
    ]);
    expect($('.send-preview-name')!.textContent).toBe('cat.PNG');
    expect($('.send-preview-size')!.textContent).toBe('4 B');
    expect($<HTMLImageElement>('.send-image-preview-img')!.src).toBe('data:image/png;base64,iVBORw==');
    click('#send-remove-image');
    expect($('#send-upload-image')).not.toBeNull();
  });

  it('a BMP image previews as an octet stream', async () => {
    services.files.set('C:\\Pics\\a.bmp', png);
    picked = 'C:\\Pics\\a.bmp';
    await win.pickImage();
    expect(win.imageName).toBe('a.bmp');
    expect(win.imageDataUrl).toBe('data:application/octet-stream;base64,iVBORw==');
  });

  it('a file of exactly 50 MB is taken; one byte more is refused and the file held before stays', async () => {
    services.files.set('/f/small.txt', Uint8Array.of(1));
    services.files.set('/f/limit.bin', new Uint8Array(50 * 1024 * 1024));
    services.files.set('/f/over.bin', new Uint8Array(50 * 1024 * 1024 + 1));
    click('[data-send-type="file"]');
    picked = '/f/limit.bin';
    await win.pickFile();
    expect($('.send-file-card-meta')!.textContent).toBe('50.0 MB');
    picked = '/f/over.bin';
    await win.pickFile();
    expect(dialogs).toEqual(['File is too large (max 50 MB).']);
    expect(win.fileName).toBe('limit.bin');
    expect(bridge.callsOf('plugin:dialog|open').at(-1)).toEqual({ options: { multiple: false } });
  }, 30_000);

  it('an empty file is held, shows 0 B, and Send stays disabled; a cancelled pick changes nothing', async () => {
    services.files.set('/f/empty', new Uint8Array(0));
    click('[data-send-type="file"]');
    picked = '/f/empty';
    await win.pickFile();
    expect($('.send-file-card-name')!.textContent).toBe('empty');
    expect($('.send-file-card-meta')!.textContent).toBe('0 B');
    expect(sendButton().disabled).toBe(true);
    picked = null;
    await win.pickFile();
    expect(win.fileName).toBe('empty');
    expect(dialogs).toEqual([]);
  });

  it.each([
    ['a file over 50 MB', 60 * 1024 * 1024],
    ['a file over the plug-in\'s 1 GiB', 2 ** 30 + 1],
    ['a file of 100 GiB', 100 * 2 ** 30],
  ])('%s is refused by its size before it is read, and the file held before stays', async (_name, size) => {
    services.files.set('/f/small.txt', Uint8Array.of(1));
    picked = '/f/small.txt';
    await win.pickFile();
    sizes.set('/f/huge.iso', size);
    picked = '/f/huge.iso';
    await win.pickFile();
    expect(dialogs).toEqual(['File is too large (max 50 MB).']);
    expect(services.fetch.requests.filter((r) => r.url.pathname.endsWith('read_file')).map((r) => r.url.searchParams.get('args'))).toEqual([
      JSON.stringify({ path: '/f/small.txt' }),
    ]);
    expect(win.fileName).toBe('small.txt');
  });

  it.each([
    ['the size', '/missing.png', 'failed to stat /missing.png: No such file or directory'],
    ['the read', '/gone.png', 'failed to open file at path: /gone.png'],
  ])('a failure to learn %s shows its text', async (_name, path, text) => {
    sizes.set('/gone.png', 10);
    picked = path;
    await win.pickImage();
    expect(dialogs).toEqual([text]);
    expect(win.imageBytes).toBeNull();
  });
});

describe('presence tick', () => {
  it('runs while a session is loaded, redraws only the online display, and stops at a refresh without a session', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    win.syncPresenceUiTick();
    expect(win.presenceUiTickId).not.toBeNull();
    type('#send-text-input', 'editing');
    const field = $<HTMLTextAreaElement>('#send-text-input')!;
    field.focus();
    field.setSelectionRange(2, 4);
    const root = $('.send-root');

    // A pulse of the phone as the popover saw it, forwarded; the tick takes it off once 5 s old.
    const now = Date.now();
    vi.spyOn(Date, 'now').mockReturnValue(now);
    forwardPresence({ 'd-phone': now - 3_500 });
    vi.advanceTimersByTime(1_000);
    expect($('.send-device-count')!.textContent).toBe('1 device online');
    expect($('[data-device-id="d-phone"] .send-device-chip-name')!.className).toBe('send-device-chip-name send-device-chip-name-selected');
    expect($('.send-root')).toBe(root);
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([2, 4]);

    $('[data-device-id="d-phone"]')!.click();
    expect($('[data-device-id="d-phone"] .send-device-chip-name')!.className).toBe('send-device-chip-name');

    vi.mocked(Date.now).mockReturnValue(now + 1_500);
    vi.advanceTimersByTime(1_000);
    expect($('.send-device-count')!.textContent).toBe('0 devices online');
    expect($('[data-device-id="d-phone"] .send-device-chip-name')!.className).toBe('send-device-chip-name send-device-chip-name-offline');

    store.values.delete('desktop_session');
    await win.refreshAll();
    expect(win.presenceUiTickId).toBeNull();
  });
});

describe('sending', () => {
  it('sends the text to every selected target, then shows "Sent" and hides, keeping the content', async () => {
    type('#send-text-input', '  hello there  ');
    $('[data-device-id="d-web"]')!.click();
    click('#send-submit-btn');
    await vi.waitFor(() => expect(bridge.callsOf('plugin:window|hide')).toEqual([{ label: 'send' }]));
    expect(services.posted.map((b) => b.receiver_device_id)).toEqual(['d-laptop', 'd-phone']);
    expect(services.posted[0]).toMatchObject({ sender_device_id: 'd-me', transfer_type: 'text', file_size: 11 });
    const phone = services.posted[1];
    const opened = (await import('../../src/transfer/envelope')).openTransferEnvelope(phone.encrypted_payload as string, receiver.secretKey);
    expect(opened.plaintext).toEqual({ kind: 'text', body: 'hello there' });
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Zorvu', body: 'Sent' }]);
    expect(dialogs).toEqual([]);
    expect(win.textContent).toBe('  hello there  ');
    expect(sendButton().textContent).toBe('Send');
    // The key pair was made on first use and stored.
    expect(typeof store.saved.desktop_transfer_nacl_secret_b64).toBe('string');
  });

  it('shows "Sending…" until the send ends; a second press meanwhile does nothing', async () => {
    type('#send-text-input', 'once');
    $('[data-device-id="d-web"]')!.click();
    const answer = deferred<void>();
    services.onPost = () => answer.promise.then(() => json({}, 201));
    click('#send-submit-btn');
    click('#send-submit-btn');
    await vi.waitFor(() => expect(services.posted).toHaveLength(1));
    expect(sendButton().textContent).toBe('Sending…');
    expect(sendButton().disabled).toBe(true);
    void win.handleSend();
    answer.resolve();
    await vi.waitFor(() => expect(sendButton().textContent).toBe('Send'));
    await vi.waitFor(() => expect(services.posted).toHaveLength(2));
    await settle();
    // One send: one batch, one record per target.
    expect(services.posted).toHaveLength(2);
    expect(new Set(services.posted.map((b) => b.send_batch_id)).size).toBe(1);
    expect(dialogs).toEqual([]);
  });

  it('a failed send lists the lines in one dialog and keeps the window open', async () => {
    type('#send-text-input', 'x');
    services.onPost = (body) => (body.receiver_device_id === 'd-phone' ? json({ error: 'invalid_receiver_device' }, 403) : json({}, 201));
    click('#send-submit-btn');
    await vi.waitFor(() => expect(dialogs).toHaveLength(1));
    expect(dialogs[0]).toBe(
      'Browser: ask them to update the app and sign in once so they can receive encrypted transfers.\nPhone: invalid_receiver_device',
    );
    expect(bridge.callsOf('plugin:window|hide')).toEqual([]);
    expect(bridge.callsOf('show_notification')).toEqual([]);
    await vi.waitFor(() => expect(sendButton().textContent).toBe('Send'));
  });

  it('a file is uploaded once and posted per target', async () => {
    services.files.set('/docs/Report.pdf', Uint8Array.from({ length: 100 }, (_, i) => i));
    click('[data-send-type="file"]');
    picked = '/docs/Report.pdf';
    await win.pickFile();
    $('[data-device-id="d-web"]')!.click();
    click('#send-submit-btn');
    await vi.waitFor(() => expect(bridge.callsOf('show_notification')).toHaveLength(1));
    expect(services.objectRequests()).toHaveLength(1);
    expect(services.posted.map((b) => [b.receiver_device_id, b.file_name, b.file_size])).toEqual([
      ['d-laptop', 'Report.pdf', 116],
      ['d-phone', 'Report.pdf', 116],
    ]);
  });

  it('a picked file waits laid out for its send while the window is open: a close lets it go, the next opening lays it out again, Send seals it at once', async () => {
    const worker = installWorker();
    const ops = () => worker.posted.map((p) => p.op);
    services.files.set('/docs/Report.pdf', Uint8Array.from({ length: 100 }, (_, i) => i));
    click('[data-send-type="file"]');
    picked = '/docs/Report.pdf';
    await win.pickFile();
    await vi.waitFor(() => expect(ops()).toEqual(['alloc']));

    bridge.deliver('zorvu://close-requested', null, 'send');
    await vi.waitFor(() => expect(worker.terminated()).toBe(1));
    bridge.deliver('send-open', { contentType: 'file' }, 'send');
    await vi.waitFor(() => expect(ops()).toEqual(['alloc', 'alloc']));
    await vi.waitFor(() => expect(sendButton().disabled).toBe(false));
    $('[data-device-id="d-web"]')!.click();

    click('#send-submit-btn');
    await vi.waitFor(() => expect([dialogs, bridge.callsOf('show_notification').length]).toEqual([[], 1]));
    expect(ops()).toEqual(['alloc', 'alloc', 'seal']);
    expect(services.objectRequests()).toHaveLength(1);
    expect(services.posted.map((b) => b.file_size)).toEqual([116, 116]);
  });

  it.each([
    ['no session', (w: SendWindow) => (w.session = null), 'Sign in to send.'],
    ['no device row id', (w: SendWindow) => (w.myDeviceRowId = null), 'This Mac is not registered as a device yet. Sign out and sign in once to register.'],
  ])('%s: the guard dialog, and no sending state', async (_name, change, text) => {
    type('#send-text-input', 'x');
    change(win);
    const renders = vi.spyOn(win, 'render');
    await win.handleSend();
    expect(dialogs).toEqual([text]);
    expect(renders).not.toHaveBeenCalled();
    expect(services.posted).toEqual([]);
  });

  it('a missing web service origin is shown; nothing is sent', async () => {
    type('#send-text-input', 'x');
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', '');
    await win.handleSend();
    expect(dialogs).toEqual(['VITE_ZORVU_WEB_ORIGIN is not set']);
    expect(services.posted).toEqual([]);
  });

  it('a key pair that cannot be loaded ends the send without a dialog', async () => {
    type('#send-text-input', 'x');
    store.failures.get = 'store unreadable';
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await win.handleSend();
    expect(dialogs).toEqual([]);
    expect(sendButton().textContent).toBe('Send');
    expect(services.posted).toEqual([]);
  });

  it('the notification failing is shown as the error, and the window stays', async () => {
    type('#send-text-input', 'x');
    $('[data-device-id="d-web"]')!.click();
    bridge.handle('show_notification', () => {
      throw 'notifications are off';
    });
    await win.handleSend();
    expect(dialogs).toEqual(['notifications are off']);
    expect(bridge.callsOf('plugin:window|hide')).toEqual([]);
    expect(services.fetch.requests.filter((r) => r.url.origin === WEB_ORIGIN && r.method === 'POST')).toHaveLength(2);
  });
});
