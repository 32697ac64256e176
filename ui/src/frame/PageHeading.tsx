import { RefreshCw } from 'lucide-preact';
import type { Page } from './context';
import { PAGE_META } from './meta';

interface PageHeadingProps {
  page: Page;
  busy: string;
  onRefresh(): void;
}

export function PageHeading({ page, busy, onRefresh }: PageHeadingProps) {
  const meta = PAGE_META[page];
  return (
    <div class="page-heading">
      <div class="page-heading-text">
        <p class="eyebrow">{meta.eyebrow}</p>
        <h1 class="page-title">
          {meta.title}
          {page === 'overview' && <span class="accent-dot">.</span>}
        </h1>
        <p class="page-subtitle">{meta.subtitle}</p>
      </div>
      <button type="button" class="button secondary" disabled={busy !== ''} onClick={onRefresh}>
        <RefreshCw size={15} aria-hidden="true" class={busy === 'refresh' ? 'spin' : undefined} />
        <span>刷新状态</span>
      </button>
    </div>
  );
}
