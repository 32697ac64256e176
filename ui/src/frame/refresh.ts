// The refresh cycle: the snapshot, and while signed in the account and the history. One
// runs at a time; asking during one waits for that one instead of starting another.
import { errorText } from '../errors';
import type { Account, History, HistoryEvent, Snapshot } from '../types';

export interface RefreshDeps {
  call(op: string): Promise<unknown>;
  alive(): boolean;
  setSnapshot(snapshot: Snapshot): void;
  notify(message: string, error: boolean): void;
  reportError(text: string): void;
  setAccount(account: Account | null, events: HistoryEvent[]): void;
}

export function createRefresher(deps: RefreshDeps): () => Promise<void> {
  let running: Promise<void> | null = null;

  const once = async () => {
    let snapshot: Snapshot;
    try {
      snapshot = (await deps.call('Snapshot')) as Snapshot;
    } catch (e) {
      if (deps.alive()) deps.reportError(errorText(e));
      return;
    }
    if (!deps.alive()) return;
    deps.setSnapshot(snapshot);
    if (snapshot.notice) deps.notify(snapshot.notice, Boolean(snapshot.notice_error));
    if (!snapshot.logged_in) {
      deps.setAccount(null, []);
      deps.reportError(snapshot.error ?? '');
      return;
    }
    try {
      const [account, history] = await Promise.all([deps.call('Account'), deps.call('History')]);
      if (!deps.alive()) return;
      deps.setAccount(account as Account, (history as History | null)?.events ?? []);
      deps.reportError(snapshot.error ?? '');
    } catch (e) {
      // The account and the history keep what they had.
      if (deps.alive()) deps.reportError(errorText(e));
    }
  };

  return () => {
    running ??= once().finally(() => {
      running = null;
    });
    return running;
  };
}
