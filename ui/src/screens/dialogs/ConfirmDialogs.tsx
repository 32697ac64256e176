import { useState } from 'preact/hooks';
import { LoaderCircle, LogOut, Trash } from 'lucide-preact';
import { Dialog } from '../../controls/Dialog';
import { call, currentTransportKind } from '../../transport';
import { useFrame } from '../../frame/context';
import type { Device } from '../../types';
import './dialogs.css';

interface DialogProps {
  active: boolean;
  onClose(): void;
}

// The dialog closes once its action succeeded; the frame refuses to close it while the
// action runs, so that happens after the runner is done.
function useConfirm(name: string, operation: () => Promise<unknown>, success: string) {
  const frame = useFrame();
  return async () => {
    let done = false;
    await frame.run(
      name,
      async () => {
        await operation();
        done = true;
      },
      success,
    );
    if (done) frame.closeDialog();
  };
}

// In a browser the account changes only once the signed-in address is typed: a page is
// one tab among others, and a click is the least another page can trick a person into.
export function LogoutDialog({ active, onClose }: DialogProps) {
  const frame = useFrame();
  const email = frame.account?.user?.email ?? '';
  const [typed, setTyped] = useState('');
  const mustType = currentTransportKind() === 'http' && email !== '';
  const typedRight = !mustType || typed.trim().toLowerCase() === email.toLowerCase();
  const confirm = useConfirm(
    'logout',
    async () => {
      await call('Logout');
      frame.setPendingTest('');
    },
    '已安全退出账号',
  );
  return (
    <Dialog active={active} onClose={onClose}>
      <div class="confirm-dialog">
        <span class="dialog-icon danger" aria-hidden="true">
          <LogOut size={22} />
        </span>
        <h2 class="dialog-title">退出当前账号？</h2>
        <p class="dialog-text">服务端登录凭据将撤销，本地待发送事件会清空。已安装的 Hook 保留，但不再上传事件。</p>
        {mustType && (
          <label class="field">
            <span class="field-label">输入当前登录的邮箱以确认</span>
            <input
              type="email"
              autoComplete="off"
              value={typed}
              placeholder={email}
              onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
        )}
        <div class="dialog-buttons">
          <button type="button" class="button secondary" onClick={onClose}>
            取消
          </button>
          <button type="button" class="button danger" disabled={frame.busy !== '' || !typedRight} onClick={() => void confirm()}>
            {frame.busy === 'logout' && <LoaderCircle size={15} aria-hidden="true" class="spin" />}
            确认退出
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function RemoveDeviceDialog({ device, active, onClose }: DialogProps & { device: Device }) {
  const frame = useFrame();
  const confirm = useConfirm('remove', () => call('RemoveDevice', device.id), '设备已移除');
  return (
    <Dialog active={active} onClose={onClose}>
      <div class="confirm-dialog">
        <span class="dialog-icon danger" aria-hidden="true">
          <Trash size={22} />
        </span>
        <h2 class="dialog-title">移除此设备？</h2>
        <p class="dialog-text">{`${device.name} 将退出登录，无法继续上传通知事件。`}</p>
        <div class="dialog-buttons">
          <button type="button" class="button secondary" onClick={onClose}>
            取消
          </button>
          <button type="button" class="button danger" disabled={frame.busy !== ''} onClick={() => void confirm()}>
            {frame.busy === 'remove' && <LoaderCircle size={15} aria-hidden="true" class="spin" />}
            确认移除
          </button>
        </div>
      </div>
    </Dialog>
  );
}
