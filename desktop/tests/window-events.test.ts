import { describe, expect, it, vi } from 'vitest';
import type { WindowCreationReports, WindowReport, WindowReportKind } from '../src/shell/window';
import { createWindow } from '../src/shell/window';
import {
  addLocalAuthListener,
  describeWindowError,
  emitAuthChanged,
  emitDevicesRefresh,
  notifyLocalAuthListeners,
  onAuthChanged,
  onDevicesRefresh,
  waitForWindowCreated,
} from '../src/window-events';
import { installFakeBridge, settle } from './fake-bridge';

describe('routing of the account events', () => {
  it.each([
    ['main', 'emitAuthChanged', () => emitAuthChanged({ toast: 'Signed in' }), { cmd: 'plugin:event|emit', args: { event: 'zorvu-auth-changed', payload: { toast: 'Signed in' } } }],
    ['main', 'emitAuthChanged without payload', () => emitAuthChanged(), { cmd: 'plugin:event|emit', args: { event: 'zorvu-auth-changed', payload: {} } }],
    ['main', 'emitDevicesRefresh', () => emitDevicesRefresh(), { cmd: 'plugin:event|emit', args: { event: 'zorvu-devices-refresh', payload: {} } }],
    ['auth', 'emitAuthChanged', () => emitAuthChanged({ toast: 'Signed in' }), { cmd: 'plugin:event|emit_to', args: { target: 'main', event: 'zorvu-auth-changed', payload: { toast: 'Signed in' } } }],
    ['qr-pairing', 'emitDevicesRefresh', () => emitDevicesRefresh(), { cmd: 'plugin:event|emit_to', args: { target: 'main', event: 'zorvu-devices-refresh', payload: {} } }],
    ['Main', 'emitAuthChanged', () => emitAuthChanged(), { cmd: 'plugin:event|emit_to', args: { target: 'main', event: 'zorvu-auth-changed', payload: {} } }],
  ])('from %s, %s', async (label, _name, call, expected) => {
    const bridge = installFakeBridge(label);
    await call();
    expect(bridge.calls).toEqual([expected]);
  });

  it('in main, an emitted auth change reaches main’s own listener', async () => {
    installFakeBridge('main');
    const seen: unknown[] = [];
    await onAuthChanged((p) => seen.push(p));
    await emitAuthChanged({ toast: 'This device was removed from your account.' });
    expect(seen).toEqual([{ toast: 'This device was removed from your account.' }]);
  });

  it('elsewhere, the event is addressed to main and not heard in the sending window', async () => {
    const bridge = installFakeBridge('qr-pairing');
    const heard = vi.fn();
    await onDevicesRefresh(heard);
    await emitDevicesRefresh();
    expect(heard).not.toHaveBeenCalled();
    expect(bridge.callsOf('plugin:event|emit_to')).toEqual([{ target: 'main', event: 'zorvu-devices-refresh', payload: {} }]);
  });

  it('outside the shell it rejects instead of throwing', async () => {
    const sent = emitAuthChanged();
    await expect(sent).rejects.toThrow('shell bridge not available');
  });

  it('rejects with the shell text when the emit is refused', async () => {
    installFakeBridge('auth').handle('plugin:event|emit_to', () => {
      throw 'Command plugin:event|emit_to not allowed by ACL';
    });
    await expect(emitAuthChanged()).rejects.toBe('Command plugin:event|emit_to not allowed by ACL');
  });
});

describe('listening in main', () => {
  it.each([
    [{ toast: 'Signed in' }, { toast: 'Signed in' }],
    [{}, {}],
    [null, {}],
  ])('onAuthChanged hands %j to the callback as %j', async (payload, expected) => {
    const bridge = installFakeBridge('main');
    const callback = vi.fn();
    await onAuthChanged(callback);
    bridge.deliver('zorvu-auth-changed', payload, 'main');
    expect(callback).toHaveBeenCalledExactlyOnceWith(expected);
  });

  it('listens without a target restriction and returns a working unlisten', async () => {
    const bridge = installFakeBridge('main');
    const callback = vi.fn();
    const stop = await onDevicesRefresh(callback);
    expect(bridge.listeners[0].target).toBeUndefined();
    bridge.deliver('zorvu-devices-refresh', {});
    expect(callback).toHaveBeenCalledExactlyOnceWith();
    await stop();
    bridge.deliver('zorvu-devices-refresh', {});
    expect(callback).toHaveBeenCalledTimes(1);
  });
});

