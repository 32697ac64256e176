import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, readStoredTheme, THEME_KEY } from './theme';

afterEach(() => vi.restoreAllMocks());

describe('theme from storage', () => {
  it.each([
    ['light', 'light', '#f3f5f8'],
    ['dark', 'dark', '#111318'],
    ['blue', 'dark', '#111318'],
    [null, 'dark', '#111318'],
  ])('stored %s gives %s', (stored, theme, color) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    const applied = applyTheme(readStoredTheme());
    expect(applied).toBe(theme);
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
    expect(document.querySelector<HTMLMetaElement>('meta[name="theme-color"]')!.content).toBe(color);
    expect(localStorage.getItem(THEME_KEY)).toBe(theme);
  });

  it('is dark, and still applied, when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(applyTheme(readStoredTheme())).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});
