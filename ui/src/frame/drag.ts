// Moving the frameless window: a press that starts moving on a drag region hands the move
// to the host. Waiting for movement keeps double-clicks (maximise) working.
import { hostWindow } from './window';

const THRESHOLD = 3;
const INTERACTIVE = 'button, a, input, select, textarea, [role="combobox"], [data-no-drag]';

export function dragRegion() {
  let origin: { x: number; y: number } | null = null;
  return {
    onMouseDown(e: MouseEvent) {
      const target = e.target as Element | null;
      origin = e.button === 0 && !target?.closest(INTERACTIVE) ? { x: e.clientX, y: e.clientY } : null;
    },
    onMouseMove(e: MouseEvent) {
      if (!origin || (e.buttons & 1) === 0) {
        origin = null;
        return;
      }
      if (Math.abs(e.clientX - origin.x) + Math.abs(e.clientY - origin.y) < THRESHOLD) return;
      origin = null;
      void hostWindow.startDrag();
    },
    onMouseUp() {
      origin = null;
    },
  };
}
