// One notice at a time. A notice hides itself after a while; an error notice asked for
// again while the same one shows is left alone, so a repeating failure does not keep it up.

export interface Notice {
  id: number;
  message: string;
  error: boolean;
}

export const ERROR_NOTICE_MS = 9000;
export const NOTICE_MS = 5500;

export interface NoticeCenter {
  show(message: string, error?: boolean): void;
  dismiss(): void;
  dispose(): void;
}

export function createNoticeCenter(onChange: (notice: Notice | null) => void): NoticeCenter {
  let current: Notice | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let seq = 0;

  const dismiss = () => {
    clearTimeout(timer);
    timer = undefined;
    if (current) {
      current = null;
      onChange(null);
    }
  };

  return {
    show(message, error = false) {
      if (!message) return;
      if (error && current?.error && current.message === message) return;
      clearTimeout(timer);
      current = { id: ++seq, message, error };
      onChange(current);
      timer = setTimeout(dismiss, error ? ERROR_NOTICE_MS : NOTICE_MS);
    },
    dismiss,
    dispose() {
      clearTimeout(timer);
    },
  };
}

// Background errors come with every snapshot; each distinct text is shown once, and an
// empty text forgets the last one so that it shows again if it comes back.
export function createErrorReporter(showError: (text: string) => void): (text: string) => void {
  let lastShown = '';
  return (text) => {
    if (!text) {
      lastShown = '';
      return;
    }
    if (text === lastShown) return;
    lastShown = text;
    showError(text);
  };
}
