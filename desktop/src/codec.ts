// Bytes as text: the base64 of the transfer formats, the store and data URLs, the
// base64url of token payloads, UTF-8, and the lower-case hex of the random
// ids and secrets this desktop makes.

const BASE64_CHUNK = 0x8000;

/** Standard base64 (RFC 4648 alphabet) with "=" padding and no line breaks. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_CHUNK));
  }
  return btoa(binary);
}

/** Bytes put into a data URL at a time: a multiple of 3, so that the pieces' base64 joins into the whole's. */
export const DATA_URL_PIECE_BYTES = 3 * 256 * 1024;

/**
 * "data:", the MIME type, ";base64," and the standard base64 of the
 * bytes, made as one string from the base64 of pieces: the whole file is
 * never held as a string of bytes, nor its base64 as a string apart from
 * the address.
 */
export function dataUrl(mime: string, bytes: Uint8Array): string {
  const parts = [`data:${mime};base64,`];
  for (let at = 0; at < bytes.length; at += DATA_URL_PIECE_BYTES) parts.push(bytesToBase64(bytes.subarray(at, at + DATA_URL_PIECE_BYTES)));
  return parts.join('');
}

/**
 * Decodes base64: white space at both ends is removed, then the rest is
 * decoded by the forgiving rule of the web platform (ASCII white space
 * inside ignored, padding optional but never partial, the standard alphabet
 * only). Fails with "invalid_base64".
 */
export function base64ToBytes(text: string): Uint8Array {
  let binary: string;
  try {
    binary = atob(text.trim());
  } catch {
    throw new Error('invalid_base64');
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * Decodes base64url (RFC 4648 section 5, as in a JWT): "-" and "_" read as
 * "+" and "/", the "=" padding added up to a multiple of 4 characters, then
 * decoded as base64 above. Fails with "invalid_base64".
 */
export function base64UrlToBytes(text: string): Uint8Array {
  let base64 = text.replace(/-/g, '+').replace(/_/g, '/');
  if (base64.length % 4 !== 0) base64 += '='.repeat(4 - (base64.length % 4));
  return base64ToBytes(base64);
}

/** UTF-8 bytes as text; a byte sequence that is no UTF-8 becomes U+FFFD. */
export function utf8ToText(bytes: Uint8Array): string {
  return new TextDecoder().decode(bytes);
}

/** `byteCount` bytes from the secure random source, as 2 lower-case hex digits each. */
export function randomHex(byteCount: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(byteCount));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
