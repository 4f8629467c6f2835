// The help window with the fake bridge: its page, the two links through
// the opener and their failures, and the frame sync with its work-area cap.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { HELP_FAQ_ITEMS, HelpWindow, helpFrameRequest, type HelpFaqItem } from '../../src/windows/help-window';
import type { Monitor } from '../../src/shell/window';
import { installFakeBridge, settle, type FakeBridge } from '../fake-bridge';
import { FakeGeometry, FrameQueue, setLayout } from './frames';

let bridge: FakeBridge;
let frames: FrameQueue;
let geometry: FakeGeometry;

function app(): HTMLElement {
  return document.getElementById('app')!;
}

async function mounted(): Promise<HelpWindow> {
  const win = new HelpWindow();
  await win.mount(app());
  return win;
}

const click = async (id: string) => {
  (app().querySelector(`#${id}`) as HTMLElement).click();
  await settle();
};

beforeEach(() => {
  vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', 'https://web.example/');
  frames = new FrameQueue().install();
  document.documentElement.className = '';
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
  bridge = installFakeBridge('help').handle('plugin:opener|open_url', () => null).handle('show_notification', () => null);
  geometry = new FakeGeometry();
  geometry.install(bridge, 'sync_help_window_frame');
});

describe('page', () => {
  it('renders the quick action, the questions, the feedback card and the spacer, with the shell class', async () => {
    await mounted();
    for (const element of [document.documentElement, document.body, app()]) expect(element.classList.contains('is-help-shell')).toBe(true);
    const content = app().querySelector('.help-window > .help-scroll > .help-content')!;
    expect([...content.children].map((child) => `${child.tagName.toLowerCase()}.${child.className}`)).toEqual([
      'div.help-quick-actions',
      'h2.help-section-title',
      'div.help-faq-list',
      'h2.help-section-title help-section-title-spaced',
      'button.help-contact-card',
      'div.help-scroll-pad',
    ]);
    expect(content.querySelector('#help-open-full.help-quick-action .help-quick-action-label')!.textContent).toBe('View Full Help Center');
    expect(content.querySelectorAll('h2')[0].textContent).toBe('Frequently Asked Questions');
    expect(content.querySelectorAll('h2')[1].textContent).toBe('Need More Help?');
    const items = [...content.querySelectorAll('.help-faq-item')];
    expect(items.map((item) => [item.querySelector('.help-faq-q')!.textContent, item.querySelector('.help-faq-a')!.textContent])).toEqual(
      HELP_FAQ_ITEMS.map((item) => [item.q, item.a]),
    );
    expect(items.map((item) => item.classList.contains('help-faq-item-border'))).toEqual([false, true]);
    const card = content.querySelector('#help-send-feedback')!;
    expect(card.getAttribute('type')).toBe('button');
    expect(card.querySelector('.help-contact-title')!.textContent).toBe('Send Feedback');
    expect(card.querySelector('.help-contact-desc')!.textContent).toBe('Report an issue or suggest a feature');
    const decorations = content.querySelectorAll(
      '.help-quick-action-icon, .help-quick-action-arrow, .help-faq-icon-box, .help-contact-icon-box, .help-contact-chevron, .help-scroll-pad',
    );
    expect(decorations).toHaveLength(7);
    for (const element of decorations) expect(element.getAttribute('aria-hidden')).toBe('true');
    expect(app().querySelector('[style]')).toBeNull();
  });

  it('shows &, <, > and the double quote of a question or answer literally', async () => {
    const items = HELP_FAQ_ITEMS as HelpFaqItem[];
    items.push({ q: '<img src=x onerror="alert(1)">', a: 'Tom & "Jerry" <3', icon: 'lock' });
    try {
      await mounted();
    } finally {
      items.pop();
    }
    const last = [...app().querySelectorAll('.help-faq-item')].at(-1)!;
    expect(last.querySelector('img')).toBeNull();
    expect(last.querySelector('.help-faq-q')!.textContent).toBe('<img src=x onerror="alert(1)">');
    expect(last.querySelector('.help-faq-a')!.textContent).toBe('Tom & "Jerry" <3');
  });
});

describe('links', () => {
  it('open the help and contact pages in the browser, once per click, with one "/" after the origin', async () => {
    await mounted();
    await click('help-open-full');
    await click('help-open-full');
    await click('help-send-feedback');
    expect(bridge.callsOf('plugin:opener|open_url')).toEqual([
      { url: 'https://web.example/help' },
      { url: 'https://web.example/help' },
      { url: 'https://web.example/contact' },
    ]);
    expect(app().querySelector('.help-window')).not.toBeNull();
  });

  it.each([
    ['a blank origin setting', ' ', 'VITE_ZORVU_WEB_ORIGIN is not set'],
    ['an origin that is not a web address', 'file:///etc', 'VITE_ZORVU_WEB_ORIGIN is not a web address: file:///etc'],
  ])('%s is reported and nothing is opened', async (_name, origin, text) => {
    vi.stubEnv('VITE_ZORVU_WEB_ORIGIN', origin);
    await mounted();
    await click('help-send-feedback');
    expect(bridge.callsOf('plugin:opener|open_url')).toEqual([]);
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Zorvu', body: text }]);
  });

  it("the opener's failure is reported as the opener gave it, in a dialog when the notification fails too", async () => {
    const failure = 'Failed to execute child process “firefox” (No such file or directory)';
    bridge.handle('plugin:opener|open_url', () => {
      throw failure;
    });
    await mounted();
    await click('help-open-full');
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Zorvu', body: failure }]);
    bridge.handle('show_notification', () => {
      throw 'no notification server';
    });
    bridge.handle('plugin:dialog|message', () => null);
    await click('help-open-full');
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([{ message: failure, title: 'Zorvu', kind: 'error' }]);
  });

  it.each([
    ['help-open-full', 'Operation not supported'],
    ['help-send-feedback', 'No application is registered as handling this file'],
  ])('%s with no browser to open web pages reports the opener\'s "%s"', async (id, failure) => {
    bridge.handle('plugin:opener|open_url', () => {
      throw failure;
    });
    await mounted();
    await click(id);
    expect(bridge.callsOf('show_notification')).toEqual([{ title: 'Zorvu', body: failure }]);
  });
});

