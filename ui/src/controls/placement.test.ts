import { describe, expect, it } from 'vitest';
import { placeMenu, type Rect } from './placement';

const button = (top: number, left: number, width = 200, height = 36): Rect => ({
  top,
  bottom: top + height,
  left,
  right: left + width,
  width,
});

describe('select menu placement in a 1000 × 800 window', () => {
  it.each([
    // name, button, options, expected
    ['below with room', button(100, 600), 3, { upward: false, top: 142, height: 112, width: 200, left: 600 }],
    ['10 options near the bottom open upwards, at most 240 high', button(700, 600), 10, { upward: true, top: 454, height: 240 }],
    ['upwards but cut to the room above', button(120, 600, 200, 660), 10, { upward: true, height: 106, top: 8 }],
    ['downwards when above is not roomier', button(40, 600, 200, 700), 10, { upward: false, height: 46, top: 746 }],
    ['at least 176 wide, right-aligned', button(100, 600, 120), 2, { width: 176, left: 544 }],
    ['kept 8 px inside the left edge', button(100, 0, 100), 2, { left: 8 }],
    ['kept 8 px inside the right edge', button(100, 900, 200), 2, { left: 792 }],
  ])('%s', (_, b, options, expected) => {
    expect(placeMenu(b, 1000, 800, options)).toMatchObject(expected);
  });

  it('no wider than the window less 16 px', () => {
    expect(placeMenu(button(100, 0, 400), 300, 800, 2)).toMatchObject({ width: 284, left: 8 });
  });

  it.each([
    ['wholly above', button(-80, 100)],
    ['wholly below', button(801, 100)],
  ])('closes when the button is %s the window', (_, b) => {
    expect(placeMenu(b, 1000, 800, 3)).toBeNull();
  });
});
