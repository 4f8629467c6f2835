// The cipher worker: seals or opens one file buffer off the page's thread,
// so that every window of the web process keeps answering meanwhile. The
// buffer comes in transferred and goes back transferred, sealed or opened.

import { runCipherRequest, type CipherRequest } from './secretbox-in-place';

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<CipherRequest>) => void) | null;
  postMessage(message: unknown, transfer: Transferable[]): void;
};

scope.onmessage = (event) => {
  const reply = runCipherRequest(event.data);
  scope.postMessage(reply, 'buffer' in reply ? [reply.buffer] : []);
};
