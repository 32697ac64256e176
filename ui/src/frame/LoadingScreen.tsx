import { LoaderCircle } from 'lucide-preact';
import { BrandMark, WordMark } from './Brand';
import { WindowButtons } from './TopBar';
import { currentTransportKind } from '../transport';
import { dragRegion } from './drag';

// Before the first snapshot nothing says which system this is; the window buttons stay,
// so a frameless window that cannot reach its instance can still be closed. A browser
// tab has its own.
export function LoadingScreen({ onClose }: { onClose(): void }) {
  return (
    <div class="loading-screen" data-drag-region {...dragRegion()}>
      <div class="loading-controls">
        {currentTransportKind() !== 'http' && <WindowButtons onClose={onClose} />}
      </div>
      <div class="loading-brand">
        <BrandMark size={44} />
        <WordMark />
      </div>
      <LoaderCircle size={22} aria-hidden="true" class="spin loading-spinner" />
      <p role="status">正在连接 Quillmark…</p>
    </div>
  );
}
