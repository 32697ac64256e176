import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/preact';
import { act } from 'preact/test-utils';

afterEach(() => {
  // Inside act, so the cleanups Preact keeps for after paint run now, not after the
  // test environment is gone.
  act(() => cleanup());
  window.localStorage.clear();
});
