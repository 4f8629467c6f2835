// The QR pairing window with a fake web service (fetch), fake realtime
// channels, the fake bridge and fake timers: its views, the placeholder
// grid, the QR box, the status line, both outcomes and the refresh.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOSE_AFTER_PAIRED_MS, QRPairingWindow } from '../../src/windows/qr-pairing-window';
import { installFakeBridge, type FakeBridge } from '../fake-bridge';
import { authSessionBody, deferred, FakeStoreFile, installFakeFetch, json, storedSession, USER, type Route } from '../session/fixtures';
import { fakeRealtime } from './fake-realtime';

vi.mock('@supabase/supabase-js', async (importOriginal) => (await import('./fake-realtime')).mockRealtime(importOriginal));

const CHANNELS = ['0b6f3c1e-8a42-4d7e-9c1f-2a3b4c5d6e7f', '1c7a4d2f-9b53-4e8f-8d20-3b4c5d6e7f80'];
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="205" height="205" viewBox="0 0 205 205"><rect width="205" height="205" fill="#ffffff"></rect></svg>';
const hub = fakeRealtime();

let bridge: FakeBridge;
let file: FakeStoreFile;
let fetch: ReturnType<typeof installFakeFetch>;
let statusReply: Route;
let starts: number;

function app(): HTMLElement {
  return document.getElementById('app')!;
}

const text = (selector: string) => app().querySelector(selector)?.textContent?.trim();

/** Lets the fakes answer: pending promise work and zero-delay timers run, the clock stays. */
async function until(condition: () => boolean, what = 'the condition'): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (condition()) return;
    await vi.advanceTimersByTimeAsync(0);
  }
  throw new Error(`${what} did not come true`);
}

function setUp({ signedIn = false, start = null as Route | null } = {}) {
  file = new FakeStoreFile(signedIn ? { desktop_session: storedSession(3600) } : {});
  bridge = file
    .install(installFakeBridge('qr-pairing'))
    .handle('get_device_info', () => ({ name: 'zorvu-pc', platform: 'linux', version: '6.1' }))
    .handle('generate_qr_code', () => SVG)
    .handle('plugin:window|close', () => null)
    .handle('plugin:window|hide', () => null);
  starts = 0;
  statusReply = () => json({ status: 'waiting' });
  fetch = installFakeFetch({
    'POST /api/pairing/channel/start':
      start ??
      (() => {
        const channel_id = CHANNELS[starts % CHANNELS.length];
        starts += 1;
        return json({ channel_id, expires_at: 'later' });
      }),
    'GET /api/pairing/channel/status': (request) => statusReply(request),
    'POST /api/auth/desktop/exchange': () => json({ user: { id: USER.id }, auth: { email: USER.email, email_otp: 'otp-1' } }),
    'POST /auth/v1/verify': () => json(authSessionBody('rt-paired')),
  });
}

async function mounted(): Promise<QRPairingWindow> {
  const win = new QRPairingWindow();
  await win.mount(app());
  return win;
}

const statusRequests = () => fetch.to('GET /api/pairing/channel/status');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  hub.reset();
  document.documentElement.className = '';
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
});

