// The sign-in window (label `auth`): sign in, or create an account, with a
// one-time code that the hosted backend e-mails. Each request goes through a
// throwaway backend client of its own; the only thing the window stores is
// the new session, after a successful code check, before it tells `main`
// and closes itself.

import { escapeHtml } from '../html';
import { saveSession, type Session } from '../session/auth-store';
import { libraryFailureText, loadBackendConfig, toStoredSession, withThrowawayClient } from '../session/backend-client';
import { authWindowTitle, type AuthMode } from '../session/open-auth-window';
import { errorText } from '../shell/core';
import { getCurrentWindow } from '../shell/window';
import { emitAuthChanged, notifyLocalAuthListeners } from '../window-events';
import { addShellClass, type WindowClass } from './window-class';

export type AuthStep = 'email' | 'otp';
export type AuthBusyState = 'idle' | 'send-code' | 'verify' | 'resend';
export type StatusKind = 'error' | 'info' | '';

export const RESEND_COUNTDOWN_SECONDS = 60;
export const CODE_LENGTH = 6;

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const TEXTS = {
  emailRequired: 'Email is required',
  emailInvalid: 'Please enter a valid email address',
  codeSent: 'Check your email for a verification code.',
  codeNeeded: 'Enter the 6-digit code from your email',
  codeResent: 'A new code has been sent.',
  noSession: 'Sign-in did not return a session',
  signedInToast: 'Signed in',
} as const;

/** Throws the message of the first missing backend setting. */
export function assertBackendConfig(): void {
  loadBackendConfig();
}

export function isValidEmail(text: string): boolean {
  return EMAIL_PATTERN.test(text);
}

/** Asks the backend to e-mail a one-time code; with `shouldCreateUser` an address without an account gets one. */
export async function sendEmailOtp(email: string, shouldCreateUser: boolean): Promise<void> {
  const { error } = await withThrowawayClient((client) =>
    client.auth.signInWithOtp({ email: email.trim(), options: { shouldCreateUser } }),
  );
  if (error) throw new Error(libraryFailureText(error, 'send_code_failed'));
}

/** Checks a one-time code (its digits, which must be 6) and gives the new session. */
export async function verifyEmailOtp(email: string, code: string): Promise<Session> {
  const token = code.replace(/\D/g, '');
  if (token.length !== CODE_LENGTH) throw new Error(TEXTS.codeNeeded);
  const { data, error } = await withThrowawayClient((client) =>
    client.auth.verifyOtp({ email: email.trim(), token, type: 'email' }),
  );
  if (error) throw new Error(libraryFailureText(error, 'verify_code_failed'));
  if (!data.session || !data.session.user) throw new Error(TEXTS.noSession);
  return toStoredSession(data.session);
}

/** The content of a busy button: the spinner and the text. */
export function busyLabel(text: string): string {
  return `<span class="auth-btn-inner"><span class="auth-btn-spinner" aria-hidden="true"></span><span>${escapeHtml(text)}</span></span>`;
}

function disabledAttr(disabled: boolean): string {
  return disabled ? ' disabled' : '';
}

export class NativeAuthWindow implements WindowClass {
  mode: AuthMode;
  step: AuthStep = 'email';
  /** The trimmed address the last code was sent to. */
  email = '';
  busy: AuthBusyState = 'idle';
  resendSeconds = 0;
  resendInterval: ReturnType<typeof setInterval> | null = null;
  container: HTMLElement | null = null;
  private statusText = '';
  private statusKind: StatusKind = '';

  constructor(mode: AuthMode) {
    this.mode = mode;
  }

  mount(container: HTMLElement): void {
    this.container = container;
    addShellClass(container, 'is-auth-shell');
    try {
      assertBackendConfig();
    } catch (err) {
      container.innerHTML = this.configurationCard(errorText(err));
      return;
    }
    this.render();
    this.attachListeners();
  }

  clearResendTimer(): void {
    if (this.resendInterval !== null) clearInterval(this.resendInterval);
    this.resendInterval = null;
  }

  startResendCountdown(): void {
    this.clearResendTimer();
    this.resendSeconds = RESEND_COUNTDOWN_SECONDS;
    this.runCountdown();
  }

  /** Shows the status line's text (as plain text) with its kind. */
  setStatus(text: string, kind: StatusKind): void {
    this.statusText = text;
    this.statusKind = kind;
    this.showStatus();
  }

