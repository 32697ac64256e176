import { CircleCheck, CircleX, X } from 'lucide-preact';
import type { Notice } from '../frame/notices';

export function NoticeView({ notice, onDismiss }: { notice: Notice | null; onDismiss(): void }) {
  if (!notice) return null;
  const Icon = notice.error ? CircleX : CircleCheck;
  return (
    <div
      key={notice.id}
      class={notice.error ? 'notice error' : 'notice'}
      role={notice.error ? 'alert' : 'status'}
    >
      <Icon size={17} aria-hidden="true" class="notice-icon" />
      <span class="notice-text">{notice.message}</span>
      <button type="button" class="icon-button notice-dismiss" aria-label="关闭提示" onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
