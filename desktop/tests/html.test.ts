import { describe, expect, it } from 'vitest';
import { escapeHtml } from '../src/html';

describe('escapeHtml', () => {
  it.each([
    ['', ''],
    ['plain text', 'plain text'],
    ['a & b', 'a &amp; b'],
    ['<b>', '&lt;b&gt;'],
    ['say "hi"', 'say &quot;hi&quot;'],
    ["it's", "it's"],
    ['&amp;', '&amp;amp;'],
    ['&lt;script&gt;', '&amp;lt;script&amp;gt;'],
    ['Zorvu — Übertragung 📎', 'Zorvu — Übertragung 📎'],
    ['"><img src=x onerror=alert(1)>', '&quot;&gt;&lt;img src=x onerror=alert(1)&gt;'],
  ])('%j → %j', (input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });

  it('keeps an injected attribute value inside its double-quoted attribute', () => {
    const name = 'x" onmouseover="alert(1)" data-y="<script>alert(2)</script>';
    const host = document.createElement('div');
    host.innerHTML = `<span title="${escapeHtml(name)}">${escapeHtml(name)}</span>`;
    const span = host.querySelector('span')!;
    expect(span.getAttributeNames()).toEqual(['title']);
    expect(span.getAttribute('title')).toBe(name);
    expect(span.textContent).toBe(name);
    expect(host.querySelector('script')).toBeNull();
  });

  it('fails with a type error for anything but a string', () => {
    expect(() => escapeHtml(42 as unknown as string)).toThrow(TypeError);
  });
});
