import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { X } from 'lucide-preact';

interface DialogProps {
  label?: string;
  wide?: boolean;
  // False while another dialog lies above this one.
  active?: boolean;
  onClose(): void;
  children: ComponentChildren;
}

const FOCUSABLE = 'button, input, select, textarea, [tabindex="0"]';

function visible(el: HTMLElement): boolean {
  if (el.closest('[hidden],[inert]')) return false;
  const style = window.getComputedStyle(el);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && visible(el),
  );
}

// The modal frame every dialog sits in: a dimmed backdrop, a centred box with a close
// button, focus kept inside while it is the top dialog, and given back when it goes.
export function Dialog({ label = 'Quillmark 设置', wide, active = true, onClose, children }: DialogProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // Layout effects, so the focus moves within the same commit (passive cleanups wait for paint).
  useLayoutEffect(() => {
    if (!active) return;
    const before = document.activeElement as HTMLElement | null;
    const box = boxRef.current;
    if (box) (focusables(box)[0] ?? box).focus();
    return () => {
      if (before && before.isConnected && typeof before.focus === 'function') before.focus();
    };
  }, [active]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (!active) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (e.key !== 'Tab' || !boxRef.current) return;
    const list = focusables(boxRef.current);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const first = list[0]!;
    const last = list[list.length - 1]!;
    const at = document.activeElement;
    const inside = at instanceof Node && boxRef.current.contains(at);
    if (e.shiftKey && (at === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      class="backdrop"
      inert={!active}
      aria-hidden={active ? undefined : 'true'}
      onMouseDown={(e) => {
        if (active && e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={boxRef}
        class={wide ? 'dialog wide' : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
        {/* Last in order, so the focus starts on the dialog's own first control. */}
        <button type="button" class="icon-button dialog-close" aria-label="关闭对话框" onClick={() => onCloseRef.current()}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}
