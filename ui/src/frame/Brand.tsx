import { Bell, Check } from 'lucide-preact';

export function BrandMark({ size = 34 }: { size?: number }) {
  return (
    <span class="brand-mark" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true">
      <Bell size={Math.round(size * 0.55)} strokeWidth={2.2} />
      <span class="brand-badge">
        <Check size={Math.round(size * 0.26)} strokeWidth={3.5} />
      </span>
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
