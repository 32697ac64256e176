import { LoaderCircle } from 'lucide-preact';
import { BrandMark, WordMark } from './Brand';

export function LoadingScreen() {
  return (
    <div class="loading-screen" role="status">
      <div class="loading-brand">
        <BrandMark size={44} />
        <WordMark />
      </div>
      <LoaderCircle size={22} aria-hidden="true" class="spin loading-spinner" />
      <p>正在连接 Quillmark…</p>
    </div>
  );
}
