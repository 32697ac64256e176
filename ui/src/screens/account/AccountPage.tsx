import { ArrowRight, Laptop, LogOut, Mail, Monitor, Trash } from 'lucide-preact';
import { useFrame } from '../../frame/context';
import { Tag } from '../../controls/Tag';
import { formatDate } from '../../i18n/translate';
import { InfoNote, Panel, Row } from '../panel';
import './account.css';

// The service lets one account have this many computers.
export const DEVICE_LIMIT = 2;

function ProfilePanel() {
  const { account, busy, openDialog, snapshot } = useFrame();
  const email = account?.user?.email ?? '';
  // Without a keyring the tokens are in a file: the page says where, not that the system keeps them.
  const kept = snapshot.credentials_notice || '登录凭据由操作系统安全保存';
  return (
    <Panel icon={Mail} title="你的账号" sub="验证码登录，无需记住另一个密码。">
      <div class="account-profile">
        <span class={email ? 'account-avatar' : 'account-avatar empty'} aria-hidden="true">
          {email ? email.charAt(0).toUpperCase() : <Mail size={24} />}
        </span>
        <div class="account-profile-text">
          <h3>{email || '连接你的邮箱'}</h3>
          <p>{account ? kept : '通知会发送到你的登录邮箱'}</p>
        </div>
        {account ? (
          <button type="button" class="button secondary" disabled={busy !== ''} onClick={() => openDialog({ kind: 'logout' })}>
            <LogOut size={15} aria-hidden="true" />
            <span>退出登录</span>
          </button>
        ) : (
          <button type="button" class="button primary" disabled={busy !== ''} onClick={() => openDialog({ kind: 'login' })}>
            <span>邮箱登录</span>
            <ArrowRight size={15} aria-hidden="true" />
          </button>
        )}
      </div>
    </Panel>
  );
}

function DevicesPanel() {
  const { account, busy, language, openDialog } = useFrame();
  const devices = account?.devices ?? [];
  const current = account?.current_device_id;
  return (
    <Panel icon={Laptop} title="已连接设备" sub="同一个账号，最多连接 2 台电脑。" tag={<Tag>{`${devices.length} / ${DEVICE_LIMIT}`}</Tag>}>
      {devices.map((device) => {
        const own = current !== undefined && device.id === current;
        return (
          <Row
            key={device.id}
            icon={Monitor}
            title={
              <>
                <span class="device-name">{device.name}</span>
                {own && <Tag tone="green">本机</Tag>}
              </>
            }
            lines={[`${device.os} · 最近活跃 ${formatDate(device.last_seen_at, language)}`]}
          >
            {!own && (
              <button
                type="button"
                class="icon-button device-remove"
                aria-label={`移除 ${device.name}`}
                title={`移除 ${device.name}`}
                disabled={busy !== ''}
                onClick={() => openDialog({ kind: 'remove-device', device })}
              >
                <Trash size={16} aria-hidden="true" />
              </button>
            )}
          </Row>
        );
      })}
      {devices.length === 0 && (
        <div class="account-devices-empty">
          <InfoNote>登录后，当前电脑会自动注册。</InfoNote>
        </div>
      )}
    </Panel>
  );
}

export function AccountPage() {
  return (
    <div class="screen-stack account-page">
      <ProfilePanel />
      <DevicesPanel />
    </div>
  );
}
