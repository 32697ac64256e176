// The root's dialogs, each drawn by its screen.
import type { DialogState } from './context';
import { LoginDialog } from '../screens/dialogs/LoginDialog';
import { LogoutDialog, RemoveDeviceDialog } from '../screens/dialogs/ConfirmDialogs';
import { HelpDialog } from '../screens/overview/HelpDialog';
import { CodexWizard } from '../screens/codex/CodexWizard';

export function RootDialog({ dialog, active, onClose }: { dialog: Exclude<DialogState, null>; active: boolean; onClose(): void }) {
  if (dialog.kind === 'login') return <LoginDialog active={active} onClose={onClose} />;
  if (dialog.kind === 'logout') return <LogoutDialog active={active} onClose={onClose} />;
  if (dialog.kind === 'remove-device') return <RemoveDeviceDialog device={dialog.device} active={active} onClose={onClose} />;
  if (dialog.kind === 'help') return <HelpDialog active={active} onClose={onClose} />;
  // Keyed by the runtime, so opening it for another one starts afresh.
  return <CodexWizard key={dialog.runtime} runtime={dialog.runtime} active={active} onClose={onClose} />;
}
