import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './helpers/server.mjs';

describe('web pages, CORS and bad requests', () => {
  let srv;
  before(async () => (srv = await startServer()));
  after(() => srv.stop());

  test('help and contact are HTML pages', async () => {
    for (const path of ['/help', '/contact']) {
      const res = await fetch(srv.url + path);
      assert.equal(res.status, 200);
      assert.match(res.headers.get('content-type'), /^text\/html/);
      assert.match(await res.text(), /<h1>/);
    }
  });

  test('every answer admits the app origin, errors and preflights included', async () => {
    const origin = 'app://localhost';
    const notFound = await fetch(srv.url + '/api/nothing-here', { headers: { Origin: origin } });
    assert.equal(notFound.status, 404);
    assert.equal(notFound.headers.get('access-control-allow-origin'), origin);
    assert.deepEqual(await notFound.json(), { error: 'not_found', message: 'No such route.' });

    const pre = await fetch(srv.url + '/storage/v1/s3/transfers/a/b.enc', {
      method: 'OPTIONS',
      headers: {
        Origin: origin,
        'Access-Control-Request-Method': 'PUT',
        'Access-Control-Request-Headers': 'authorization, x-amz-date, x-amz-content-sha256, content-type, x-other',
      },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), origin);
    assert.equal(pre.headers.get('access-control-allow-headers'), 'authorization, x-amz-date, x-amz-content-sha256, content-type');

    const foreign = await fetch(srv.url + '/help', { headers: { Origin: 'https://evil.example' } });
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
  });

  test('a malformed request line is answered 400 and the server keeps serving', async () => {
    const tls = await import('node:tls');
    const { port } = new URL(srv.url);
    const answer = await new Promise((resolve, reject) => {
      const socket = tls.connect({ host: 'localhost', port: Number(port), servername: 'localhost' }, () => {
        socket.write('GET /help HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n');
      });
      let data = '';
      socket.on('data', (d) => (data += d));
      socket.on('end', () => resolve(data));
      socket.on('error', reject);
    });
    assert.match(answer, /^HTTP\/1\.1 400/);
    assert.equal((await fetch(srv.url + '/help')).status, 200);
  });
});
