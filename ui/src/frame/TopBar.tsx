import { useEffect, useRef, useState } from 'preact/hooks';
import { ChevronRight, Copy, Minus, Plus, Square, X } from 'lucide-preact';
import { hostWindow } from './window';
import { dragRegion } from './drag';

export const MAXIMISE_SETTLE_MS = 80;

interface TopBarProps {
  title: string;
  email: string;
  windowButtons: boolean;
  onAvatar(): void;
  onClose(): void;
}

const stop = (e: Event) => e.stopPropagation();

export function WindowButtons({ onClose }: { onClose(): void }) {
  const [maximised, setMaximised] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const read = () =>
      void hostWindow.isMaximised().then((m) => {
        if (alive.current) setMaximised(m);
      });
    read();
    window.addEventListener('resize', read);
    return () => {
      alive.current = false;
      window.removeEventListener('resize', read);
    };
  }, []);

  const toggle = async () => {
    await hostWindow.toggleMaximise();
    // The host reports the new state only once the window manager has applied it.
    setTimeout(() => {
      void hostWindow.isMaximised().then((m) => {
        if (alive.current) setMaximised(m);
      });
    }, MAXIMISE_SETTLE_MS);
  };

  return (
    <div class="window-buttons" role="group" aria-label="窗口控制" onDblClick={stop} data-no-drag>
      <button type="button" class="window-button" aria-label="最小化窗口" title="最小化" onClick={() => void hostWindow.minimise()}>
        <Minus size={15} aria-hidden="true" />
      </button>
      {maximised ? (
        <button type="button" class="window-button" aria-label="还原窗口" title="还原" onClick={toggle}>
          <Copy size={13} aria-hidden="true" class="restore-glyph" />
        </button>
      ) : (
        <button type="button" class="window-button" aria-label="最大化窗口" title="最大化" onClick={toggle}>
          <Square size={12} aria-hidden="true" />
        </button>
      )}
      <button type="button" class="window-button close" aria-label="关闭窗口" title="关闭" onClick={onClose}>
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}

export function TopBar({ title, email, windowButtons, onAvatar, onClose }: TopBarProps) {
  const drag = dragRegion();
  const initial = email ? email.charAt(0).toUpperCase() : '';
  return (
    <header class="topbar" data-drag-region {...drag} onDblClick={() => void hostWindow.toggleMaximise()}>
      <div class="crumbs">
        <span class="crumb-root">工作空间</span>
        <ChevronRight size={14} aria-hidden="true" class="crumb-chevron" />
        <span class="crumb-current">{title}</span>
      </div>
      <div class="top-actions" onDblClick={stop} data-no-drag>
        <button
          type="button"
          class={email ? 'avatar' : 'avatar empty'}
          title={email || '登录账号'}
          aria-label={email || '登录账号'}
          onClick={onAvatar}
        >
          {email ? initial : <Plus size={15} aria-hidden="true" />}
        </button>
      </div>
      {windowButtons && <WindowButtons onClose={onClose} />}
    </header>
  );
}
