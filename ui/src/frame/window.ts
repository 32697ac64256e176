// The window operations of the desktop host; elsewhere (a browser tab) they do nothing.
import { call, currentTransportKind } from '../transport';

function hostCall(op: string): Promise<unknown> {
  if (currentTransportKind() !== 'desktop') return Promise.resolve(undefined);
  return call(op).catch(() => undefined);
}

export const hostWindow = {
  minimise: () => hostCall('WindowMinimise'),
  toggleMaximise: () => hostCall('WindowToggleMaximise'),
  // False when the host does not answer.
  isMaximised: async () => (await hostCall('WindowIsMaximised')) === true,
  startDrag: () => hostCall('WindowStartDrag'),
};
