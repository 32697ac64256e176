import { LoaderCircle, RefreshCw } from 'lucide-preact';
import { call } from '../../transport';
import { errorText } from '../../errors';
import { useFrame } from '../../frame/context';
import type { Release } from '../../types';
import { Row } from '../panel';

export const UPDATE_DOWNLOADED = '更新已下载，Quillmark 即将自动安装并重启。';
export const UPDATE_UNSUPPORTED = '当前系统暂不支持应用内自动更新。';
export const UP_TO_DATE = '当前已是最新版本。';

// The update runs beside the action runner: no refresh follows it, and once the installer
// has the download the page stays busy until the application exits for it.
export function UpdateRow() {
  const frame = useFrame();
  const { busy, release, snapshot } = frame;
  const available = Boolean(release?.available);
  // Once the host has said it cannot update itself, the row says so and stops offering;
  // on Linux it never can (updates come with the package manager), so nothing is offered.
  const unsupported = release?.supported === false || snapshot.os === 'linux';
  const working = busy === 'update-check' || busy === 'update-install';

  const install = async () => {
    frame.setBusy('update-install');
    try {
      await call('InstallUpdate');
    } catch (e) {
      frame.notify(errorText(e), true);
      frame.setBusy('');
      return;
    }
    frame.notify(UPDATE_DOWNLOADED);
  };

  const check = async () => {
    frame.setBusy('update-check');
    try {
      const found = ((await call<Release | null>('CheckForUpdate')) ?? {}) as Release;
      frame.setRelease(found);
      if (!found.supported) frame.notify(UPDATE_UNSUPPORTED, true);
      else if (found.available) frame.notify(`发现新版本 v${found.version ?? ''}。`);
      else frame.notify(UP_TO_DATE);
    } catch (e) {
      frame.notify(errorText(e), true);
    } finally {
      frame.setBusy('');
    }
  };

  const onClick = () => {
    if (busy || unsupported) return;
    void (available ? install() : check());
  };

  const line = available
    ? `发现新版本 v${release?.version ?? ''}，下载后自动安装并重启。`
    : `当前版本 v${snapshot.version ?? ''}，可在线检查并覆盖更新。`;
  const label = busy === 'update-install' ? '正在下载安装…' : available ? '立即更新' : '检查更新';
  const Icon = working ? LoaderCircle : RefreshCw;

  return (
    <Row
      icon={RefreshCw}
      title="应用更新"
      lines={unsupported ? [`当前版本 v${snapshot.version ?? ''}`, UPDATE_UNSUPPORTED] : [line]}
    >
      <button
        type="button"
        class={available ? 'button primary' : 'button secondary'}
        disabled={busy !== '' || !snapshot.native || unsupported}
        onClick={onClick}
      >
        <Icon size={15} aria-hidden="true" class={working ? 'spin' : undefined} />
        <span>{label}</span>
      </button>
    </Row>
  );
}
