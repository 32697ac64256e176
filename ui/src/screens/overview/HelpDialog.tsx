import { Check, Info, Radio } from 'lucide-preact';
import { AGENT_IDS, AGENTS } from '../../catalogue';
import { Dialog } from '../../controls/Dialog';
import { Editions } from './Editions';
import './overview.css';

// The setup guide: sign in, enable agents edition by edition, send a test mail.
export function HelpDialog({ active, onClose }: { active: boolean; onClose(): void }) {
  return (
    <Dialog active={active} onClose={onClose}>
      <div class="help">
        <div class="help-head">
          <span class="help-icon">
            <Radio size={18} aria-hidden="true" />
          </span>
          <h2 class="dialog-title">三步，把等待交给 Quillmark。</h2>
        </div>
        <ol class="help-steps">
          <li class="help-step">
            <span class="step-number">01</span>
            <div class="step-body">
              <h3>连接邮箱</h3>
              <p>输入邮箱和 6 位验证码，登录凭据存储在系统钥匙串或凭据管理器。</p>
            </div>
          </li>
          <li class="help-step">
            <span class="step-number">02</span>
            <div class="step-body">
              <h3>按版本启用 Agent</h3>
              <p>CLI 是在系统终端中运行的命令行版本。桌面版是独立窗口应用，内部也可能使用 CLI 运行时。</p>
              <p>
                点击“启用监听”后自动配置并检查授权。Codex 已有授权时直接开始监听，无需重复确认；只有首次授权或回调变化时才需确认。桌面版无需另装 CLI。按提示重开应用或会话。
              </p>
              <div class="help-editions">
                {AGENT_IDS.map((id) => (
                  <div class="help-agent" key={id}>
                    <h4>{AGENTS[id]!.name}</h4>
                    <Editions info={AGENTS[id]!} />
                  </div>
                ))}
              </div>
            </div>
          </li>
          <li class="help-step">
            <span class="step-number">03</span>
            <div class="step-body">
              <h3>发送测试邮件，然后放心离开</h3>
              <p>
                默认过滤短于 3 分钟且耗时明确的完成事件；其他提醒以各 Agent 支持的能力为准。关闭窗口时选择“隐藏到托盘”，即可继续后台监听。
              </p>
            </div>
          </li>
        </ol>
        <p class="help-note">
          <Info size={15} aria-hidden="true" />
          <span>ZCode 目前仅提醒任务完成；其他 Agent 能提醒哪些事件，以各自卡片上的说明为准。</span>
        </p>
        <button type="button" class="button primary ov-full" onClick={onClose}>
          <Check size={16} aria-hidden="true" />
          <span>明白了</span>
        </button>
      </div>
    </Dialog>
  );
}