  render(): void {
    const root = this.container;
    if (!root) return;
    const heading = this.mode === 'sign-up' ? 'Create account' : 'Sign in';
    const sub = this.step === 'email' ? 'We’ll email you a one-time code.' : `Enter the code sent to ${escapeHtml(this.email)}`;
    root.innerHTML = `
      <div class="auth-window">
        <div class="auth-header">
          <img class="auth-logo" src="/logo.png" alt="" width="40" height="40">
          <h1 class="auth-title">${heading}</h1>
          <p class="auth-sub">${sub}</p>
        </div>
        <div id="auth-status" class="auth-status" role="status" aria-live="polite"></div>
        ${this.step === 'email' ? this.emailForm() : this.otpForm()}
        <div class="auth-footer">${this.footerLink()}</div>
      </div>`;
    this.showStatus();
    if (this.step === 'otp' && this.resendSeconds > 0 && this.resendInterval === null) this.runCountdown();
  }

  attachListeners(): void {
    const root = this.container;
    if (!root) return;
    root.querySelector('#auth-email-form')?.addEventListener('submit', (event) => {
      event.preventDefault();
      void this.onEmailSubmit();
    });
    root.querySelector('#auth-otp-form')?.addEventListener('submit', (event) => {
      event.preventDefault();
      void this.onOtpSubmit();
    });
    root.querySelector('#auth-back-email')?.addEventListener('click', () => {
      this.busy = 'idle';
      this.step = 'email';
      this.clearResendTimer();
      this.resendSeconds = 0;
      this.setStatus('', '');
      this.update();
    });
    root.querySelector('#auth-resend')?.addEventListener('click', () => void this.onResend());
    root.querySelector('#auth-switch-signin')?.addEventListener('click', () => this.switchMode('sign-in'));
    root.querySelector('#auth-switch-signup')?.addEventListener('click', () => this.switchMode('sign-up'));
    const otp = root.querySelector<HTMLInputElement>('#auth-otp');
    otp?.addEventListener('input', () => {
      const digits = otp.value.replace(/\D/g, '').slice(0, CODE_LENGTH);
      if (otp.value !== digits) otp.value = digits;
    });
  }

  async onEmailSubmit(): Promise<void> {
    const field = this.container?.querySelector<HTMLInputElement>('#auth-email');
    if (!field || this.busy !== 'idle') return;
    const address = field.value.trim();
    if (address === '') return this.setStatus(TEXTS.emailRequired, 'error');
    if (!isValidEmail(address)) return this.setStatus(TEXTS.emailInvalid, 'error');
    this.busy = 'send-code';
    this.setStatus('', '');
    this.update();
    try {
      await sendEmailOtp(address, this.mode === 'sign-up');
    } catch (err) {
      this.busy = 'idle';
      this.setStatus(errorText(err), 'error');
      this.update();
      return;
    }
    this.email = address;
    this.step = 'otp';
    this.busy = 'idle';
    this.setStatus(TEXTS.codeSent, 'info');
    this.startResendCountdown();
    this.update();
    this.container?.querySelector<HTMLInputElement>('#auth-otp')?.focus();
  }

  async onOtpSubmit(): Promise<void> {
    const field = this.container?.querySelector<HTMLInputElement>('#auth-otp');
    if (!field || this.busy !== 'idle') return;
    const code = field.value.trim();
    if (code.replace(/\D/g, '').length !== CODE_LENGTH) return this.setStatus(TEXTS.codeNeeded, 'error');
    this.busy = 'verify';
    this.setStatus('', '');
    this.update();
    try {
      const session = await verifyEmailOtp(this.email, code);
      await saveSession(session);
      notifyLocalAuthListeners();
      await emitAuthChanged({ toast: TEXTS.signedInToast });
      this.clearResendTimer();
      await getCurrentWindow().close();
    } catch (err) {
      this.busy = 'idle';
      this.setStatus(errorText(err), 'error');
      this.update();
    }
  }

  async onResend(): Promise<void> {
    if (this.resendSeconds > 0 || this.busy !== 'idle' || this.email === '') return;
    this.busy = 'resend';
    this.setStatus('', '');
    this.update();
    try {
      await sendEmailOtp(this.email, this.mode === 'sign-up');
      this.setStatus(TEXTS.codeResent, 'info');
      this.startResendCountdown();
    } catch (err) {
      this.setStatus(errorText(err), 'error');
    }
    this.busy = 'idle';
    this.update();
  }

