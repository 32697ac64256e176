// What the frame hands to every screen.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Account, Device, HistoryEvent, Language, Release, Snapshot, Theme } from '../types';
import type { Run } from './runner';

export type Page = 'overview' | 'activity' | 'settings' | 'account';
export const PAGES: Page[] = ['overview', 'activity', 'settings', 'account'];

export type DialogState =
  | null
  | { kind: 'login' }
  | { kind: 'help' }
  | { kind: 'logout' }
  | { kind: 'remove-device'; device: Device }
  // The Codex wizard, with a runtime pre-selected or none.
  | { kind: 'codex'; runtime: string };

export interface Frame {
  snapshot: Snapshot;
  account: Account | null;
  events: HistoryEvent[];
  page: Page;
  setPage(page: Page): void;
  dialog: DialogState;
  openDialog(dialog: Exclude<DialogState, null>): void;
  // Refused while an action runs.
  closeDialog(): void;
  busy: string;
  // For work that runs outside the action runner (the update button, the Codex wizard).
  setBusy(name: string): void;
  run: Run;
  // False, with the sign-in dialog opened, when no account is signed in.
  requireAccount(): boolean;
  notify(message: string, error?: boolean): void;
  refresh(): Promise<void>;
  // A snapshot obtained outside the refresh (RedetectAgents answers one).
  setSnapshot(snapshot: Snapshot): void;
  pendingTest: string;
  setPendingTest(id: string): void;
  release: Release | null;
  setRelease(release: Release | null): void;
  theme: Theme;
  setTheme(theme: Theme): void;
  language: Language;
  setLanguage(language: Language): void;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error('useFrame outside the frame');
  return frame;
}
