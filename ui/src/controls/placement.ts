// Where a select's menu goes: under its button, or above it when there is more room there.

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
}

export interface Placement {
  top: number;
  left: number;
  width: number;
  height: number;
  upward: boolean;
}

const OPTION_HEIGHT = 34;
const MENU_PADDING = 10;
const MAX_HEIGHT = 240;
const MIN_WIDTH = 176;
const EDGE = 8;
const MARGIN = 14;
const GAP = 6;

// null: the button is out of the window, so the menu closes.
export function placeMenu(button: Rect, viewWidth: number, viewHeight: number, options: number): Placement | null {
  if (button.bottom < 0 || button.top > viewHeight) return null;
  const width = Math.min(Math.max(button.width, MIN_WIDTH), viewWidth - 2 * EDGE);
  const wanted = Math.min(options * OPTION_HEIGHT + MENU_PADDING, MAX_HEIGHT);
  const below = viewHeight - button.bottom - MARGIN;
  const above = button.top - MARGIN;
  const upward = below < wanted && above > below;
  const height = Math.max(0, Math.min(wanted, upward ? above : below));
  const left = Math.max(EDGE, Math.min(button.right - width, viewWidth - EDGE - width));
  const top = upward ? button.top - GAP - height : button.bottom + GAP;
  return { top, left, width, height, upward };
}
