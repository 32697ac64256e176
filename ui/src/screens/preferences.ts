// The preferences the screens show and save: the account's when it has them, else the
// snapshot's, else the defaults. Saving one sends the whole record with that key changed.
import { DEFAULT_PREFERENCES } from '../catalogue';
import { call } from '../transport';
import type { Frame } from '../frame/context';
import type { Account, Preferences, Snapshot } from '../types';

export const PREFERENCES_SAVED = '通知设置已保存';

export function currentPreferences(snapshot: Snapshot | null, account: Account | null): Preferences {
  return account?.preferences ?? snapshot?.settings?.preferences ?? DEFAULT_PREFERENCES;
}

export function savePreference<K extends keyof Preferences>(frame: Frame, key: K, value: Preferences[K]): void {
  if (!frame.requireAccount()) return;
  const next: Preferences = { ...currentPreferences(frame.snapshot, frame.account), [key]: value };
  void frame.run(key, () => call('SavePreferences', next), PREFERENCES_SAVED);
}
