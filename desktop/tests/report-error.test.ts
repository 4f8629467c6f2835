import { describe, expect, it } from 'vitest';
import { reportError } from '../src/report-error';
import { installFakeBridge } from './fake-bridge';

describe('reportError', () => {
  it.each([
    ['a string', 'Failed to fetch', 'Failed to fetch'],
    ['an Error', new Error('VITE_ZORVU_WEB_ORIGIN is not set'), 'VITE_ZORVU_WEB_ORIGIN is not set'],
    ['an Error with an empty message', new Error(''), ''],
    ['a plain object', { code: 1 }, '[object Object]'],
    ['null', null, 'null'],
    ['an object without a prototype', Object.create(null), '[object Object]'],
  ])('shows %s as a notification titled Zorvu', async (_name, failure, body) => {
    const bridge = installFakeBridge('main').handle('show_notification', () => null);
    await reportError(failure);
    expect(bridge.calls).toEqual([{ cmd: 'show_notification', args: { title: 'Zorvu', body } }]);
  });

  it('falls back to a modal error dialog when the notification fails', async () => {
    const bridge = installFakeBridge('help')
      .handle('show_notification', () => {
        throw 'org.freedesktop.Notifications was not provided by any .service files';
      })
      .handle('plugin:dialog|message', () => null);
    await reportError(new Error('could not open the help page'));
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['show_notification', 'plugin:dialog|message']);
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([
      { message: 'could not open the help page', title: 'Zorvu', kind: 'error' },
    ]);
  });

  it('rejects only when the dialog fails too', async () => {
    installFakeBridge('help')
      .handle('show_notification', () => {
        throw 'no notification server';
      })
      .handle('plugin:dialog|message', () => {
        throw 'no display';
      });
    await expect(reportError('x')).rejects.toBe('no display');
  });
});
