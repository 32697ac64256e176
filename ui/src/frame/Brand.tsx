import { Bell, Check } from 'lucide-preact';

// healthy: the green check on the bell, only while mail can come.
export function BrandMark({ size = 34, healthy = false }: { size?: number; healthy?: boolean }) {
  return (
    <span class="brand-mark" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true">
      <Bell size={Math.round(size * 0.55)} strokeWidth={2.2} />
      {healthy && (
        <span class="brand-badge">
          <Check size={Math.round(size * 0.26)} strokeWidth={3.5} />
        </span>
      )}
    </span>
  );
}

// The word mark: the second half lighter, then a raised ®.
export function WordMark() {
  return (
    <span class="wordmark">
      Quill<span class="wordmark-light">mark</span>
      <sup>®</sup>
    </span>
  );
}
