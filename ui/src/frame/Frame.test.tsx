// What the screens get from the frame, seen from a screen standing in for the overview.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { sampleSnapshot } from '../preview';
import { previewTransport, setTransport } from '../transport';
import type { Snapshot } from '../types';
import { useFrame, type Frame } from './context';
import { TEST_FAILED, TEST_SENT, Root, testInMaildir } from './Root';
import { TEST_MAIL_POLL_MS } from './testMail';
import { fakeInstance, type Handler } from '../test-harness';

let frame: Frame;
vi.mock('./pages', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./pages')>()),
  OverviewPage: () => {
    frame = useFrame();
    return <p data-busy={frame.busy}>screen</p>;
  },
}));

const transport = (handlers: Record<string, Handler>) => fakeInstance(handlers).count;

const snapshot = (over: Partial<Snapshot> = {}): Snapshot => ({ ...sampleSnapshot('dark'), ...over });
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] }));
afterEach(() => {
  vi.useRealTimers();
  setTransport(previewTransport('dark'));
});

describe('frame for the screens', () => {
  it('refreshes every 15 seconds, and stops when the root goes', async () => {
    const count = transport({ Snapshot: () => snapshot() });
    const { unmount } = render(<Root />);
    await flush();
    expect(count('Snapshot')).toBe(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(15000 * 2)));
    expect(count('Snapshot')).toBe(3);
    unmount();
    await vi.advanceTimersByTimeAsync(15000 * 2);
    expect(count('Snapshot')).toBe(3);
  });

  it('gates account actions behind the sign-in dialog', async () => {
    transport({ Snapshot: () => snapshot({ logged_in: false }) });
    render(<Root />);
    await flush();
    let allowed = true;
    act(() => void (allowed = frame.requireAccount()));
    expect(allowed).toBe(false);
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('disables every action while one runs, and refuses to close a dialog meanwhile', async () => {
    transport({ Snapshot: () => snapshot(), EnableAgent: () => new Promise(() => {}) });
    render(<Root />);
    await flush();
    act(() => frame.openDialog({ kind: 'help' }));
    act(() => void frame.run('claude', () => new Promise(() => {})));
    expect(screen.getByText('screen').getAttribute('data-busy')).toBe('claude');
    expect((screen.getByRole('button', { name: '刷新状态', hidden: true }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it.each([
    [['queued', 'sent'], TEST_SENT, false, 2],
    [['queued', 'suppressed'], TEST_FAILED, true, 1],
  ])('watches a test mail: %j ends with %s', async (statuses, text, error, snapshots) => {
    const count = transport({ Snapshot: () => snapshot({ logged_in: false }), NotificationStatus: () => ({ status: statuses.shift() }) });
    render(<Root />);
    await flush();
    act(() => frame.setPendingTest('ntf_1'));
    await act(async () => void (await vi.advanceTimersByTimeAsync(TEST_MAIL_POLL_MS * 2)));
    expect(count('NotificationStatus')).toBe(2);
    expect(frame.pendingTest).toBe('');
    expect(screen.getByRole(error ? 'alert' : 'status').textContent).toContain(text);
    expect(count('Snapshot')).toBe(snapshots);
  });

  it('says where a test mail went when no relay sends the service mail', async () => {
    transport({ Snapshot: () => snapshot(), NotificationStatus: () => ({ status: 'sent', maildir: '/home/ada/.local/share/quillmark-server/mail' }) });
    render(<Root />);
    await flush();
    act(() => frame.setPendingTest('ntf_1'));
    await act(async () => void (await vi.advanceTimersByTimeAsync(TEST_MAIL_POLL_MS * 2)));
    const shown = screen.getByRole('status').textContent!;
    expect(shown).toContain(testInMaildir('/home/ada/.local/share/quillmark-server/mail'));
    expect(shown).not.toContain('收件箱');
  });

  it('stops watching when the test id is cleared', async () => {
    const count = transport({ Snapshot: () => snapshot(), NotificationStatus: () => ({ status: 'queued' }) });
    render(<Root />);
    await flush();
    act(() => frame.setPendingTest('ntf_1'));
    await act(async () => void (await vi.advanceTimersByTimeAsync(TEST_MAIL_POLL_MS * 2)));
    act(() => frame.setPendingTest(''));
    await act(async () => void (await vi.advanceTimersByTimeAsync(TEST_MAIL_POLL_MS * 3)));
    expect(count('NotificationStatus')).toBe(2);
  });
});
