import { invokeVoid } from './core';

/** Ends the program with the exit code. */
export function exit(code = 0): Promise<void> {
  return invokeVoid('plugin:process|exit', { code });
}
