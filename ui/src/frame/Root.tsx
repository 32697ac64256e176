import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, currentTransportKind, onHostEvent } from '../transport';
import { errorText } from '../errors';
import { applyTheme, normaliseTheme } from '../theme/theme';
import { currentLanguage, LANGUAGE_EVENT, normaliseLanguage, setLanguage as applyLanguage } from '../i18n/translator';
import type { Account, CloseState, HistoryEvent, Language, Release, Snapshot, Theme } from '../types';
import { NoticeView } from '../controls/NoticeView';
import { FrameContext, PAGES, type DialogState, type Frame, type Page } from './context';
import { createErrorReporter, createNoticeCenter, type Notice } from './notices';
import { createRefresher } from './refresh';
import { createActionRunner } from './runner';
import { watchTestMail } from './testMail';
import { Sidebar } from './Sidebar';
import { TopBar } from './TopBar';
import { PageHeading } from './PageHeading';
import { LoadingScreen } from './LoadingScreen';
import { CloseDialog } from './CloseDialog';
import { PAGE_META } from './meta';
import { AccountPage, ActivityPage, OverviewPage, SettingsPage } from './pages';
import { RootDialog } from './RootDialog';
import { mailCanCome } from '../screens/overview/model';

export const REFRESH_MS = 15000;
export const CLOSE_EVENT = 'quillmark:close-requested';
export const TEST_SENT = '邮件服务已接收测试邮件，请查看收件箱。';
// No relay sends the service's mail: it is in a folder on that computer, not an inbox.
export const testInMaildir = (maildir: string) => `测试邮件已写入通知服务的 Maildir：${maildir}`;
export const TEST_FAILED = '测试邮件未能发送，请检查邮件设置。';

const PAGE_VIEWS: Record<Page, () => preact.JSX.Element> = {
  overview: OverviewPage,
  activity: ActivityPage,
  settings: SettingsPage,
  account: AccountPage,
};

function asCloseState(payload: unknown): CloseState | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Partial<CloseState>;
  return { requested: true, tray_ready: Boolean(p.tray_ready) };
}

interface RootProps {
  initialPage?: string;
  initialCloseRequest?: CloseState | null;
}

