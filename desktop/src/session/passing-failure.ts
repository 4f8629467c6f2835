// Which failures pass by themselves: the same operation, run again a while
// later, may well succeed. They are a request that got no answer (no
// network, a time-out), an answer of 5xx or 408, and what the place where a
// failure arose marked as passing: a realtime channel that closed, failed
// or timed out, an object store setting or credentials file that is
// missing (the user supplies it without a new build). Every other failure
// (a refusal, an answer that makes no sense, what a transfer's own content
// says) is final: the operation would fail the same way again.

import { FAILED_TO_FETCH } from './network';

/** A failure with the status of the answer it stands for; 0 when no answer came. */
export type AnswerFailure = Error & { status: number };

/** Marks the failure as one that passes by itself, and gives it back. */
export function passing<T>(failure: T): T {
  if (typeof failure === 'object' && failure !== null) (failure as { passing?: boolean }).passing = true;
  return failure;
}

/** The failure of an answer of `status` (0 for none), with `status` on it. */
export function answerFailure(message: string, status: number): AnswerFailure {
  return Object.assign(new Error(message), { status });
}

const passingStatus = (status: number) => status === 0 || status === 408 || status >= 500;

export function isPassingFailure(failure: unknown): boolean {
  if (typeof failure !== 'object' || failure === null) return false;
  const { passing: marked, status, message } = failure as { passing?: unknown; status?: unknown; message?: unknown };
  if (marked === true) return true;
  if (typeof status === 'number') return passingStatus(status);
  // What a request without an answer fails with (session/network.ts), and a
  // server error as the client library reports it (libraryFailureText).
  return typeof message === 'string' && message.includes(FAILED_TO_FETCH);
}
