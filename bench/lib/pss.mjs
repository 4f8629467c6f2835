// The memory of the program as the benchmarks count it: the PSS of its
// process and of every process below it (the WebKit processes), from /proc.

import { readdirSync, readFileSync } from 'node:fs';

/** The children of every process, by parent pid. */
function childrenByParent() {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const ppid = Number(/^PPid:\s+(\d+)/m.exec(readFileSync(`/proc/${entry}/status`, 'utf8'))[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return children;
}

/** Each process of the tree under `pid` (itself included): { pid, name, pss } with pss in kB. */
export function processTree(pid) {
  const children = childrenByParent();
  const out = [];
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    try {
      const pss = Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]);
      out.push({ pid: p, name: readFileSync(`/proc/${p}/comm`, 'utf8').trim(), pss });
    } catch {
      // gone meanwhile
    }
    stack.push(...(children.get(p) ?? []));
  }
  return out;
}

/** The PSS in kB of the tree under `pid`, by process name. */
export function pssByProcess(pid) {
  const byName = new Map();
  for (const { name, pss } of processTree(pid)) byName.set(name, (byName.get(name) ?? 0) + pss);
  return byName;
}

/** The PSS in kB of the tree under `pid`. */
export const pssTree = (pid) => processTree(pid).reduce((sum, p) => sum + p.pss, 0);