export function Root({ initialPage, initialCloseRequest = null }: RootProps) {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [account, setAccount] = useState<Account | null>(null);
  const [events, setEvents] = useState<HistoryEvent[]>([]);
  const [page, setPage] = useState<Page>(
    PAGES.includes(initialPage as Page) ? (initialPage as Page) : 'overview',
  );
  const [dialog, setDialog] = useState<DialogState>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusyState] = useState('');
  const [pendingTest, setPendingTest] = useState('');
  const [release, setRelease] = useState<Release | null>(null);
  const [theme, setThemeState] = useState<Theme>(() =>
    normaliseTheme(document.documentElement.getAttribute('data-theme')),
  );
  const [language, setLanguageState] = useState<Language>(currentLanguage());
  const [closeRequest, setCloseRequest] = useState<CloseState | null>(initialCloseRequest);
  const [focusTarget, setFocusTarget] = useState('');

  // Latest values for callbacks that outlive a drawing.
  const alive = useRef(true);
  const busyRef = useRef('');
  const themeRef = useRef(theme);
  const snapshotRef = useRef<Snapshot | null>(null);

  const core = useMemo(() => {
    const notices = createNoticeCenter((n) => alive.current && setNotice(n));
    const notify = (message: string, error = false) => notices.show(message, error);
    const reportError = createErrorReporter((text) => notify(text, true));
    const setBusy = (name: string) => {
      busyRef.current = name;
      if (alive.current) setBusyState(name);
    };
    const setTheme = (value: Theme) => {
      themeRef.current = value;
      setThemeState(value);
    };
    const adoptSnapshot = (s: Snapshot) => {
      snapshotRef.current = s;
      setSnapshot(s);
      const wanted = s.settings?.theme;
      if (typeof wanted === 'string' && wanted !== '' && normaliseTheme(wanted) !== themeRef.current) {
        setTheme(normaliseTheme(wanted));
      }
      setCloseRequest((r) => (r ? { ...r, tray_ready: Boolean(s.tray_ready) } : r));
    };
    const refresh = createRefresher({
      call: (op) => call(op),
      alive: () => alive.current,
      setSnapshot: adoptSnapshot,
      notify,
      reportError,
      setAccount: (a, ev) => {
        setAccount(a);
        setEvents(ev);
      },
    });
    const run = createActionRunner({ busy: () => busyRef.current, setBusy, notify, refresh });
    return { notices, notify, setBusy, setTheme, adoptSnapshot, refresh, run };
  }, []);

  useEffect(() => {
    alive.current = true;
    void core.refresh();
    const timer = setInterval(() => void core.refresh(), REFRESH_MS);
    call('GetTheme').then(
      (answer) => {
        if (alive.current && typeof answer === 'string') core.setTheme(normaliseTheme(answer));
      },
      () => {},
    );
    const unsubscribe = onHostEvent(CLOSE_EVENT, (payload) => {
      const request = asCloseState(payload);
      if (alive.current && request) setCloseRequest(request);
    });
    call('GetCloseState').then(
      (answer) => {
        const state = answer as CloseState | null;
        if (alive.current && state?.requested) setCloseRequest({ requested: true, tray_ready: Boolean(state.tray_ready) });
      },
      () => {},
    );
    const onLanguage = (e: Event) => setLanguageState(normaliseLanguage((e as CustomEvent).detail));
    window.addEventListener(LANGUAGE_EVENT, onLanguage);
    return () => {
      alive.current = false;
      clearInterval(timer);
      unsubscribe();
      core.notices.dispose();
      window.removeEventListener(LANGUAGE_EVENT, onLanguage);
    };
  }, []);

  useEffect(() => {
    applyTheme(theme);
  }, [theme]);

  useEffect(() => {
    if (!pendingTest) return;
    return watchTestMail(pendingTest, {
      call: (op, id) => call(op, id),
      sent: (maildir) => {
        setPendingTest('');
        core.notify(maildir ? testInMaildir(maildir) : TEST_SENT);
        void core.refresh();
      },
      failed: () => {
        setPendingTest('');
        core.notify(TEST_FAILED, true);
      },
      error: (text) => {
        setPendingTest('');
        core.notify(text, true);
      },
    });
  }, [pendingTest]);

  // After the close dialog sent the user to a setting: bring that control into view.
  useEffect(() => {
    if (!focusTarget) return;
    const el = document.getElementById(focusTarget);
    if (el) {
      el.scrollIntoView?.({ block: 'center' });
      el.focus();
    }
    setFocusTarget('');
  }, [focusTarget, page]);

  const closeDialog = () => {
    if (!busyRef.current) setDialog(null);
  };

  const closeOutcome = async (operation: () => Promise<unknown>, after?: () => void) => {
    try {
      await operation();
    } catch (e) {
      core.notify(errorText(e), true);
      return;
    }
    if (!alive.current) return;
    setCloseRequest(null);
    after?.();
    void core.refresh();
  };

  const closeWindow = () => void call('CloseWindow').catch((e) => core.notify(errorText(e), true));

  if (!snapshot) {
    return (
      <>
        <LoadingScreen onClose={closeWindow} />
        <div class="notice-area loading">
          <NoticeView notice={notice} onDismiss={core.notices.dismiss} />
        </div>
      </>
    );
  }

  const email = account?.user?.email ?? '';
  const frame: Frame = {
    snapshot,
    account,
    events,
    page,
    setPage,
    dialog,
    openDialog: setDialog,
    closeDialog,
    busy,
    setBusy: core.setBusy,
    run: core.run,
    requireAccount() {
      if (snapshotRef.current?.logged_in) return true;
      setDialog({ kind: 'login' });
      return false;
    },
    notify: core.notify,
    refresh: core.refresh,
    setSnapshot: core.adoptSnapshot,
    pendingTest,
    setPendingTest,
    release,
    setRelease,
    theme,
    setTheme: core.setTheme,
    language,
    // The instance keeps the choice too: the mails and the command line follow it, and a
    // browser's storage belongs to one address only.
    setLanguage: (l) => {
      const chosen = applyLanguage(l);
      void call('SetLanguage', chosen).catch(() => {});
    },
  };
  const PageView = PAGE_VIEWS[page];

  return (
    <FrameContext.Provider value={frame}>
      <div class="shell">
        <Sidebar
          page={page}
          queued={snapshot.queued ?? 0}
          loggedIn={snapshot.logged_in}
          healthy={mailCanCome(snapshot)}
          onPage={setPage}
          onHelp={() => setDialog({ kind: 'help' })}
        />
        <div class="main">
          <TopBar
            title={PAGE_META[page].title}
            email={email}
            // A browser draws its own; there the buttons would only stop the instance.
            windowButtons={snapshot.os !== 'darwin' && currentTransportKind() !== 'http'}
            onAvatar={() => (account ? setPage('account') : setDialog({ kind: 'login' }))}
            onClose={closeWindow}
          />
          <main class="content">
            <div class="page">
              {/* The runner refreshes after every action, so the action itself is empty. */}
              <PageHeading page={page} busy={busy} onRefresh={() => void core.run('refresh', async () => {})} />
              <PageView />
            </div>
          </main>
          <div class="notice-area">
            <NoticeView notice={notice} onDismiss={core.notices.dismiss} />
          </div>
        </div>
        {dialog && <RootDialog dialog={dialog} active={!closeRequest} onClose={closeDialog} />}
        {closeRequest && (
          <CloseDialog
            request={closeRequest}
            onResolve={(choice, remember) => closeOutcome(() => call('ResolveClose', choice, remember))}
            onCancel={() => closeOutcome(() => call('CancelClose'))}
            onOpenSettings={() =>
              closeOutcome(
                () => call('CancelClose'),
                () => {
                  setDialog(null);
                  setPage('settings');
                  setFocusTarget('close-behavior');
                },
              )
            }
          />
        )}
      </div>
    </FrameContext.Provider>
  );
}
