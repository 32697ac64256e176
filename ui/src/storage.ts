// Local storage that may be missing or throw (private windows, locked-down web views):
// reads fall back to null and writes are skipped.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Not remembered; the page goes on with the value in memory.
  }
}
