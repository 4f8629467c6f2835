// The bridge that every page's top frame gets at document start: the frozen
// global __ZORVU_IPC__. ipc::bridge_script fills in its @...@ marks.
(() => {
  'use strict';
  if (window.top !== window) return;
  // Taken first, so that no later script finds the byte channel's entry.
  const move = @byte_transport@;
  const resizable = (Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'resizable') || {}).get;
  if (Object.prototype.hasOwnProperty.call(window, '__ZORVU_IPC__')) return;
  const post = @transport@;
  const key = @key@;
  const stringify = JSON.stringify, parse = JSON.parse;
  const send = window.fetch.bind(window), Headers = window.Headers, assign = Object.assign;
  const route = @route@, keyHeader = @key_header@, notRoute = @not_route@;
  const ArrayBuffer_ = window.ArrayBuffer, Uint8Array_ = window.Uint8Array, isView = ArrayBuffer.isView;
  const Promise_ = window.Promise, standard = /^(delete|get|head|options|post|put)$/i;
  let onEvent = null;
  const ipc = {};
  const fixed = (value) => ({ value, writable: false, enumerable: true, configurable: false });
  Object.defineProperties(ipc, {
    label: fixed(@label@),
    os: fixed(Object.freeze(@os@)),
    invoke: fixed(function invoke(cmd, args) {
      let text;
      try { text = stringify({ cmd, args: args === undefined ? {} : args, key }); }
      catch (e) { return Promise.reject(String(e && e.message ? e.message : e)); }
      return post(text).then((answer) => {
        let r;
        try { r = parse(answer); } catch (e) { throw 'ipc failed: unreadable reply'; }
        if (r && r.ok === true) return r.value === undefined ? null : r.value;
        throw (r && typeof r.error === 'string') ? r.error : 'ipc failed: unreadable reply';
      }, (e) => { throw String(e && e.message ? e.message : e); });
    }),
    fetch: fixed(function fetch(path, init) {
      if (typeof path !== 'string' || path.slice(0, route.length) !== route)
        return Promise.reject(notRoute);
      const options = assign({}, init);
      options.headers = new Headers(options.headers);
      options.headers.set(keyHeader, key);
      return send(path, options);
    }),
    binary: fixed(move === null ? null : function binary(path, init) {
      if (typeof path !== 'string' || path.slice(0, route.length) !== route) return Promise_.reject(notRoute);
      const options = init === undefined || init === null ? {} : init;
      let method = options.method === undefined ? 'GET' : String(options.method);
      if (standard.test(method)) method = method.toUpperCase();
      let body = options.body === undefined ? null : options.body;
      if (body !== null) {
        if (isView(body)) body = new Uint8Array_(body.buffer, body.byteOffset, body.byteLength);
        else if (!(body instanceof ArrayBuffer_)) return Promise_.reject('ipc refused: the body is not bytes');
      }
      // The answer's buffer from the page's own maker, checked here: a new
      // ArrayBuffer of the size asked that cannot shrink while it is filled.
      const make = typeof options.allocate === 'function' ? options.allocate : null;
      const allocate = make === null ? null : (size, got) => {
        Promise_.resolve().then(() => make(size)).then((b) => {
          if (!(b instanceof ArrayBuffer_) || b.byteLength !== size || (resizable && resizable.call(b)))
            return got('ipc failed: no buffer of ' + size + ' bytes for the answer');
          got(b);
        }, (e) => got('ipc failed: ' + String(e && e.message ? e.message : e)));
      };
      return new Promise_((resolve, reject) => {
        try {
          move(method, path, key, body, ArrayBuffer_, (status, value) => {
            if (status >= 200 && status < 300) resolve(value);
            else reject(typeof value === 'string' && value !== '' ? value : 'HTTP ' + status);
          }, allocate);
        } catch (e) { reject(String(e && e.message ? e.message : e)); }
      });
    }),
    onEvent: { get: () => onEvent, set: (fn) => { onEvent = typeof fn === 'function' ? fn : null; },
               enumerable: true, configurable: false },
    __deliver: { value: (msg) => { if (onEvent) { try { onEvent(msg); } catch (e) { console.error(e); } } },
                 writable: false, enumerable: false, configurable: false },
  });
  Object.seal(ipc);
  Object.defineProperty(window, '__ZORVU_IPC__', { value: ipc, writable: false, enumerable: false, configurable: false });
})();
