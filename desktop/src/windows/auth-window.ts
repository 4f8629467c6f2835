import { escapeHtml } from '../html';
import { addShellClass, NOT_YET_AVAILABLE, type AuthMode, type WindowClass } from './window-class';

/** The sign-in window (window `auth`). Stand-in: the header of the address step. Mounts synchronously. */
export class NativeAuthWindow implements WindowClass {
  constructor(private readonly mode: AuthMode) {}

  mount(container: HTMLElement): void {
    addShellClass(container, 'is-auth-shell');
    const title = this.mode === 'sign-up' ? 'Create account' : 'Sign in';
    container.innerHTML = `
      <div class="auth-window">
        <div class="auth-header">
          <img class="auth-logo" src="/logo.png" alt="" width="40" height="40">
          <h1 class="auth-title">${escapeHtml(title)}</h1>
          <p class="auth-sub">${escapeHtml(NOT_YET_AVAILABLE)}</p>
        </div>
      </div>`;
  }
}