  private update(): void {
    this.render();
    this.attachListeners();
  }

  private switchMode(mode: AuthMode): void {
    this.busy = 'idle';
    this.mode = mode;
    this.step = 'email';
    this.clearResendTimer();
    this.resendSeconds = 0;
    this.setStatus('', '');
    try {
      getCurrentWindow()
        .setTitle(authWindowTitle(mode))
        .catch(() => undefined);
    } catch {
      // Without a window to retitle the switch goes on.
    }
    this.update();
  }

  private runCountdown(): void {
    this.resendInterval = setInterval(() => this.tick(), 1000);
  }

  private tick(): void {
    this.resendSeconds = Math.max(0, this.resendSeconds - 1);
    const label = this.container?.querySelector('#auth-resend-label');
    if (this.resendSeconds > 0) {
      if (label) label.textContent = `Resend code (${this.resendSeconds}s)`;
      return;
    }
    this.clearResendTimer();
    if (label) label.textContent = 'Resend code';
    const button = this.container?.querySelector<HTMLButtonElement>('#auth-resend');
    if (button) button.disabled = this.busy === 'verify' || this.busy === 'resend';
  }

  private showStatus(): void {
    const line = this.container?.querySelector('#auth-status');
    if (!line) return;
    line.textContent = this.statusText;
    line.classList.remove('auth-status--error', 'auth-status--info');
    if (this.statusKind) line.classList.add(`auth-status--${this.statusKind}`);
  }

  private emailForm(): string {
    const sending = this.busy === 'send-code';
    return `
        <form id="auth-email-form" class="auth-form">
          <label class="auth-label" for="auth-email">Email</label>
          <input id="auth-email" class="auth-input" type="email" autocomplete="email" placeholder="you@example.com" required${disabledAttr(sending)}>
          <button type="submit" id="auth-email-submit" class="auth-btn auth-btn-primary"${disabledAttr(sending)}${sending ? ' aria-busy="true"' : ''}>${sending ? busyLabel('Sending…') : 'Continue'}</button>
        </form>`;
  }

  private otpForm(): string {
    const verifying = this.busy === 'verify';
    const resending = this.busy === 'resend';
    const locked = verifying || resending;
    const resendContent = resending
      ? `<span class="auth-btn-spinner" aria-hidden="true"></span><span>Sending…</span>`
      : `<span id="auth-resend-label" class="auth-resend-label">${this.resendSeconds > 0 ? `Resend code (${this.resendSeconds}s)` : 'Resend code'}</span>`;
    return `
        <form id="auth-otp-form" class="auth-form">
          <label class="auth-label" for="auth-otp">Verification code</label>
          <input id="auth-otp" class="auth-input auth-input-otp" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="6" placeholder="000000" required${disabledAttr(locked)}>
          <button type="submit" id="auth-otp-submit" class="auth-btn auth-btn-primary"${disabledAttr(locked)}${verifying ? ' aria-busy="true"' : ''}>${verifying ? busyLabel('Verifying…') : 'Verify and continue'}</button>
          <div class="auth-row">
            <button type="button" id="auth-back-email" class="auth-link"${disabledAttr(locked)}>Different email</button>
            <button type="button" id="auth-resend" class="auth-link${resending ? ' auth-link--with-spinner' : ''}"${disabledAttr(this.resendSeconds > 0 || locked)}${resending ? ' aria-busy="true"' : ''}>${resendContent}</button>
          </div>
        </form>`;
  }

  private footerLink(): string {
    return this.mode === 'sign-up'
      ? '<button type="button" id="auth-switch-signin" class="auth-link">Already have an account? Sign in</button>'
      : '<button type="button" id="auth-switch-signup" class="auth-link">Need an account? Sign up</button>';
  }

  private configurationCard(message: string): string {
    return `
      <div class="auth-window auth-window--error">
        <h1 class="auth-title">Can’t sign in</h1>
        <p class="auth-sub">${escapeHtml(message)}</p>
        <p class="auth-sub">Set <code class="auth-code">VITE_SUPABASE_URL</code> and <code class="auth-code">VITE_SUPABASE_ANON_KEY</code> in your desktop <code class="auth-code">.env</code> (see <code class="auth-code">.env.example</code>), then rebuild.</p>
      </div>`;
  }
}
