// The content of one send as the user puts it in: its four kinds, the text
// and URL typed or pasted from the clipboard, and the image or file picked
// from disk (read whole, at most 50 MB, laid out for sealing at once).

import { dataUrl } from '../codec';
import { invoke } from '../shell/core';
import { open } from '../shell/dialog';
import { readFile, stat } from '../shell/fs';
import { layOutForSealing } from '../transfer/file-cipher';
import { markPhase } from '../transfer/phase-marks';
import { mimeTypeForName } from '../transfer/send-transfer';
import type { SendContentType } from '../window-events';

export const MAX_TEXT_LENGTH = 10_000;
export const MAX_FILE_BYTES = 50 * 1024 * 1024;

/** The kinds of content, in the order the window offers them. */
export const CONTENT_TYPES: readonly SendContentType[] = ['text', 'url', 'image', 'file'];
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'bmp'];

export const isContentType = (value: unknown): value is SendContentType => CONTENT_TYPES.includes(value as SendContentType);

/** An absolute URL of any scheme. */
export function isValidUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

/** Typed text, cut at the limit. */
export const limitText = (text: string) => text.slice(0, MAX_TEXT_LENGTH);

/** The text fields of the window and the kind shown: what a paste changes. */
export interface TypedContent {
  contentType: SendContentType;
  textContent: string;
  urlContent: string;
}

/** The window's clipboard text, exactly as the native side reads it (anything but a string counts as none). */
export function readClipboard(): Promise<unknown> {
  return invoke<string>('read_clipboard');
}

/**
 * The fields after pasting `clip` into the text or the URL. Text is added
 * at the end, up to the limit. A URL field takes the trimmed clip when it
 * is a URL; any other clip (not blank) becomes the text instead, and the
 * window shows the text.
 */
export function pasted(into: 'text' | 'url', clip: string, fields: TypedContent): TypedContent {
  if (into === 'text') return { ...fields, textContent: limitText(fields.textContent + clip) };
  const trimmed = clip.trim();
  if (trimmed === '') return fields;
  if (isValidUrl(trimmed)) return { ...fields, urlContent: trimmed };
  return { contentType: 'text', urlContent: '', textContent: limitText(trimmed) };
}

/** The last piece of a path, split at "/" and "\"; "file" when it is empty. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() || 'file';
}

export interface PickedFile {
  name: string;
  bytes: Uint8Array;
}

export interface PickedImage extends PickedFile {
  /** The image's bytes as a data URL, for the preview. */
  dataUrl: string;
}

/**
 * Asks for a path and reads the file whole; one over 50 MB is refused
 * before it is read, by its size on disk (and again after the read, for a
 * file that grew meanwhile). A cancelled dialog gives null.
 */
async function pickFromDisk(filters?: { name: string; extensions: string[] }[]): Promise<PickedFile | null> {
  const picked: unknown = await open(filters ? { multiple: false, filters } : { multiple: false });
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (typeof path !== 'string' || path === '') return null;
  const tooLarge = () => new Error(`File is too large (max ${MAX_FILE_BYTES / (1024 * 1024)} MB).`);
  if ((await stat(path)).size > MAX_FILE_BYTES) throw tooLarge();
  markPhase('read.start');
  const bytes = await readFile(path);
  markPhase('read.end');
  if (bytes.length > MAX_FILE_BYTES) throw tooLarge();
  layOutForSealing(bytes);
  return { name: baseName(path), bytes };
}

/** An image of the picker's image types, with its preview. */
export async function chooseImage(): Promise<PickedImage | null> {
  const picked = await pickFromDisk([{ name: 'Images', extensions: IMAGE_EXTENSIONS }]);
  if (!picked) return null;
  return { ...picked, dataUrl: dataUrl(mimeTypeForName(picked.name), picked.bytes) };
}

/** Any file. */
export function chooseFile(): Promise<PickedFile | null> {
  return pickFromDisk();
}