describe('local auth listeners', () => {
  it('keeps each callback once, in order of first addition, and either remover removes it', () => {
    const order: string[] = [];
    const a = () => order.push('a');
    const b = () => order.push('b');
    const removeA1 = addLocalAuthListener(a);
    const removeB = addLocalAuthListener(b);
    const removeA2 = addLocalAuthListener(a);
    notifyLocalAuthListeners();
    expect(order).toEqual(['a', 'b']);

    removeA2();
    order.length = 0;
    notifyLocalAuthListeners();
    expect(order).toEqual(['b']);
    removeA1();
    removeB();
  });

  it('runs on a copy: callbacks added or removed during a pass do not change it', () => {
    const order: string[] = [];
    const late = () => order.push('late');
    let removeSecond = () => {};
    const removeFirst = addLocalAuthListener(() => {
      order.push('first');
      removeSecond();
      addLocalAuthListener(late);
    });
    removeSecond = addLocalAuthListener(() => order.push('second'));
    notifyLocalAuthListeners();
    expect(order).toEqual(['first', 'second']);
    removeFirst();
    order.length = 0;
    notifyLocalAuthListeners();
    expect(order).toEqual(['late']);
    addLocalAuthListener(late)();
  });

  it('does not await a returned promise; a synchronous throw ends the pass and reaches the caller', () => {
    const after = vi.fn();
    const removes = [
      addLocalAuthListener(() => void new Promise(() => undefined)),
      addLocalAuthListener(() => {
        throw new Error('refresh failed');
      }),
      addLocalAuthListener(after),
    ];
    expect(() => notifyLocalAuthListeners()).toThrow('refresh failed');
    expect(after).not.toHaveBeenCalled();
    removes.forEach((remove) => remove());
  });

  it('with no listeners does nothing', () => {
    expect(() => notifyLocalAuthListeners()).not.toThrow();
  });
});

/** A handle whose reports the test fires itself, in any order. */
class ScriptedHandle implements WindowCreationReports {
  private readonly callbacks: { kind: WindowReportKind; callback: (r: WindowReport) => void }[] = [];
  once(kind: WindowReportKind, callback: (r: WindowReport) => void): void {
    this.callbacks.push({ kind, callback });
  }
  fire(kind: WindowReportKind, payload: unknown): void {
    for (const c of this.callbacks) if (c.kind === kind) c.callback({ event: kind, windowLabel: 'send', payload });
  }
}

describe('waitForWindowCreated', () => {
  it('resolves on "created"; a later "error" changes nothing', async () => {
    const handle = new ScriptedHandle();
    const waiting = waitForWindowCreated(handle);
    handle.fire('created', null);
    handle.fire('error', 'late failure');
    await expect(waiting).resolves.toBeUndefined();
  });

  it('rejects with the report text on "error"; a later "created" changes nothing', async () => {
    const handle = new ScriptedHandle();
    const waiting = waitForWindowCreated(handle);
    handle.fire('error', 'a window with label `send` already exists');
    handle.fire('created', null);
    const failure = await waiting.catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('a window with label `send` already exists');
  });

  it('an error report without a payload gives an empty message', async () => {
    const handle = new ScriptedHandle();
    const waiting = waitForWindowCreated(handle);
    handle.fire('error', undefined);
    await expect(waiting).rejects.toThrow(/^$/);
  });

  it.each([
    ['created', () => null],
    ['error', () => { throw 'url is not an app path'; }],
  ])('works with a real handle whose answer (%s) came before the wait', async (kind, answer) => {
    installFakeBridge('main').handle('plugin:webview|create_webview_window', answer);
    const win = createWindow('send', { url: '/' });
    await settle();
    const outcome = await waitForWindowCreated(win).then(
      () => 'created',
      (e: Error) => e.message,
    );
    expect(outcome).toBe(kind === 'created' ? 'created' : 'url is not an app path');
  });
});

describe('describeWindowError', () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  it.each([
    ['an object whose payload is a string', { payload: 'bad label' }, 'bad label'],
    ['an object whose payload is an Error', { payload: new Error('boom') }, 'boom'],
    ['an object whose payload is an object', { payload: { code: 3, text: 'x' } }, '{"code":3,"text":"x"}'],
    ['an object whose payload is null', { payload: null }, 'null'],
    ['an object whose payload is absent', { payload: undefined }, ''],
    ['an Error', new Error('creation failed'), 'creation failed'],
    ['a string', 'plain', 'plain'],
    ['null', null, 'null'],
    ['a number', 42, '42'],
    ['an object without payload', { reason: 'x' }, '{"reason":"x"}'],
    ['a value JSON cannot take', { payload: 10n }, '10'],
    ['a circular object', circular, '[object Object]'],
  ])('%s', (_name, value, expected) => {
    expect(describeWindowError(value)).toBe(expected);
  });
});
