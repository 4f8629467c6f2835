import { describe, expect, it, vi } from 'vitest';
import { emit, emitTo, listen, once } from '../../src/shell/event';
import { installFakeBridge, settle } from '../fake-bridge';

describe('listen', () => {
  it('registers with a handler number and delivers payloads to the callback', async () => {
    const bridge = installFakeBridge('receive');
    const seen: unknown[] = [];
    await listen('transfer-incoming', (e) => seen.push(e));
    const [args] = bridge.callsOf('plugin:event|listen');
    expect(args).toEqual({ event: 'transfer-incoming', handler: expect.any(Number) });

    bridge.deliver('transfer-incoming', { transferId: 't1' }, 'receive');
    bridge.deliver('transfer-incoming', { transferId: 't2' });
    bridge.deliver('send-open', { contentType: 'text' }, 'receive');
    expect(seen).toEqual([
      { event: 'transfer-incoming', payload: { transferId: 't1' } },
      { event: 'transfer-incoming', payload: { transferId: 't2' } },
    ]);
  });

  it('passes a target restriction to the shell', async () => {
    const bridge = installFakeBridge('main');
    await listen('zorvu://focus', () => undefined, { target: 'help' });
    expect(bridge.callsOf('plugin:event|listen')[0]).toMatchObject({ event: 'zorvu://focus', target: 'help' });
  });

  it('keeps an event the shell delivers before its listen call has answered', async () => {
    const bridge = installFakeBridge('send');
    // The shell flushes what it queued for this window as soon as the page listens.
    bridge.handle('plugin:event|listen', (args) => {
      bridge.onEvent?.({ event: args.event as string, handler: args.handler as number, payload: 'queued' });
      return 7;
    });
    const seen: unknown[] = [];
    await listen('send-open', (e) => seen.push(e.payload));
    expect(seen).toEqual(['queued']);
  });

  it('unlisten stops delivery and tells the shell once', async () => {
    const bridge = installFakeBridge('main');
    const callback = vi.fn();
    const unlisten = await listen('zorvu-devices-refresh', callback);
    const { eventId, handler } = bridge.listeners[0];
    await unlisten();
    await unlisten();
    expect(bridge.callsOf('plugin:event|unlisten')).toEqual([{ event: 'zorvu-devices-refresh', eventId }]);
    bridge.onEvent?.({ event: 'zorvu-devices-refresh', handler, payload: {} });
    emit('zorvu-devices-refresh', {});
    await settle();
    expect(callback).not.toHaveBeenCalled();
  });

  it('rejects with the shell text when refused and leaves no callback behind', async () => {
    const bridge = installFakeBridge('main');
    bridge.handle('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL';
    });
    const callback = vi.fn();
    await expect(listen('zorvu-auth-changed', callback)).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    const handler = bridge.calls[0].args.handler as number;
    bridge.onEvent?.({ event: 'zorvu-auth-changed', handler, payload: {} });
    expect(callback).not.toHaveBeenCalled();
  });

  it('a throwing listener does not keep the others from their events', async () => {
    const bridge = installFakeBridge('main');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const second = vi.fn();
    await listen('x', () => {
      throw new Error('boom');
    });
    await listen('x', second);
    bridge.deliver('x', 1);
    expect(second).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalled();
  });

  it('once delivers only the first event and unlistens', async () => {
    const bridge = installFakeBridge('main');
    const callback = vi.fn();
    await once('x', callback);
    bridge.deliver('x', 1);
    bridge.deliver('x', 2);
    await settle();
    expect(callback).toHaveBeenCalledTimes(1);
    expect(bridge.listeners).toEqual([]);
  });
});

describe('emit', () => {
  it.each([
    ['emit to all', () => emit('zorvu-auth-changed', { toast: 'hi' }), 'plugin:event|emit', { event: 'zorvu-auth-changed', payload: { toast: 'hi' } }],
    ['emit without payload', () => emit('ping'), 'plugin:event|emit', { event: 'ping', payload: null }],
    ['emit to a label', () => emitTo('send', 'send-open', { contentType: 'file' }), 'plugin:event|emit_to', { target: 'send', event: 'send-open', payload: { contentType: 'file' } }],
  ])('%s', async (_name, call, cmd, args) => {
    const bridge = installFakeBridge('main');
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('rejects with the shell text when the emit is refused', async () => {
    installFakeBridge('main').handle('plugin:event|emit_to', () => {
      throw 'invalid args `target` for command `emit_to`: bad label';
    });
    await expect(emitTo('', 'x')).rejects.toBe('invalid args `target` for command `emit_to`: bad label');
  });
});
