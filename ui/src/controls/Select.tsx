import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ChevronDown } from 'lucide-preact';
import { t } from '../i18n/translator';
import { placeMenu, type Placement } from './placement';

export interface SelectOption {
  value: string;
  label: string;
}

interface SelectProps {
  id?: string;
  label: string;
  value: string;
  options: SelectOption[];
  disabled?: boolean;
  onChange(value: string): void;
}

export const TYPEAHEAD_MS = 700;

// A combobox button with a floating list. The focus stays on the button; the highlighted
// option is announced through aria-activedescendant.
export function Select({ id, label, value, options, disabled, onChange }: SelectProps) {
  const baseId = useId();
  const menuId = `${baseId}-menu`;
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const anchor = useRef({ top: 0, left: 0 });
  const typeahead = useRef({ buffer: '', at: 0 });

  const selectedIndex = options.findIndex((o) => String(o.value) === String(value));
  const shown = options[selectedIndex] ?? options[0];
  const start = selectedIndex >= 0 ? selectedIndex : 0;

  const openMenu = (index: number, keepBuffer = false) => {
    if (disabled || options.length === 0) return;
    if (!keepBuffer) typeahead.current.buffer = '';
    setHighlight(index);
    setOpen(true);
  };

  const choose = (index: number) => {
    setOpen(false);
    buttonRef.current?.focus();
    const option = options[index];
    if (option && String(option.value) !== String(value)) onChange(option.value);
  };

  const place = () => {
    const button = buttonRef.current;
    if (!button) return;
    const rect = button.getBoundingClientRect();
    const p = placeMenu(rect, window.innerWidth, window.innerHeight, options.length);
    if (!p) {
      setOpen(false);
      return;
    }
    anchor.current = { top: rect.top, left: rect.left };
    setPlacement(p);
  };

  useLayoutEffect(() => {
    if (open) place();
  }, [open, options.length]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  useEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (buttonRef.current?.contains(target) || menuRef.current?.contains(target));
    const onPointer = (e: Event) => {
      if (!inside(e.target)) setOpen(false);
    };
    const onScroll = (e: Event) => {
      if (inside(e.target) || !buttonRef.current) return;
      const rect = buttonRef.current.getBoundingClientRect();
      if (rect.top !== anchor.current.top || rect.left !== anchor.current.left) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('mousedown', onPointer, true);
    document.addEventListener('focusin', onPointer, true);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', place);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('mousedown', onPointer, true);
      document.removeEventListener('focusin', onPointer, true);
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', place);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const el = menuRef.current?.querySelector<HTMLElement>(`[data-index="${highlight}"]`);
    el?.scrollIntoView?.({ block: 'nearest' });
  }, [open, highlight]);

  const onTypeahead = (ch: string) => {
    const now = Date.now();
    const ta = typeahead.current;
    ta.buffer = now - ta.at < TYPEAHEAD_MS ? ta.buffer + ch.toLowerCase() : ch.toLowerCase();
    ta.at = now;
    // Labels are matched as the user reads them, in the language shown.
    const match = options.findIndex((o) => t(o.label).toLowerCase().includes(ta.buffer));
    if (open) {
      if (match >= 0) setHighlight(match);
    } else {
      openMenu(match >= 0 ? match : start, true);
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (disabled) return;
    const last = options.length - 1;
    switch (e.key) {
      case 'Tab':
        setOpen(false);
        return;
      case 'Escape':
        if (open) {
          e.preventDefault();
          e.stopPropagation();
          setOpen(false);
        }
        return;
      case 'ArrowDown':
      case 'ArrowUp':
      case 'Home':
      case 'End': {
        e.preventDefault();
        if (open) {
          const next =
            e.key === 'Home' ? 0 : e.key === 'End' ? last : highlight + (e.key === 'ArrowDown' ? 1 : -1);
          setHighlight(Math.max(0, Math.min(last, next)));
        } else {
          openMenu(e.key === 'Home' ? 0 : e.key === 'End' ? last : start);
        }
        return;
      }
      case 'Enter':
      case ' ':
        e.preventDefault();
        if (open) choose(highlight);
        else openMenu(start);
        return;
      default:
        if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) {
          e.preventDefault();
          onTypeahead(e.key);
        }
    }
  };

  return (
    <div class="select">
      <button
        ref={buttonRef}
        type="button"
        id={id}
        class="select-button"
        role="combobox"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={menuId}
        aria-activedescendant={open ? `${baseId}-${highlight}` : undefined}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openMenu(start))}
        onKeyDown={onKeyDown}
      >
        <span class="select-value">{shown?.label ?? ''}</span>
        <ChevronDown size={15} aria-hidden="true" class="select-chevron" />
      </button>
      {open && (
        <div
          ref={menuRef}
          id={menuId}
          role="listbox"
          aria-label={label}
          class={placement?.upward ? 'select-menu upward' : 'select-menu'}
          style={
            placement
              ? { top: `${placement.top}px`, left: `${placement.left}px`, width: `${placement.width}px`, maxHeight: `${placement.height}px` }
              : { visibility: 'hidden' }
          }
          onMouseDown={(e) => e.preventDefault()}
        >
          {options.map((o, i) => (
            <div
              key={o.value}
              id={`${baseId}-${i}`}
              data-index={i}
              role="option"
              aria-selected={i === selectedIndex}
              class={i === highlight ? 'select-option highlighted' : 'select-option'}
              onMouseMove={() => i !== highlight && setHighlight(i)}
              onClick={() => choose(i)}
            >
              {o.label}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
