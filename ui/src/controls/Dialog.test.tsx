import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/preact';
import { Dialog } from './Dialog';

function Body() {
  return (
    <>
      <input aria-label="邮箱地址" />
      <button disabled>不可用</button>
      <button hidden>看不见</button>
      <a href="#x" tabIndex={0}>
        链接
      </a>
      <button>最后</button>
    </>
  );
}

function setup(active = true) {
  const opener = document.createElement('button');
  opener.textContent = '打开';
  document.body.append(opener);
  opener.focus();
  const onClose = vi.fn();
  const result = render(
    <Dialog active={active} onClose={onClose}>
      <Body />
    </Dialog>,
  );
  const dialog = screen.queryByRole('dialog', { hidden: true })!;
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? dialog, { key: 'Tab', shiftKey });
  return { opener, onClose, result, dialog, tab };
}

describe('dialog frame', () => {
  it('takes the focus to its first control and keeps Tab inside, both ways', () => {
    const s = setup();
    // Disabled and hidden buttons are skipped; the close button comes last.
    const first = screen.getByLabelText('邮箱地址');
    const close = screen.getByRole('button', { name: '关闭对话框' });
    expect(document.activeElement).toBe(first);
    expect(s.dialog.getAttribute('aria-label')).toBe('Quillmark 设置');
    s.tab(true);
    expect(document.activeElement).toBe(close);
    s.tab();
    expect(document.activeElement).toBe(first);
    // Between the ends the browser moves the focus itself.
    screen.getByRole('button', { name: '最后' }).focus();
    expect(s.tab()).toBe(true);
    expect(s.tab(true)).toBe(true);
  });

  it.each([
    ['Escape', (s: ReturnType<typeof setup>) => fireEvent.keyDown(s.dialog, { key: 'Escape' }), 1],
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: '关闭对话框' })), 1],
    ['a press on the backdrop', (s: ReturnType<typeof setup>) => fireEvent.mouseDown(s.dialog.parentElement!), 1],
    ['a press inside', () => fireEvent.mouseDown(screen.getByLabelText('邮箱地址')), 0],
  ])('closes on %s', (_, act, times) => {
    const s = setup();
    act(s);
    expect(s.onClose).toHaveBeenCalledTimes(times);
  });

  it('gives the focus back when it goes', () => {
    const s = setup();
    expect(document.activeElement).not.toBe(s.opener);
    s.result.unmount();
    expect(document.activeElement).toBe(s.opener);
  });

  it('is inert and handles no keys while another dialog lies above', () => {
    const s = setup(false);
    expect(document.activeElement).toBe(s.opener);
    expect(s.dialog.parentElement!.hasAttribute('inert')).toBe(true);
    expect(s.dialog.parentElement!.getAttribute('aria-hidden')).toBe('true');
    fireEvent.keyDown(s.dialog, { key: 'Escape' });
    fireEvent.mouseDown(s.dialog.parentElement!);
    expect(s.onClose).not.toHaveBeenCalled();
  });
});
