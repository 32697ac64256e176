// The root's dialogs, each a placeholder for its screen: the frame and the heading only.
// TODO(screens): replace each with the real dialog.
import { Dialog } from '../../controls/Dialog';
import type { DialogState } from '../context';
import { LoginDialog } from '../../screens/dialogs/LoginDialog';
import { LogoutDialog, RemoveDeviceDialog } from '../../screens/dialogs/ConfirmDialogs';
import { HelpDialog } from '../../screens/overview/HelpDialog';

export function RootDialog({ dialog, active, onClose }: { dialog: Exclude<DialogState, null>; active: boolean; onClose(): void }) {
  if (dialog.kind === 'login') return <LoginDialog active={active} onClose={onClose} />;
  if (dialog.kind === 'logout') return <LogoutDialog active={active} onClose={onClose} />;
  if (dialog.kind === 'remove-device') return <RemoveDeviceDialog device={dialog.device} active={active} onClose={onClose} />;
  if (dialog.kind === 'help') return <HelpDialog active={active} onClose={onClose} />;
  const heading = {
    help: '三步，把等待交给 Quillmark。',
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