describe('mount', () => {
  it('signed out: the sign-in texts, the code of the channel and a status check every 30 s', async () => {
    setUp();
    const win = await mounted();

    for (const element of [document.documentElement, document.body, app()]) expect(element.classList.contains('is-qr-pairing-shell')).toBe(true);
    expect(win.mode).toBe('desktop_auth');
    expect(text('.pairing-window-title')).toBe('Pair new device');
    expect(text('.pairing-qr-instruction')).toBe('If your phone is signed in, scan to pair and sign in.');
    expect([...app().querySelectorAll('.pairing-tip-row')].map((row) => [...row.children].map((part) => part.textContent).join(' '))).toEqual([
      '1 Open Zorvu on your mobile device.',
      '2 You must be signed in on the phone.',
      '3 Point the camera at this QR code.',
    ]);
    expect(text('.pairing-tips-title')).toBe('How to connect');
    expect(text('.pairing-timer-row')).toBe('Valid for 5 minutes');
    expect(app().querySelector('#header-refresh-btn')!.getAttribute('aria-label')).toBe('Refresh QR code');
    expect(app().querySelector('#header-refresh-btn')!.getAttribute('aria-busy')).toBe('false');
    expect(app().querySelector('#pairing-network-status')!.getAttribute('role')).toBe('status');

    expect(bridge.callsOf('generate_qr_code')).toEqual([{ data: `zorvu://p?c=${CHANNELS[0]}` }]);
    expect(app().querySelector('#qr-code')!.innerHTML).toBe(SVG);
    expect(hub.channel.topic).toBe(`pair:${CHANNELS[0]}`);

    await until(() => statusRequests().length === 1, 'the first status check');
    expect(statusRequests()[0].headers).toEqual({ 'x-pair-secret': win.pollSecret });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(statusRequests()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(statusRequests()).toHaveLength(2);
  });

  it('signed in: the add-device texts with the app button names in bold, and a check every 3 s', async () => {
    setUp({ signedIn: true });
    const win = await mounted();
    expect(win.mode).toBe('add_device');
    expect(text('.pairing-qr-instruction')).toBe('Scan this code with Zorvu on your phone.');
    expect(app().querySelectorAll('.pairing-tip-row')[1].innerHTML).toContain(
      'Use <strong>Scan</strong> or <strong>Add device</strong> in the app.',
    );
    await until(() => statusRequests().length === 1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(statusRequests()).toHaveLength(3);
  });

  it('shows only the background until the channel is started and joined', async () => {
    const start = deferred<Response>();
    setUp({ start: () => start.promise });
    const mounting = mounted();
    await until(() => fetch.requests.length === 1);
    expect(app().innerHTML).toBe('');
    start.resolve(json({ channel_id: CHANNELS[0] }));
    await mounting;
    expect(app().querySelector('.pairing-window-card')).not.toBeNull();
  });

  it('a failed start shows the error view (escaped), and "Try again" reloads the page', async () => {
    setUp({ start: () => json({ error: '<b>pairing_disabled</b>' }, 503) });
    const reload = vi.spyOn(window.location, 'reload').mockImplementation(() => undefined);
    await mounted();

    expect(app().querySelector('.pairing-window-card')!.classList.contains('pairing-window-card--error')).toBe(true);
    expect(app().querySelector('#header-refresh-btn')).toBeNull();
    const box = app().querySelector('.pairing-qr-error')!;
    expect(box.getAttribute('role')).toBe('alert');
    expect(box.textContent).toBe('<b>pairing_disabled</b>');
    expect(text('#pairing-retry-btn')).toBe('Try again');
    expect(bridge.callsOf('generate_qr_code')).toEqual([]);
    (app().querySelector('#pairing-retry-btn') as HTMLElement).click();
    expect(reload).toHaveBeenCalledTimes(1);
  });
});

describe('QR box', () => {
  it('the placeholder grid: 135 lit and 34 empty cells, each with its delay set as a style property', () => {
    setUp();
    const win = new QRPairingWindow();
    app().innerHTML = win.render();
    expect(app().querySelector('[style]')).toBeNull();
    const holder = document.createElement('div');
    holder.innerHTML = win.qrSkeletonHtml();
    const grid = holder.querySelector('.pairing-qr-skeleton')!;
    expect(grid.getAttribute('role')).toBe('presentation');
    expect(grid.getAttribute('aria-hidden')).toBe('true');
    const cells = [...grid.children];
    expect(cells).toHaveLength(169);
    const lit = cells.map((cell) => cell.classList.contains('pairing-qr-skeleton-cell--on'));
    expect(lit.filter(Boolean)).toHaveLength(135);
    expect(lit.slice(0, 2)).toEqual([false, true]);
    expect(cells.every((cell) => cell.classList.contains('pairing-qr-skeleton-cell'))).toBe(true);
  });

  it('the mounted grid carries the delays, repeating every 9 cells', async () => {
    setUp({ signedIn: true });
    bridge.handle('generate_qr_code', () => new Promise(() => undefined));
    const win = new QRPairingWindow();
    void win.mount(app());
    await until(() => app().querySelector('.pairing-qr-skeleton') !== null, 'the placeholder');
    const cells = [...app().querySelectorAll<HTMLElement>('.pairing-qr-skeleton-cell')];
    const delays = cells.map((cell) => cell.style.getPropertyValue('--pairing-skeleton-delay'));
    expect(delays.slice(0, 10)).toEqual(['0.00s', '0.07s', '0.14s', '0.21s', '0.28s', '0.35s', '0.42s', '0.49s', '0.56s', '0.00s']);
    expect(delays[168]).toBe(`${((168 % 9) * 0.07).toFixed(2)}s`);
  });

  it('a failing code rendering shows its text, escaped, inside the box; the flow goes on', async () => {
    setUp();
    bridge.handle('generate_qr_code', () => {
      throw '<i>data too long</i>';
    });
    await mounted();
    const box = app().querySelector('#qr-code .pairing-qr-error')!;
    expect(box.getAttribute('role')).toBe('alert');
    expect(box.textContent).toBe('<i>data too long</i>');
    await until(() => statusRequests().length === 1, 'the status check');
  });

  it('rejects with "Missing #qr-code container" when the box is gone', async () => {
    setUp();
    const win = new QRPairingWindow();
    await expect(win.generateQR()).rejects.toThrow(new Error('Missing #qr-code container'));
  });
});

describe('status line', () => {
  it('shows an error in red; the next good answer clears it; an empty error stays empty', async () => {
    setUp({ signedIn: true });
    statusReply = () => json({ error: 'invalid_pair_secret' }, 403);
    await mounted();
    const line = app().querySelector('#pairing-network-status')!;
    await until(() => line.textContent === 'invalid_pair_secret', 'the error');
    expect(line.classList.contains('pairing-network-status--error')).toBe(true);

    statusReply = () => json({ status: 'waiting' });
    await vi.advanceTimersByTimeAsync(3000);
    await until(() => line.textContent === '', 'the cleared line');
    expect(line.classList.contains('pairing-network-status--error')).toBe(false);

    statusReply = () => json({ message: '', error: '' }, 500);
    await vi.advanceTimersByTimeAsync(3000);
    await until(() => line.textContent === 'status_500');
  });

  it('404 or 410 stops the flow and leaves the code on screen', async () => {
    setUp({ signedIn: true });
    statusReply = () => json({ error: 'channel_expired' }, 410);
    await mounted();
    const line = app().querySelector('#pairing-network-status')!;
    await until(() => line.textContent === 'channel_expired');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(statusRequests()).toHaveLength(1);
    expect(hub.channel.removed).toBe(true);
    expect(app().querySelector('#qr-code')!.innerHTML).toBe(SVG);
  });

  it('a realtime warning stands in amber for the flow, also after good answers', async () => {
    setUp({ signedIn: true });
    hub.join = { status: 'CHANNEL_ERROR', error: new Error('join refused') };
    await mounted();
    const line = app().querySelector('#pairing-network-status')!;
    const warning = 'Realtime unavailable (join refused). Using slow status checks.';
    expect(line.textContent).toBe(warning);
    await until(() => statusRequests().length === 1);
    await vi.advanceTimersByTimeAsync(0);
    expect(line.textContent).toBe(warning);
    expect(line.classList.contains('pairing-network-status--error')).toBe(false);
  });
});

describe('add_device completion', () => {
  it('a "paired" broadcast only wakes a status check: while the service says "waiting" the window keeps its code', async () => {
    setUp({ signedIn: true });
    const win = await mounted();
    await until(() => statusRequests().length === 1, 'the first check');
    // Anyone who read the code can broadcast on its public channel.
    hub.channel.broadcast('pairing', { e: 'paired' });
    await until(() => statusRequests().length === 2, 'the check the broadcast woke');
    await vi.advanceTimersByTimeAsync(1000);

    expect(win.addDevicePairedHandled).toBe(false);
    expect(app().querySelector('#qr-code')!.innerHTML).toBe(SVG);
    expect(app().querySelector('.pairing-qr-white')!.classList.contains('pairing-qr-white--paired')).toBe(false);
    expect(app().querySelector<HTMLElement>('.pairing-qr-instruction')!.style.display).toBe('');
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([]);
    expect(hub.channel.removed).toBe(false);
    await vi.advanceTimersByTimeAsync(CLOSE_AFTER_PAIRED_MS);
    expect(bridge.callsOf('plugin:window|close')).toEqual([]);

    // The phone's claim: the service answers "paired" to the check its broadcast wakes.
    statusReply = () => json({ status: 'paired' });
    hub.channel.broadcast('pairing', { e: 'paired' });
    await until(() => bridge.callsOf('plugin:event|emit_to').length === 1, 'the devices event');
    expect(text('.pairing-qr-paired-title')).toBe('Device paired');
  });

  it('"paired" shows the card, tells main, and closes 750 ms later; a second "paired" does nothing', async () => {
    setUp({ signedIn: true });
    const win = await mounted();
    statusReply = () => json({ status: 'paired' });
    hub.channel.broadcast('pairing', { e: 'paired' });
    await until(() => bridge.callsOf('plugin:event|emit_to').length === 1, 'the devices event');

    expect(win.addDevicePairedHandled).toBe(true);
    expect(app().querySelector('.pairing-qr-white')!.classList.contains('pairing-qr-white--paired')).toBe(true);
    const card = app().querySelector('#qr-code .pairing-qr-paired-card')!;
    expect(card.getAttribute('role')).toBe('status');
    expect(text('.pairing-qr-paired-title')).toBe('Device paired');
    expect(text('.pairing-qr-paired-sub')).toBe('This desktop is on your account. You can close this window.');
    for (const selector of ['.pairing-qr-instruction', '.pairing-timer-row']) {
      expect(app().querySelector<HTMLElement>(selector)!.style.display).toBe('none');
    }
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([{ target: 'main', event: 'zorvu-devices-refresh', payload: {} }]);
    expect(hub.channel.removed).toBe(true);

    statusReply = () => json({ status: 'paired' });
    await win.checkAddDeviceStatus();
    hub.channel.removed = false;
    hub.channel.broadcast('pairing', { e: 'paired' });
    await vi.advanceTimersByTimeAsync(749);
    expect(bridge.callsOf('plugin:window|close')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => bridge.callsOf('plugin:window|close').length > 0);
    expect(bridge.callsOf('plugin:window|close')).toEqual([{ label: 'qr-pairing' }]);
    expect(bridge.callsOf('plugin:event|emit_to')).toHaveLength(1);
  });

  it('a failing event is logged; a failing close hides the window; a failing hide is logged', async () => {
    setUp({ signedIn: true });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge
      .handle('plugin:event|emit_to', () => {
        throw 'emit refused';
      })
      .handle('plugin:window|close', () => {
        throw 'close refused';
      })
      .handle('plugin:window|hide', () => {
        throw 'hide refused';
      });
    statusReply = () => json({ status: 'paired' });
    await mounted();
    await until(() => error.mock.calls.length === 1, 'the logged event failure');
    expect(error).toHaveBeenCalledWith('[qr-pairing] emitDevicesRefresh failed:', 'emit refused');
    await vi.advanceTimersByTimeAsync(750);
    await until(() => error.mock.calls.length === 3, 'the logged close and hide failures');
    expect(error.mock.calls.slice(1)).toEqual([
      ['[qr-pairing] window.close failed:', 'close refused'],
      ['[qr-pairing] window.hide failed:', 'hide refused'],
    ]);
    expect(bridge.callsOf('plugin:window|hide')).toEqual([{ label: 'qr-pairing' }]);
  });

  it('a code that arrives after the completion leaves the paired card', async () => {
    setUp({ signedIn: true });
    const rendered = deferred<string>();
    bridge.handle('generate_qr_code', () => rendered.promise);
    const win = new QRPairingWindow();
    const mounting = win.mount(app());
    await until(() => bridge.callsOf('generate_qr_code').length === 1);
    statusReply = () => json({ status: 'paired' });
    hub.channel.broadcast('pairing', { e: 'paired' });
    await until(() => win.addDevicePairedHandled);
    rendered.resolve(SVG);
    await mounting;
    expect(app().querySelector('#qr-code .pairing-qr-paired-card')).not.toBeNull();
  });
});

describe('desktop_auth completion', () => {
  it('a "ready" broadcast checks at once; the code signs in, main hears the toast, the window closes', async () => {
    setUp();
    await mounted();
    await until(() => statusRequests().length === 1);
    statusReply = () => json({ status: 'ready', code: 'desktop-code-1' });
    hub.channel.broadcast('pairing', { e: 'ready' });
    await until(() => bridge.callsOf('plugin:window|close').length === 1, 'the close');

    expect(statusRequests()).toHaveLength(2);
    expect(fetch.to('POST /api/auth/desktop/exchange').map((r) => r.body)).toEqual(['{"code":"desktop-code-1"}']);
    expect(file.saved.desktop_session).toMatchObject({ refresh_token: 'rt-paired', user: { id: USER.id } });
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([
      { target: 'main', event: 'zorvu-auth-changed', payload: { toast: 'Signed in and paired successfully!' } },
    ]);
    expect(hub.channel.removed).toBe(true);
  });

  it('a failing exchange stays open with the error and checks no more', async () => {
    setUp();
    statusReply = () => json({ status: 'ready', code: 'used-code' });
    fetch.routes['POST /api/auth/desktop/exchange'] = () => json({ error: 'invalid_code' }, 400);
    await mounted();
    const line = app().querySelector('#pairing-network-status')!;
    await until(() => line.textContent === 'invalid_code');
    expect(line.classList.contains('pairing-network-status--error')).toBe(true);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(statusRequests()).toHaveLength(1);
    expect(bridge.callsOf('plugin:window|close')).toEqual([]);
    expect(file.saved.desktop_session).toBeUndefined();
  });
});

describe('refresh', () => {
  it('keeps the old view with the spinner until the new flow runs, then shows the new code', async () => {
    setUp({ signedIn: true });
    const win = await mounted();
    const oldChannel = hub.channel;
    const start = deferred<Response>();
    fetch.routes['POST /api/pairing/channel/start'] = () => start.promise;

    (app().querySelector('#header-refresh-btn') as HTMLElement).click();
    (app().querySelector('#header-refresh-btn') as HTMLElement).click();
    await until(() => fetch.to('POST /api/pairing/channel/start').length === 2);
    const button = app().querySelector('#header-refresh-btn') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.classList.contains('is-loading')).toBe(true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.querySelector('.pairing-header-refresh-spinner')).not.toBeNull();
    expect(app().querySelector('#qr-code .pairing-qr-skeleton')).not.toBeNull();
    expect(oldChannel.removed).toBe(true);

    start.resolve(json({ channel_id: CHANNELS[1] }));
    await until(() => bridge.callsOf('generate_qr_code').length === 2, 'the new code');
    await until(() => !win.refreshInFlight);
    expect(win.channelId).toBe(CHANNELS[1]);
    expect(bridge.callsOf('generate_qr_code')[1]).toEqual({ data: `zorvu://p?c=${CHANNELS[1]}` });
    const fresh = app().querySelector('#header-refresh-btn') as HTMLButtonElement;
    expect(fresh.disabled).toBe(false);
    expect(fresh.getAttribute('aria-busy')).toBe('false');
    expect(hub.channel.topic).toBe(`pair:${CHANNELS[1]}`);
    expect(fetch.to('POST /api/pairing/channel/start')).toHaveLength(2);
  });

  it('a failed refresh replaces the whole card by the error view', async () => {
    setUp({ signedIn: true });
    const win = await mounted();
    fetch.routes['POST /api/pairing/channel/start'] = () => json({ message: 'Too many channels' }, 429);
    await win.onRefresh();
    expect(app().querySelector('.pairing-window-card--error .pairing-qr-error')!.textContent).toBe('Too many channels');
    expect(app().querySelector('#header-refresh-btn')).toBeNull();
    expect(win.refreshInFlight).toBe(false);
  });
});