const screen = (scaleFactor: number, workAreaHeight: number): Monitor => ({
  name: 'screen',
  position: { x: 0, y: 0 },
  size: { width: 1920, height: workAreaHeight },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: workAreaHeight } },
  scaleFactor,
});

describe('helpFrameRequest', () => {
  const outer = { width: 480, height: 751 };
  const inner = { width: 480, height: 720 };

  it.each([
    ['content that fits: only the content is rounded up', outer, inner, 1, 600.4, screen(1, 1040), { width: 480, height: 632, overflow: false }],
    ['content above the cap of 1008', outer, inner, 1, 1100, screen(1, 1040), { width: 480, height: 1008, overflow: true }],
    ['short content is raised to 280', outer, inner, 1, 200, screen(1, 1040), { width: 480, height: 280, overflow: false }],
    ['a cap below the minimum: capped, then raised', { width: 960, height: 632 }, { width: 960, height: 600 }, 2, 300, screen(2, 600), { width: 480, height: 280, overflow: true }],
    ['no monitor: no cap', outer, inner, 1, 5000, null, { width: 480, height: 5031, overflow: false }],
  ])('%s', (_name, o, i, scale, content, monitor, request) => {
    expect(helpFrameRequest(o, i, scale, content, monitor)).toEqual(request);
  });

  it('at scale 1.25: frame 31.2, width 480, a 1032-pixel work area caps at 793', () => {
    const request = helpFrameRequest({ width: 600, height: 900 }, { width: 584, height: 861 }, 1.25, 2000, screen(1.25, 1032));
    expect(request).toEqual({ width: 480, height: 793, overflow: true });
    const fitting = helpFrameRequest({ width: 601, height: 900 }, { width: 585, height: 861 }, 1.25, 500.5, screen(1.25, 1032));
    expect(fitting.width).toBeCloseTo(480.8, 9);
    expect(fitting.height).toBeCloseTo(501 + 31.2, 9);
  });
});

describe('frame sync', () => {
  beforeEach(() => {
    geometry.outer = { width: 480, height: 751 };
    geometry.inner = { width: 480, height: 720 };
  });

  function content(height: number) {
    setLayout(app().querySelector('.help-window')!, { scrollHeight: height, height: height - 0.5 });
  }

  async function runFrames() {
    for (let i = 0; i < 3; i++) {
      frames.runFrame();
      await settle();
    }
  }

  it('runs once, in the second frame after mount, and sets the overflow class before it sends', async () => {
    const win = await mounted();
    content(1100);
    frames.runFrame();
    await settle();
    expect(bridge.callsOf('sync_help_window_frame')).toEqual([]);
    let classAtSend: boolean | null = null;
    bridge.handle('sync_help_window_frame', () => {
      classAtSend = document.body.classList.contains('is-help-overflow');
      return null;
    });
    await runFrames();
    expect(bridge.callsOf('sync_help_window_frame')).toEqual([{ width: 480, height: 1008 }]);
    expect(classAtSend).toBe(true);
    expect(frames.size).toBe(0);
    expect(win.frameSync.pending).toBe(false);
  });

  it('uses the primary monitor without a current one; without either the class comes off', async () => {
    const win = await mounted();
    geometry.current = null;
    geometry.primary = { scaleFactor: 1, workAreaHeight: 700 };
    content(1100);
    await win.syncHelpWindowFrame();
    expect(bridge.callsOf('sync_help_window_frame').at(-1)).toEqual({ width: 480, height: 668 });
    expect(document.body.classList.contains('is-help-overflow')).toBe(true);
    geometry.primary = null;
    await win.syncHelpWindowFrame();
    expect(bridge.callsOf('sync_help_window_frame').at(-1)).toEqual({ width: 480, height: 1131 });
    expect(document.body.classList.contains('is-help-overflow')).toBe(false);
  });

  it('a failing query sends nothing and leaves the class; without the help view nothing is measured', async () => {
    const win = await mounted();
    document.body.classList.add('is-help-overflow');
    bridge.handle('plugin:window|scale_factor', () => {
      throw 'window help not found';
    });
    await expect(win.syncHelpWindowFrame()).rejects.toBe('window help not found');
    expect(document.body.classList.contains('is-help-overflow')).toBe(true);
    bridge.handle('plugin:window|scale_factor', () => 1);
    app().innerHTML = '';
    await win.syncHelpWindowFrame();
    expect(bridge.callsOf('sync_help_window_frame')).toEqual([]);
    expect(document.body.classList.contains('is-help-overflow')).toBe(true);
  });

  it('a failing command keeps the class it set', async () => {
    const win = await mounted();
    bridge.handle('sync_help_window_frame', () => {
      throw 'help webview window not found';
    });
    content(1100);
    await expect(win.syncHelpWindowFrame()).rejects.toBe('help webview window not found');
    expect(document.body.classList.contains('is-help-overflow')).toBe(true);
  });
});
