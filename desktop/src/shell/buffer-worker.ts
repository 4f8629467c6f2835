// Makes one large buffer off the page's thread and hands it over: the
// engine zeroes a new buffer as it makes it, and touching that much fresh
// memory holds a thread for a while (every window of the web process shares
// the page's one).

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<number>) => void) | null;
  postMessage(message: unknown, transfer: Transferable[]): void;
};

scope.onmessage = (event) => {
  try {
    const buffer = new ArrayBuffer(event.data);
    scope.postMessage(buffer, [buffer]);
  } catch (err) {
    scope.postMessage(err instanceof Error ? err.message : String(err), []);
  }
};
