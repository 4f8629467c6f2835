// The cipher worker: makes, seals or opens one file's buffer off the page's
// thread, so that every window of the web process keeps answering
// meanwhile. A buffer comes in transferred and goes back transferred,
// sealed or opened; a new one goes out the same way.

import { runCipherRequest, type CipherRequest } from './secretbox-in-place';

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<CipherRequest>) => void) | null;
  postMessage(message: unknown, transfer: Transferable[]): void;
};

scope.onmessage = (event) => {
  const reply = runCipherRequest(event.data);
  scope.postMessage(reply, 'buffer' in reply ? [reply.buffer] : []);
};
