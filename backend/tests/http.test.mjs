import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import tls from 'node:tls';
import { api } from './helpers/clients.mjs';
import { desktopAccount, textTransfer } from './helpers/accounts.mjs';
import { startServer } from './helpers/server.mjs';

// Sends raw bytes on a fresh TLS connection and collects everything the
// server writes until it closes the connection.
function exchange(srv, bytes) {
  const { port } = new URL(srv.url);
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: 'localhost', port: Number(port), servername: 'localhost' }, () => socket.write(bytes));
    let text = '';
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`the server kept the connection open; it wrote: ${JSON.stringify(text.slice(0, 200))}`));
    }, 10_000);
    socket.setEncoding('latin1');
    socket.on('data', (d) => (text += d));
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(text);
    });
  });
}

describe('HTTP framing and media types', () => {
  let srv, alice;
  before(async () => {
    srv = await startServer();
    alice = await desktopAccount(srv, 'alice@example.com');
  });
  after(() => srv.stop());

  test('a request whose body length is ambiguous is answered 400 and the connection closed', async () => {
    const head = (fields) => `POST /api/transfers HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n${fields}\r\n`;
    const cases = [
      ['negative Content-Length', head('Content-Length: -1\r\n') + '{}', 400],
      ['two equal Content-Length fields', head('Content-Length: 2\r\nContent-Length: 2\r\n') + '{}', 400],
      ['two different Content-Length fields', head('Content-Length: 2\r\nContent-Length: 3\r\n') + '{}', 400],
      ['a list of lengths', head('Content-Length: 2, 2\r\n') + '{}', 400],
      ['Content-Length and then chunked', head('Content-Length: 7\r\nTransfer-Encoding: chunked\r\n') + '2\r\n{}\r\n0\r\n\r\n', 400],
      ['chunked and then Content-Length', head('Transfer-Encoding: chunked\r\nContent-Length: 7\r\n') + '2\r\n{}\r\n0\r\n\r\n', 400],
      ['a coding after chunked', head('Transfer-Encoding: chunked, gzip\r\n') + '2\r\n{}\r\n0\r\n\r\n', 400],
      ['a coding without chunked', head('Transfer-Encoding: gzip\r\n') + '{}', 400],
      ['a chunk size that overflows', head('Transfer-Encoding: chunked\r\n') + '1ffffffffffffffff\r\n{}\r\n0\r\n\r\n', 400],
      ['a chunk larger than a JSON body may be', head('Transfer-Encoding: chunked\r\n') + '200000\r\n{}\r\n', 413],
    ];
    for (const [name, bytes, status] of cases) {
      const answer = await exchange(srv, bytes);
      assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `), name);
      assert.match(answer, /\r\nConnection: close\r\n/i, name);
    }
    // A well-framed request on the same server is still served.
    const ok = await exchange(srv, 'GET /help HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
    assert.match(ok, /^HTTP\/1\.1 200 /);
  });

  test('the 16 KiB header limit counts every line of the header, empty-valued ones too', async () => {
    const request = (lines) => `GET /help HTTP/1.1\r\nHost: localhost\r\n${lines}Connection: close\r\n\r\n`;
    // [name, header lines, status]
    const cases = [
      ['a million empty-valued lines', 'a:\r\n'.repeat(1_000_000), 431],
      ['a thousand lines of 20 bytes', `${'x'.repeat(16)}:\r\n`.repeat(1000), 431],
      ['one value of 17 KiB', `x-big: ${'v'.repeat(17 * 1024)}\r\n`, 431],
      ['a header just under the limit', `x-big: ${'v'.repeat(15 * 1024)}\r\n`, 200],
      ['three thousand empty-valued lines', 'a:\r\n'.repeat(3000), 200],
    ];
    for (const [name, lines, status] of cases) {
      const answer = await exchange(srv, request(lines));
      assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `), name);
    }
  });

  test('JSON bodies are recognised by their media type, whatever its case; look-alikes are refused', async () => {
    const token = alice.session.access_token;
    const body = JSON.stringify(textTransfer(alice.phone.device.id, alice.device.id));
    const cases = [
      ['application/json', 201],
      ['Application/JSON; charset=UTF-8', 201],
      ['application/json ;charset=utf-8', 201],
      ['application/jsonp', 415],
      ['application/json-seq', 415],
      ['application/json/x', 415],
      ['text/json', 415],
    ];
    for (const [type, status] of cases) {
      const r = await api(srv, '/api/transfers', { method: 'POST', token, body, headers: { 'Content-Type': type } });
      assert.equal(r.status, status, type);
    }
    const patch = (type) =>
      api(srv, `/rest/v1/devices?id=eq.${alice.device.id}`, {
        method: 'PATCH',
        token,
        body: { last_seen: new Date().toISOString() },
        headers: { apikey: srv.anonKey, 'Content-Type': type },
      });
    assert.equal((await patch('application/jsonp')).status, 415);
    assert.equal((await patch('APPLICATION/JSON')).status, 204);
  });
});
