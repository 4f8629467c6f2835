import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './helpers/server.mjs';
import { signInWithOtp, throwawayClient, sharedClient } from './helpers/clients.mjs';

function jwtPayload(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
}

describe('auth: one-time codes, sessions and refresh', () => {
  let srv;
  before(async () => (srv = await startServer()));
  after(() => srv.stop());

  test('a code request creates the user only when asked', async () => {
    const client = throwawayClient(srv);
    const refused = await client.auth.signInWithOtp({ email: 'nobody@example.com', options: { shouldCreateUser: false } });
    assert.equal(refused.error?.message, 'Signups not allowed for otp');
    assert.equal(refused.error?.code, 'otp_disabled');
    const { messages } = await srv.control('mailbox?email=nobody@example.com', { method: 'GET' });
    assert.equal(messages.length, 0);

    const created = await client.auth.signInWithOtp({ email: 'new@example.com', options: { shouldCreateUser: true } });
    assert.equal(created.error, null);
    const mail = await srv.control('mailbox?email=new@example.com', { method: 'GET' });
    assert.match(mail.messages[0].code, /^\d{6}$/);
    // Now that the account exists, sign-in mode gets a code too (a minute later: one code a minute).
    await srv.control('clock', { body: { advance_ms: 60_000 } });
    try {
      const again = await client.auth.signInWithOtp({ email: 'new@example.com', options: { shouldCreateUser: false } });
      assert.equal(again.error, null);
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
  });

  test('a code asked for again within a minute is refused with the wait, and the code sent still works', async () => {
    const email = 'flood@example.com';
    const client = throwawayClient(srv);
    assert.equal((await client.auth.signInWithOtp({ email })).error, null);
    const { messages } = await srv.control(`mailbox?email=${email}`, { method: 'GET' });
    for (let i = 0; i < 5; i++) {
      const again = await throwawayClient(srv).auth.signInWithOtp({ email });
      assert.equal(again.error?.status, 429);
      assert.equal(again.error?.code, 'over_email_send_rate_limit');
      const wait = Number(/^For security purposes, you can only request this after (\d+) seconds\.$/.exec(again.error.message)?.[1]);
      assert.ok(wait >= 1 && wait <= 60, again.error.message);
    }
    assert.equal((await srv.control(`mailbox?email=${email}`, { method: 'GET' })).messages.length, 1);
    const ok = await client.auth.verifyOtp({ email, token: messages[0].code, type: 'email' });
    assert.equal(ok.error, null);
  });

  test('guessing at one address ends at the hourly cap, however many new codes are asked for', async () => {
    const email = 'guessed@example.com';
    const client = throwawayClient(srv);
    let guesses = 0;
    let refused = null;
    try {
      for (let round = 0; round < 30 && !refused; round++) {
        assert.equal((await client.auth.signInWithOtp({ email })).error, null);
        const { messages } = await srv.control(`mailbox?email=${email}`, { method: 'GET' });
        const wrong = messages.at(-1).code === '000000' ? '111111' : '000000';
        for (let i = 0; i < 5 && !refused; i++) {
          const r = await client.auth.verifyOtp({ email, token: wrong, type: 'email' });
          if (r.error?.status === 429) refused = r.error;
          else guesses++;
        }
        await srv.control('clock', { body: { advance_ms: 60_000 } });
      }
      assert.ok(refused, 'the guesses were never capped');
      assert.ok(guesses <= 25, `${guesses} guesses`);
      assert.equal(refused.code, 'over_request_rate_limit');
      assert.match(refused.message, /\d+ seconds/);
      // The right code, too, waits until the budget allows a check again.
      assert.equal((await client.auth.signInWithOtp({ email })).error, null);
      const { messages } = await srv.control(`mailbox?email=${email}`, { method: 'GET' });
      assert.equal((await client.auth.verifyOtp({ email, token: messages.at(-1).code, type: 'email' })).error?.status, 429);
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
  });

  test('verify gives a session with the claims the client reads; a code works once', async () => {
    const email = 'verify@example.com';
    const client = throwawayClient(srv);
    await client.auth.signInWithOtp({ email, options: { shouldCreateUser: true } });
    const { messages } = await srv.control(`mailbox?email=${email}`, { method: 'GET' });
    const code = messages.at(-1).code;
    const wrong = await client.auth.verifyOtp({ email, token: code === '000000' ? '111111' : '000000', type: 'email' });
    assert.equal(wrong.error?.message, 'Token has expired or is invalid');
    assert.equal(wrong.error?.status, 403);

    const ok = await client.auth.verifyOtp({ email, token: code, type: 'email' });
    assert.equal(ok.error, null);
    const s = ok.data.session;
    assert.equal(s.user.email, email);
    assert.equal(typeof s.refresh_token, 'string');
    const claims = jwtPayload(s.access_token);
    assert.equal(claims.sub, s.user.id);
    assert.equal(claims.role, 'authenticated');
    assert.equal(claims.aud, 'authenticated');
    assert.ok(claims.exp > Date.now() / 1000 + 3000);

    const replay = await throwawayClient(srv).auth.verifyOtp({ email, token: code, type: 'email' });
    assert.equal(replay.error?.message, 'Token has expired or is invalid');
  });

  test('a code stops working after five wrong guesses', async () => {
    const email = 'guess@example.com';
    const client = throwawayClient(srv);
    await client.auth.signInWithOtp({ email });
    const { messages } = await srv.control(`mailbox?email=${email}`, { method: 'GET' });
    const code = messages.at(-1).code;
    const wrongCode = code === '123456' ? '654321' : '123456';
    for (let i = 0; i < 5; i++) await client.auth.verifyOtp({ email, token: wrongCode, type: 'email' });
    const late = await client.auth.verifyOtp({ email, token: code, type: 'email' });
    assert.equal(late.error?.message, 'Token has expired or is invalid');
  });

  test('an expired code is refused', async () => {
    const email = 'late@example.com';
    const client = throwawayClient(srv);
    await client.auth.signInWithOtp({ email });
    const { messages } = await srv.control(`mailbox?email=${email}`, { method: 'GET' });
    await srv.control('clock', { body: { advance_ms: 3601 * 1000 } });
    try {
      const late = await client.auth.verifyOtp({ email, token: messages.at(-1).code, type: 'email' });
      assert.equal(late.error?.message, 'Token has expired or is invalid');
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
  });

  test('refresh rotates the token; reuse within the interval gets the current token, after it ends the session', async () => {
    const first = await signInWithOtp(srv, 'rotate@example.com');
    const a = await throwawayClient(srv).auth.refreshSession({ refresh_token: first.refresh_token });
    assert.equal(a.error, null);
    assert.notEqual(a.data.session.refresh_token, first.refresh_token);

    // Another window presents the same old token at once: it gets the token
    // the first refresh issued, and both windows stay signed in.
    const b = await throwawayClient(srv).auth.refreshSession({ refresh_token: first.refresh_token });
    assert.equal(b.error, null);
    assert.equal(b.data.session.refresh_token, a.data.session.refresh_token);

    const c = await throwawayClient(srv).auth.refreshSession({ refresh_token: a.data.session.refresh_token });
    assert.equal(c.error, null);

    await srv.control('clock', { body: { advance_ms: 11_000 } });
    try {
      const reused = await throwawayClient(srv).auth.refreshSession({ refresh_token: first.refresh_token });
      assert.equal(reused.error?.message, 'Invalid Refresh Token: Already Used');
      // Reuse detection ended the whole session: its newest token is dead too.
      const dead = await throwawayClient(srv).auth.refreshSession({ refresh_token: c.data.session.refresh_token });
      assert.match(dead.error?.message ?? '', /Invalid Refresh Token/);
      const user = await throwawayClient(srv).auth.getUser(c.data.session.access_token);
      assert.ok(user.error);
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
  });

  test('an unknown refresh token is refused with a message', async () => {
    const r = await throwawayClient(srv).auth.refreshSession({ refresh_token: 'not-a-token' });
    assert.equal(r.error?.message, 'Invalid Refresh Token: Refresh Token Not Found');
  });

  test('set session with a live token signs in; with an expired token it refreshes first', async () => {
    const live = await signInWithOtp(srv, 'setsession@example.com');
    const client = sharedClient(srv);
    const events = [];
    client.auth.onAuthStateChange((event) => events.push(event));
    const set = await client.auth.setSession({ access_token: live.access_token, refresh_token: live.refresh_token });
    assert.equal(set.error, null);
    assert.ok(events.includes('SIGNED_IN'));
    await client.auth.stopAutoRefresh();

    // An access token that expired an hour ago: sign in with the clock moved back.
    await srv.control('clock', { body: { offset_ms: -7200 * 1000 } });
    const old = await signInWithOtp(srv, 'expired@example.com');
    await srv.control('clock', { body: { offset_ms: 0 } });
    assert.ok(jwtPayload(old.access_token).exp < Date.now() / 1000);
    const c2 = throwawayClient(srv);
    const events2 = [];
    c2.auth.onAuthStateChange((event) => events2.push(event));
    const refreshed = await c2.auth.setSession({ access_token: old.access_token, refresh_token: old.refresh_token });
    assert.equal(refreshed.error, null);
    assert.notEqual(refreshed.data.session.access_token, old.access_token);
    assert.ok(events2.includes('TOKEN_REFRESHED'));
  });

  test('get user needs a valid token; forged and expired tokens are refused', async () => {
    const s = await signInWithOtp(srv, 'getuser@example.com');
    const me = await throwawayClient(srv).auth.getUser(s.access_token);
    assert.equal(me.data.user.id, s.user.id);
    const [h, p] = s.access_token.split('.');
    const forgedPayload = Buffer.from(JSON.stringify({ ...jwtPayload(s.access_token), sub: 'someone-else' })).toString('base64url');
    const forged = await throwawayClient(srv).auth.getUser(`${h}.${forgedPayload}.${s.access_token.split('.')[2]}`);
    assert.equal(forged.error?.status, 403);
    await srv.control('clock', { body: { advance_ms: 3601 * 1000 } });
    try {
      const expired = await throwawayClient(srv).auth.getUser(s.access_token);
      assert.equal(expired.error?.status, 403);
    } finally {
      await srv.control('clock', { body: { offset_ms: 0 } });
    }
  });

  test('a wrong apikey is refused by the gateway; bad JSON is a clear 400', async () => {
    const res = await fetch(`${srv.url}/auth/v1/otp`, {
      method: 'POST',
      headers: { apikey: 'sb_publishable_wrong', 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: 'a@example.com' }),
    });
    assert.equal(res.status, 401);
    assert.equal((await res.json()).message, 'Invalid API key');
    const bad = await fetch(`${srv.url}/auth/v1/otp`, {
      method: 'POST',
      headers: { apikey: srv.anonKey, 'Content-Type': 'application/json' },
      body: '{"email":',
    });
    assert.equal(bad.status, 400);
    assert.equal((await bad.json()).code, 'bad_json');
  });
});
