// Follows a test mail until the service has sent it or given up on it.
import { errorText } from '../errors';
import type { NotificationStatus } from '../types';

export const TEST_MAIL_POLL_MS = 3000;

export interface TestMailDeps {
  call(op: string, id: string): Promise<unknown>;
  // maildir: where the service wrote the mail, when it tells (no relay sends it).
  sent(maildir?: string): void;
  failed(): void;
  error(text: string): void;
}

// Returns the stop operation; answers that arrive after it are dropped.
export function watchTestMail(id: string, deps: TestMailDeps): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const poll = async () => {
    let answer: NotificationStatus | null;
    try {
      answer = (await deps.call('NotificationStatus', id)) as NotificationStatus | null;
    } catch (e) {
      if (!stopped) deps.error(errorText(e));
      return;
    }
    if (stopped) return;
    const status = answer?.status;
    if (status === 'sent') deps.sent(typeof answer?.maildir === 'string' && answer.maildir !== '' ? answer.maildir : undefined);
    else if (status === 'failed' || status === 'suppressed') deps.failed();
    else timer = setTimeout(poll, TEST_MAIL_POLL_MS);
  };

  timer = setTimeout(poll, TEST_MAIL_POLL_MS);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
