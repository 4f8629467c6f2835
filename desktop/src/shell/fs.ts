import { binaryRoute, binaryRouteBytes, invoke, invokeVoid } from './core';
import type { Directory } from './path';

export interface FsOptions {
  /** Resolve a relative path against this folder. */
  baseDir?: Directory;
}

export interface WriteFileOptions extends FsOptions {
  append?: boolean;
  create?: boolean;
  /** Never replace what is at the path: the write fails with "File exists". */
  createNew?: boolean;
}

/**
 * Reads a whole file as bytes. The bytes travel over the binary route (the
 * shell's byte channel, or the app scheme), never as JSON; a refusal
 * rejects with the shell's error text.
 */
export async function readFile(path: string, options?: FsOptions): Promise<Uint8Array> {
  return new Uint8Array(await binaryRouteBytes(binaryRoute('plugin:fs|read_file', { path, options })));
}

/**
 * Writes bytes to a file (created or replaced unless `append`), over the
 * binary route. A whole file is replaced in one step: a write that fails
 * leaves the old file as it was.
 */
export async function writeFile(
  path: string,
  data: Uint8Array | ArrayBuffer,
  options?: WriteFileOptions,
): Promise<void> {
  await binaryRouteBytes(binaryRoute('plugin:fs|write_file', { path, options }), { method: 'POST', body: data });
}

export function readTextFile(path: string, options?: FsOptions): Promise<string> {
  return invoke<string>('plugin:fs|read_text_file', { path, options });
}

/** Writes the text as UTF-8 without a byte-order mark. */
export function writeTextFile(path: string, data: string, options?: WriteFileOptions): Promise<void> {
  return invokeVoid('plugin:fs|write_text_file', { path, data, options });
}

/** What `stat` tells of a path (links followed); times in ms since the epoch. */
export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number;
  atime: number;
  birthtime: number | null;
  readonly: boolean;
  mode: number;
}

export function stat(path: string, options?: FsOptions): Promise<FileInfo> {
  return invoke<FileInfo>('plugin:fs|stat', { path, options });
}

export function exists(path: string, options?: FsOptions): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', { path, options });
}
