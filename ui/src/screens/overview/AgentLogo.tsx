import { CodeXml } from 'lucide-preact';

// Our own marks: a tile in the agent's colour with a short monogram. Claude Code shows the
// glyph its users know it by; an agent we do not know shows code brackets.
const MARKS: Record<string, { text: string; colour: string }> = {
  codex: { text: 'Cx', colour: '#10a37f' },
  opencode: { text: 'OC', colour: '#5b6472' },
  zcode: { text: 'Z', colour: '#3d6af2' },
  grok: { text: 'Gk', colour: '#30343c' },
  droid: { text: 'Dr', colour: '#ee6a24' },
  deepseek: { text: 'DS', colour: '#4d6bfe' },
};

export function AgentLogo({ id, size = 40 }: { id: string; size?: number }) {
  if (id === 'claude') {
    return (
      <span class="agent-logo glyph claude" aria-hidden="true" data-logo={id}>
        ✳
      </span>
    );
  }
  const mark = MARKS[id];
  if (!mark) {
    return (
      <span class="agent-logo glyph unknown" aria-hidden="true" data-logo="unknown">
        <CodeXml size={Math.round(size * 0.5)} />
      </span>
    );
  }
  return (
    <svg class="agent-logo" width={size} height={size} viewBox="0 0 40 40" aria-hidden="true" data-logo={id}>
      <rect width="40" height="40" rx="11" fill={mark.colour} />
      <rect x="0.5" y="0.5" width="39" height="39" rx="10.5" fill="none" stroke="#fff" stroke-opacity="0.14" />
      <text
        x="20"
        y="21"
        text-anchor="middle"
        dominant-baseline="central"
        fill="#fff"
        font-size={mark.text.length > 1 ? 15 : 19}
        font-weight="750"
        letter-spacing="-0.5"
      >
        {mark.text}
      </text>
    </svg>
  );
}
