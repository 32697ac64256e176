// The root's dialogs, each a placeholder for its screen: the frame and the heading only.
// TODO(screens): replace each with the real dialog.
import { Dialog } from '../../controls/Dialog';
import type { DialogState } from '../context';

export function RootDialog({ dialog, active, onClose }: { dialog: Exclude<DialogState, null>; active: boolean; onClose(): void }) {
  const heading = {
    login: '好消息，送到你的邮箱。',
    help: '三步，把等待交给 Quillmark。',
    logout: '退出当前账号？',
    'remove-device': '移除此设备？',
    codex: '连接 Codex',
  }[dialog.kind];
  return (
    <Dialog wide={dialog.kind === 'codex'} active={active} onClose={onClose}>
      <h2 class="dialog-title" data-placeholder={dialog.kind}>
        {heading}
      </h2>
    </Dialog>
  );
}
