// happy-dom for the page, with the runtime's own fetch: the front end talks
// to the local backend over real TLS, as the web view does, while happy-dom's
// fetch would apply the rules of a page at http://localhost:3000. The
// runtime's Blob goes with its fetch: a body made of happy-dom's Blob would
// go out as the text "[object Blob]".

import { builtinEnvironments, type Environment } from 'vitest/environments';

const RUNTIME_GLOBALS = ['fetch', 'Request', 'Response', 'Headers', 'FormData', 'Blob', 'AbortController', 'AbortSignal'] as const;

export default <Environment>{
  name: 'happy-dom-with-runtime-fetch',
  transformMode: 'web',
  async setup(global, options) {
    const kept = Object.fromEntries(RUNTIME_GLOBALS.map((name) => [name, global[name]]));
    const happyDom = await builtinEnvironments['happy-dom'].setup(global, options);
    Object.assign(global, kept);
    return {
      teardown: (g) => happyDom.teardown(g),
    };
  },
};
