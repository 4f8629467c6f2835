// Work that measures the page waits until layout has settled: two animation
// frames after it was asked for, the first letting the browser apply what
// changed, the second running after that layout.

/**
 * A task that runs two animation frames after the last request for it; a
 * newer request replaces a pending one, so a burst of requests runs it once.
 */
export class AfterLayout {
  private first: number | null = null;
  private second: number | null = null;

  constructor(private readonly task: () => void) {}

  /** True while a request waits for its frames. */
  get pending(): boolean {
    return this.first !== null || this.second !== null;
  }

  schedule(): void {
    this.cancel();
    this.first = requestAnimationFrame(() => {
      this.first = null;
      this.second = requestAnimationFrame(() => {
        this.second = null;
        this.task();
      });
    });
  }

  /** Drops a pending request; the task does not run for it. */
  cancel(): void {
    if (this.first !== null) cancelAnimationFrame(this.first);
    if (this.second !== null) cancelAnimationFrame(this.second);
    this.first = null;
    this.second = null;
  }
}

/** Resolves two animation frames from now. */
export function afterLayout(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}
