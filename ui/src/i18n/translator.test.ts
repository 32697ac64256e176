import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  chooseBrowserLanguage,
  chooseLanguage,
  currentLanguage,
  installTranslator,
  LANGUAGE_EVENT,
  LANGUAGE_KEY,
  resetTranslator,
  setLanguage,
} from './translator';

// Mutation observers report after the current task.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function mount(html: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = html;
  document.body.append(root);
  return root;
}

beforeEach(() => resetTranslator());
afterEach(() => {
  resetTranslator();
  document.body.innerHTML = '';
});

describe('translator on the page', () => {
  it('switches every text and attribute and back, keeping what screens wrote meanwhile', async () => {
    const root = mount(
      '<h1> 总览 </h1><button aria-label="关闭对话框" title="最小化"><span>刷新状态</span></button>' +
        '<input placeholder="工作空间"><p>没有译文</p>',
    );
    installTranslator('zh');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(document.title).toBe('Quillmark — 你去忙，完成了叫你');

    setLanguage('en');
    const h1 = root.querySelector('h1')!;
    const button = root.querySelector('button')!;
    expect(h1.textContent).toBe(' Overview ');
    expect(button.getAttribute('aria-label')).toBe('Close dialog');
    expect(button.title).toBe('Minimize');
    expect(button.textContent).toBe('Refresh status');
    expect(root.querySelector('input')!.placeholder).toBe('Workspace');
    expect(root.querySelector('p')!.textContent).toBe('没有译文');
    expect(document.documentElement.lang).toBe('en');
    expect(document.title).toBe('Quillmark — Step away. We will let you know.');

    // The screen writes new Chinese while English shows: translated as it arrives.
    h1.firstChild!.nodeValue = '通知记录';
    button.setAttribute('title', '关闭');
    const added = document.createElement('span');
    added.textContent = '偏好设置';
    added.setAttribute('aria-label', '主导航');
    root.append(added);
    await settle();
    expect(h1.textContent).toBe('Notifications');
    expect(button.title).toBe('Close');
    expect(added.textContent).toBe('Preferences');
    expect(added.getAttribute('aria-label')).toBe('Main navigation');

    setLanguage('zh');
    expect(h1.textContent).toBe('通知记录');
    expect(button.title).toBe('关闭');
    expect(button.getAttribute('aria-label')).toBe('关闭对话框');
    expect(button.textContent).toBe('刷新状态');
    expect(added.textContent).toBe('偏好设置');
    expect(added.getAttribute('aria-label')).toBe('主导航');
    expect(root.querySelector('input')!.placeholder).toBe('工作空间');
  });

  it('leaves an attribute that the screen set to the English already shown', async () => {
    const root = mount('<button title="最小化"></button>');
    installTranslator('en');
    const button = root.querySelector('button')!;
    expect(button.title).toBe('Minimize');
    button.setAttribute('title', 'Minimize');
    await settle();
    expect(button.title).toBe('Minimize');
    setLanguage('zh');
    expect(button.title).toBe('最小化');
  });

  it('announces every change of language and remembers it', () => {
    installTranslator('zh');
    const heard: unknown[] = [];
    const listener = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener(LANGUAGE_EVENT, listener);
    setLanguage('en');
    setLanguage('fr');
    window.removeEventListener(LANGUAGE_EVENT, listener);
    expect(heard).toEqual(['en', 'zh']);
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe('zh');
    expect(currentLanguage()).toBe('zh');
  });
});

describe('chooseLanguage', () => {
  it.each([
    { stored: 'en', answer: 'zh', language: 'en', asked: false, after: 'en' },
    { stored: 'zh', answer: 'en', language: 'zh', asked: false, after: 'zh' },
    { stored: null, answer: 'en', language: 'en', asked: true, after: 'en' },
    { stored: 'de', answer: 'zh', language: 'zh', asked: true, after: 'zh' },
    { stored: null, answer: '', language: 'zh', asked: true, after: null },
    { stored: null, answer: new Error('not bound'), language: 'zh', asked: true, after: null },
  ])('stored $stored, instance answers $answer', async ({ stored, answer, language, asked, after }) => {
    if (stored !== null) localStorage.setItem(LANGUAGE_KEY, stored);
    const ask = vi.fn(() => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)));
    expect(await chooseLanguage(ask)).toBe(language);
    expect(ask).toHaveBeenCalledTimes(asked ? 1 : 0);
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe(after);
  });

  it.each([
    { stored: 'zh', answer: 'en', browser: 'en-US', language: 'zh' },
    { stored: null, answer: 'en', browser: 'zh-CN', language: 'en' },
    { stored: null, answer: '', browser: 'en-US', language: 'en' },
    { stored: null, answer: new Error('gone'), browser: 'en', language: 'en' },
    { stored: null, answer: '', browser: 'de-DE', language: 'zh' },
  ])('in a browser: stored $stored, instance $answer, browser $browser', async ({ stored, answer, browser, language }) => {
    if (stored !== null) localStorage.setItem(LANGUAGE_KEY, stored);
    const ask = () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer));
    expect(await chooseBrowserLanguage(ask, browser)).toBe(language);
  });

  it('falls back to Chinese when storage throws', async () => {
    const get = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    try {
      expect(await chooseLanguage(() => Promise.resolve(''))).toBe('zh');
      expect(setLanguage('en')).toBe('en');
    } finally {
      get.mockRestore();
      set.mockRestore();
    }
  });
});
