// Clients made the way the desktop makes them (Part of the front end's
// backend client settings), pointed at a test server.
import { createClient } from '@supabase/supabase-js';

export function throwawayClient(srv) {
  return createClient(srv.url, srv.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  });
}

export function sharedClient(srv) {
  return createClient(srv.url, srv.anonKey, {
    auth: { persistSession: false, autoRefreshToken: true, detectSessionInUrl: false },
  });
}

// Signs in through the mailbox the way a person would: request a code, read
// it, verify it.
export async function signInWithOtp(srv, email, { create = true } = {}) {
  const client = throwawayClient(srv);
  const { error } = await client.auth.signInWithOtp({ email, options: { shouldCreateUser: create } });
  if (error) throw error;
  const { messages } = await srv.control(`mailbox?email=${encodeURIComponent(email)}`, { method: 'GET' });
  const code = messages.at(-1).code;
  const verified = await throwawayClient(srv).auth.verifyOtp({ email, token: code, type: 'email' });
  if (verified.error) throw verified.error;
  return verified.data.session;
}

export async function api(srv, path, { method = 'GET', token, body, headers = {} } = {}) {
  const res = await fetch(srv.url + path, {
    method,
    headers: {
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, json, text, headers: res.headers };
}
