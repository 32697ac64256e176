// User actions run one at a time. While one runs, busy holds its name and every action
// control is disabled; a second request meanwhile is dropped.
import { errorText } from '../errors';

export interface RunnerDeps {
  busy(): string;
  setBusy(name: string): void;
  notify(message: string, error: boolean): void;
  refresh(): Promise<void>;
}

export type Run = (name: string, operation: () => Promise<unknown>, success?: string) => Promise<void>;

export function createActionRunner(deps: RunnerDeps): Run {
  return async (name, operation, success) => {
    if (deps.busy()) return;
    deps.setBusy(name);
    try {
      await operation();
      if (success) deps.notify(success, false);
      await deps.refresh();
    } catch (e) {
      deps.notify(errorText(e), true);
    } finally {
      deps.setBusy('');
    }
  };
}
