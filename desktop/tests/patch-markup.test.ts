import { describe, expect, it } from 'vitest';
import { patchChildren } from '../src/patch-markup';

function host(markup: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = markup;
  return el;
}

describe('patchChildren', () => {
  it.each([
    ['the same markup', '<p id="a" class="x">one</p><img src="/logo.png" alt="">', '<p id="a" class="x">one</p><img src="/logo.png" alt="">'],
    ['a changed text', '<p id="a">one</p>', '<p id="a">two</p>'],
    ['changed attributes', '<p id="a" class="x" title="t">one</p>', '<p id="a" class="y" data-n="1">one</p>'],
    ['more nodes at the end', '<p id="a">one</p>', '<p id="a">one</p><p>two</p>text'],
    ['fewer nodes at the end', '<p id="a">one</p><p>two</p>text', '<p id="a">one</p>'],
    ['markup in an svg', '<svg viewBox="0 0 24 24"><path d="M1 1"/></svg>', '<svg viewBox="0 0 24 24" class="icon"><path d="M2 2"/><circle r="1"/></svg>'],
    ['an emptied element', '<div id="list"><p>a</p><p>b</p></div>', '<div id="list"></div>'],
  ])('with %s ends with the markup given', (_name, before, after) => {
    const el = host(before);
    patchChildren(el, after);
    expect(el.innerHTML).toBe(host(after).innerHTML);
  });

  it('keeps the objects of elements that stay, also when their content changes', () => {
    const el = host('<div class="card"><img class="logo" src="/logo.png" alt=""><span class="status">0 devices</span><button id="qs">Send</button></div>');
    const [card, logo, status, button] = ['.card', '.logo', '.status', '#qs'].map((s) => el.querySelector(s));
    patchChildren(el, '<div class="card wide"><img class="logo" src="/logo.png" alt=""><span class="status">2 devices</span><button id="qs">Send</button></div>');
    // The very objects (toEqual would compare DOM nodes by their markup).
    expect(['.card', '.logo', '.status', '#qs'].every((s, i) => el.querySelector(s) === [card, logo, status, button][i])).toBe(true);
    expect(status!.textContent).toBe('2 devices');
  });

  it('replaces an element whose tag or id differs, so an id never passes to another element', () => {
    const el = host('<button id="sign-in-btn">Sign in</button><span>x</span>');
    const [signIn, span] = [...el.children];
    patchChildren(el, '<button id="settings-btn">Settings</button><div>x</div>');
    expect(el.children[0]).not.toBe(signIn);
    expect(el.children[1]).not.toBe(span);
    expect(signIn.id).toBe('sign-in-btn');
  });

  it('sets a checkbox to the state its markup gives, also after the user ticked it', () => {
    const el = host('<input type="checkbox" id="box">');
    const box = el.querySelector<HTMLInputElement>('#box')!;
    box.click();
    expect(box.checked).toBe(true);
    patchChildren(el, '<input type="checkbox" id="box">');
    expect(box.checked).toBe(false);
    patchChildren(el, '<input type="checkbox" id="box" checked>');
    expect(el.querySelector('#box')).toBe(box);
    expect(box.checked).toBe(true);
  });
});
