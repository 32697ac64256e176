import { Activity, CircleQuestionMark, CircleUser, LayoutGrid, SlidersHorizontal } from 'lucide-preact';
import type { Page } from './context';
import { PAGE_META } from './meta';
import { BrandMark, WordMark } from './Brand';
import { dragRegion } from './drag';

const ICONS = { overview: LayoutGrid, activity: Activity, settings: SlidersHorizontal, account: CircleUser };
const ENTRIES: Page[] = ['overview', 'activity', 'settings', 'account'];

interface SidebarProps {
  page: Page;
  queued: number;
  loggedIn: boolean;
  // Mail can come: the brand's check and the overview's green dot say so only then.
  healthy: boolean;
  onPage(page: Page): void;
  onHelp(): void;
}

export function Sidebar({ page, queued, loggedIn, healthy, onPage, onHelp }: SidebarProps) {
  const drag = dragRegion();
  return (
    <aside class="sidebar">
      <div class="brand" data-drag-region {...drag}>
        <BrandMark healthy={healthy} />
        <WordMark />
      </div>
      <div class="menu-label">
        <span>功能菜单</span>
        <span class="menu-tag">PERSONAL</span>
      </div>
      <nav class="nav" aria-label="主导航">
        <ul>
          {ENTRIES.map((id) => {
            const Icon = ICONS[id];
            const label = PAGE_META[id].title;
            return (
              <li key={id}>
                <button
                  type="button"
                  class={id === page ? 'nav-entry current' : 'nav-entry'}
                  aria-current={id === page ? 'page' : undefined}
                  title={label}
                  onClick={() => onPage(id)}
                >
                  <Icon size={17} aria-hidden="true" class="nav-icon" />
                  <span class="nav-label">{label}</span>
                  {id === 'overview' && healthy && <span class="nav-dot" aria-hidden="true" />}
                  {id === 'activity' && loggedIn && queued > 0 && <span class="nav-badge">{queued}</span>}
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      <button type="button" class="help-link" title="接入指南" onClick={onHelp}>
        <CircleQuestionMark size={16} aria-hidden="true" />
        <span class="help-label">接入指南</span>
      </button>
    </aside>
  );
}
