import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { Select, TYPEAHEAD_MS } from './Select';
import { Dialog } from './Dialog';

const OPTIONS = [
  { value: 'ask', label: '每次询问' },
  { value: 'tray', label: 'Tray 隐藏' },
  { value: 'quit', label: 'Quit 退出' },
  { value: 'queue', label: 'Queue 队列' },
];

function setup(value = 'tray', disabled = false) {
  const onChange = vi.fn();
  const result = render(<Select id="close-behavior" label="关闭窗口时" value={value} options={OPTIONS} disabled={disabled} onChange={onChange} />);
  const button = screen.getByRole('combobox');
  button.focus();
  const highlighted = () => {
    const id = button.getAttribute('aria-activedescendant');
    return id ? document.getElementById(id)?.textContent : null;
  };
  const open = () => button.getAttribute('aria-expanded') === 'true';
  const press = (...keys: string[]) => keys.forEach((key) => fireEvent.keyDown(button, { key }));
  return { button, onChange, highlighted, open, press, result };
}

describe('select keyboard', () => {
  it.each([
    // keys from a closed menu, then what is open and highlighted
    [['ArrowDown'], true, 'Tray 隐藏'],
    [['ArrowUp'], true, 'Tray 隐藏'],
    [['Home'], true, '每次询问'],
    [['End'], true, 'Queue 队列'],
    [['Enter'], true, 'Tray 隐藏'],
    [[' '], true, 'Tray 隐藏'],
    [['ArrowDown', 'ArrowDown'], true, 'Quit 退出'],
    [['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown'], true, 'Queue 队列'],
    [['ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp'], true, '每次询问'],
    [['ArrowDown', 'End', 'Home'], true, '每次询问'],
    [['ArrowDown', 'Escape'], false, null],
    [['ArrowDown', 'Tab'], false, null],
    [['Tab'], false, null],
  ])('%j', (keys, open, highlighted) => {
    const s = setup();
    s.press(...keys);
    expect(s.open()).toBe(open);
    expect(s.highlighted()).toBe(highlighted);
    expect(s.onChange).not.toHaveBeenCalled();
  });

  it.each([
    [['ArrowDown', 'ArrowDown', 'Enter'], 'quit'],
    [['End', ' '], 'queue'],
    [['ArrowDown', 'Enter'], null],
  ])('%j chooses %s and gives the focus back to the button', (keys, chosen) => {
    const s = setup();
    s.press(...keys);
    expect(s.open()).toBe(false);
    expect(document.activeElement).toBe(s.button);
    if (chosen) expect(s.onChange).toHaveBeenCalledWith(chosen);
    else expect(s.onChange).not.toHaveBeenCalled();
  });

  it('shows the first label when the value matches none', () => {
    const s = setup('nothing');
    expect(s.button.textContent).toBe('每次询问');
    s.press('ArrowDown');
    expect(s.highlighted()).toBe('每次询问');
  });

  it('does not open when disabled', () => {
    const s = setup('tray', true);
    s.press('ArrowDown');
    fireEvent.click(s.button);
    expect(s.open()).toBe(false);
  });

  it('closes on a press outside, and chooses on a click', () => {
    const s = setup();
    fireEvent.click(s.button);
    expect(s.open()).toBe(true);
    fireEvent.pointerDown(document.body);
    expect(s.open()).toBe(false);
    fireEvent.click(s.button);
    fireEvent.click(screen.getByRole('option', { name: 'Quit 退出' }));
    expect(s.onChange).toHaveBeenCalledWith('quit');
    expect(s.open()).toBe(false);
  });
});

describe('select type-ahead', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  // Typed keys, each with the pause before it, then the option highlighted.
  const cases: [[string, number][], string][] = [
    [[['q', 0]], 'Quit 退出'],
    [[['q', 0], ['u', 100], ['e', 100]], 'Queue 队列'],
    // "tq" matches nothing, so the highlight stays; after the pause "q" starts afresh.
    [[['t', 0], ['q', TYPEAHEAD_MS - 1]], 'Tray 隐藏'],
    [[['t', 0], ['q', TYPEAHEAD_MS]], 'Quit 退出'],
    [[['Q', 0], ['U', 10], ['I', 10]], 'Quit 退出'],
    [[['x', 0]], 'Tray 隐藏'],
    [[['每', 0]], '每次询问'],
  ];
  it.each(cases)('%j', (typed, highlighted) => {
    const s = setup();
    for (const [key, pause] of typed) {
      vi.advanceTimersByTime(pause);
      s.press(key);
    }
    expect(s.open()).toBe(true);
    expect(s.highlighted()).toBe(highlighted);
  });

  it('ignores keys with Ctrl, Alt or Meta', () => {
    const s = setup();
    fireEvent.keyDown(s.button, { key: 'q', ctrlKey: true });
    fireEvent.keyDown(s.button, { key: 'q', metaKey: true });
    expect(s.open()).toBe(false);
  });
});

describe('select inside a dialog', () => {
  it('Escape closes the menu but not the dialog; a second Escape closes the dialog', () => {
    const onClose = vi.fn();
    function Harness() {
      const [value, setValue] = useState('ask');
      return (
        <Dialog onClose={onClose}>
          <Select label="语言" value={value} options={OPTIONS} onChange={setValue} />
        </Dialog>
      );
    }
    render(<Harness />);
    const button = screen.getByRole('combobox');
    fireEvent.keyDown(button, { key: 'ArrowDown' });
    fireEvent.keyDown(button, { key: 'Escape' });
    expect(button.getAttribute('aria-expanded')).toBe('false');
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(button, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
