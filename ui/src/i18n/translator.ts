// English on the rendered page. Screens write Chinese; the translator remembers the source
// of every text node and of the attributes below, shows it or its English form, and
// watches the document so that whatever the screens write next is handled too.
import type { Language } from '../types';
import { readStored, writeStored } from '../storage';
import { translate } from './translate';

export const LANGUAGE_KEY = 'quillmark.language';
export const LANGUAGE_EVENT = 'quillmark:language';
export const TRANSLATED_ATTRIBUTES = ['aria-label', 'title', 'placeholder'] as const;

const TITLES: Record<Language, string> = {
  zh: 'Quillmark — 你去忙，完成了叫你',
  en: 'Quillmark — Step away. We will let you know.',
};

interface Rendered {
  source: string;
  rendered: string;
}

let language: Language = 'zh';
// Weak, so records go with their nodes.
let texts = new WeakMap<Text, Rendered>();
let attributes = new WeakMap<Element, Map<string, Rendered>>();
let observer: MutationObserver | null = null;

export function normaliseLanguage(value: unknown): Language {
  return value === 'en' ? 'en' : 'zh';
}

export function currentLanguage(): Language {
  return language;
}

// The stored choice, or null when there is none (or storage fails).
export function readStoredLanguage(): Language | null {
  const stored = readStored(LANGUAGE_KEY);
  return stored === 'zh' || stored === 'en' ? stored : null;
}

export function t(text: string): string {
  return translate(text, language);
}

const SKIPPED = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT']);

function handleText(node: Text): void {
  if (node.parentElement && SKIPPED.has(node.parentElement.tagName)) return;
  const value = node.data;
  let record = texts.get(node);
  // A value other than what was rendered last was written by the screen: a new source.
  if (!record || value !== record.rendered) record = { source: value, rendered: value };
  record.rendered = translate(record.source, language);
  texts.set(node, record);
  if (node.data !== record.rendered) node.data = record.rendered;
}

function handleAttribute(el: Element, name: string): void {
  const value = el.getAttribute(name);
  let records = attributes.get(el);
  if (value === null) {
    records?.delete(name);
    return;
  }
  if (!records) attributes.set(el, (records = new Map()));
  let record = records.get(name);
  if (!record || (value !== record.source && value !== record.rendered)) {
    record = { source: value, rendered: value };
    records.set(name, record);
  }
  record.rendered = translate(record.source, language);
  if (value !== record.rendered) el.setAttribute(name, record.rendered);
}

function handleElement(el: Element): void {
  for (const name of TRANSLATED_ATTRIBUTES) {
    if (el.hasAttribute(name) || attributes.get(el)?.has(name)) handleAttribute(el, name);
  }
}

function pass(node: Node): void {
  if (node.nodeType === Node.TEXT_NODE) {
    handleText(node as Text);
  } else if (node.nodeType === Node.ELEMENT_NODE) {
    const root = node as Element;
    if (SKIPPED.has(root.tagName)) return;
    handleElement(root);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode: (n) =>
        n.nodeType === Node.ELEMENT_NODE && SKIPPED.has((n as Element).tagName)
          ? NodeFilter.FILTER_REJECT
          : NodeFilter.FILTER_ACCEPT,
    });
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === Node.TEXT_NODE) handleText(n as Text);
      else handleElement(n as Element);
    }
  }
}

function finishPass(): void {
  document.documentElement.lang = language === 'en' ? 'en' : 'zh-CN';
  if (document.title !== TITLES[language]) document.title = TITLES[language];
}

function watch(): void {
  observer?.observe(document.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: [...TRANSLATED_ATTRIBUTES],
  });
}

// Only what changed is handled, and never the translator's own writes: it stops watching
// while it writes.
function onMutations(records: MutationRecord[]): void {
  observer?.disconnect();
  for (const r of records) {
    if (r.type === 'characterData') {
      if (r.target.nodeType === Node.TEXT_NODE) handleText(r.target as Text);
    } else if (r.type === 'attributes') {
      if (r.attributeName) handleAttribute(r.target as Element, r.attributeName);
    } else {
      r.addedNodes.forEach((n) => {
        if (n.isConnected) pass(n);
      });
    }
  }
  finishPass();
  watch();
}

function fullPass(): void {
  observer?.disconnect();
  pass(document.documentElement);
  finishPass();
  watch();
}

// Once, before the first screen is drawn.
export function installTranslator(initial: Language): void {
  language = normaliseLanguage(initial);
  observer ??= new MutationObserver(onMutations);
  fullPass();
}

export function setLanguage(code: unknown): Language {
  language = normaliseLanguage(code);
  writeStored(LANGUAGE_KEY, language);
  if (observer) fullPass();
  window.dispatchEvent(new CustomEvent(LANGUAGE_EVENT, { detail: language }));
  return language;
}

// The instance's choice, or nothing when it has none or does not answer.
async function instanceLanguage(askInstance: () => Promise<unknown>): Promise<Language | null> {
  try {
    const answer = await askInstance();
    if (answer === 'zh' || answer === 'en') return answer;
  } catch {
    // No answer.
  }
  return null;
}

// The language at start: the stored one, else the instance's first-start choice, else
// Chinese (and nothing is stored).
export async function chooseLanguage(askInstance: () => Promise<unknown>): Promise<Language> {
  const stored = readStoredLanguage();
  if (stored) {
    language = stored;
    return stored;
  }
  const chosen = await instanceLanguage(askInstance);
  if (chosen) return setLanguage(chosen);
  language = 'zh';
  return language;
}

// The language at start in a browser: the one this address stored, else the instance's
// (its setting, else the system's locale), else the browser's own. A forward is another
// address with nothing stored, and so takes the instance's.
export async function chooseBrowserLanguage(askInstance: () => Promise<unknown>, browser: string): Promise<Language> {
  const stored = readStoredLanguage();
  if (stored) {
    language = stored;
    return stored;
  }
  return setLanguage((await instanceLanguage(askInstance)) ?? (/^en\b/i.test(browser) ? 'en' : 'zh'));
}

// For tests: forget every record and stop watching.
export function resetTranslator(): void {
  observer?.disconnect();
  observer = null;
  texts = new WeakMap();
  attributes = new WeakMap();
  language = 'zh';
}
