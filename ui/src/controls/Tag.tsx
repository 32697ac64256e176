import type { ComponentChildren } from 'preact';

export function Tag({ tone, children }: { tone?: 'green' | 'red'; children: ComponentChildren }) {
  return <span class={tone ? `tag tag-${tone}` : 'tag'}>{children}</span>;
}
