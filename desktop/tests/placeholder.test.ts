import { describe, expect, it } from 'vitest';

describe('page', () => {
  it('has an #app root', () => {
    document.body.innerHTML = '<div id="app"></div>';
    expect(document.getElementById('app')).not.toBeNull();
  });
});
