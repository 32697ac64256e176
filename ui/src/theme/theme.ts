import type { Theme } from '../types';
import { readStored, writeStored } from '../storage';

export const THEME_KEY = 'quillmark.appearance';
export const THEME_COLORS: Record<Theme, string> = { dark: '#111318', light: '#f3f5f8' };

export function normaliseTheme(value: unknown): Theme {
  return value === 'light' ? 'light' : 'dark';
}

// Dark unless "light" was stored.
export function readStoredTheme(): Theme {
  return normaliseTheme(readStored(THEME_KEY));
}

export function applyTheme(value: unknown): Theme {
  const theme = normaliseTheme(value);
  document.documentElement.setAttribute('data-theme', theme);
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement('meta');
    meta.name = 'theme-color';
    document.head.append(meta);
  }
  meta.content = THEME_COLORS[theme];
  writeStored(THEME_KEY, theme);
  return theme;
}
