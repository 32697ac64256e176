interface SwitchProps {
  checked: boolean;
  label: string;
  disabled?: boolean;
  id?: string;
  onChange(next: boolean): void;
}

// Reports the opposite of what it shows; the screen decides whether it moves.
export function Switch({ checked, label, disabled, id, onChange }: SwitchProps) {
  return (
    <button
      type="button"
      id={id}
      role="switch"
      class="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="switch-thumb" aria-hidden="true" />
    </button>
  );
}
