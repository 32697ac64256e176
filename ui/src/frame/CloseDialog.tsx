import { useRef, useState } from 'preact/hooks';
import { LogOut, PanelBottomClose, TriangleExclamationPoint } from 'lucide-preact';
import { Dialog } from '../controls/Dialog';
import type { CloseState } from '../types';

interface CloseDialogProps {
  request: CloseState;
  // Each outcome runs one at a time; a failure leaves the dialog open.
  onResolve(choice: 'tray' | 'quit', remember: boolean): Promise<void>;
  onCancel(): Promise<void>;
  onOpenSettings(): Promise<void>;
}

// Asked when the window is closed and the close behaviour is to ask.
export function CloseDialog({ request, onResolve, onCancel, onOpenSettings }: CloseDialogProps) {
  const [remember, setRemember] = useState(false);
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);

  const once = async (outcome: () => Promise<void>) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      await outcome();
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  return (
    <Dialog label="关闭应用" onClose={() => void once(onCancel)}>
      <div class="close-dialog">
        <h2 class="dialog-title">关闭应用</h2>
        <p class="dialog-text">点击关闭按钮时，你希望：</p>
        <ul class="close-choices">
          <li>
            <PanelBottomClose size={16} aria-hidden="true" />
            <span>隐藏到系统托盘，应用继续在后台运行</span>
          </li>
          <li>
            <LogOut size={16} aria-hidden="true" />
            <span>退出应用，停止后台运行</span>
          </li>
        </ul>
        {!request.tray_ready && (
          <p class="warning" role="note">
            <TriangleExclamationPoint size={15} aria-hidden="true" />
            <span>系统托盘暂不可用，请稍后重试或选择退出应用。</span>
          </p>
        )}
        <label class="checkbox">
          <input
            type="checkbox"
            checked={remember}
            disabled={running}
            onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)}
          />
          <span>记住我的选择</span>
        </label>
        <p class="dialog-note">
          以后可在
          <button type="button" class="inline-link" disabled={running} onClick={() => void once(onOpenSettings)}>
            偏好设置 → 系统设置
          </button>
          中更改。
        </p>
        <div class="dialog-buttons">
          <button
            type="button"
            class="button secondary"
            disabled={running || !request.tray_ready}
            onClick={() => void once(() => onResolve('tray', remember))}
          >
            隐藏到托盘
          </button>
          <button type="button" class="button primary" disabled={running} onClick={() => void once(() => onResolve('quit', remember))}>
            退出应用
          </button>
        </div>
      </div>
    </Dialog>
  );
}
