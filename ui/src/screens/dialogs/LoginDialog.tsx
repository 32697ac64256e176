import { useEffect, useRef, useState } from 'preact/hooks';
import { ArrowRight, Check, LoaderCircle, Mail, ShieldCheck } from 'lucide-preact';
import { Dialog } from '../../controls/Dialog';
import { call } from '../../transport';
import { errorText } from '../../errors';
import { useFrame } from '../../frame/context';
import './dialogs.css';

export const RESEND_SECONDS = 60;
export const CODE_LENGTH = 6;
export const SIGNED_IN = '邮箱已连接，接下来启用你的 Agent。';

const digitsOnly = (text: string) => text.replace(/\D/g, '');

interface DialogProps {
  active: boolean;
  onClose(): void;
}

// Sign-in by e-mailed code. Everything typed lives only while the dialog is open.
export function LoginDialog({ active, onClose }: DialogProps) {
  const frame = useFrame();
  const storedApi = frame.snapshot.settings?.api_url ?? '';
  const [step, setStep] = useState<'email' | 'code'>('email');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [apiUrl, setApiUrl] = useState(storedApi);
  const [pending, setPending] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const pendingRef = useRef(false);
  const firstField = useRef<HTMLInputElement>(null);
  const codeField = useRef<HTMLInputElement>(null);
  const moved = useRef(false);

  const counting = countdown > 0;
  useEffect(() => {
    if (!counting) return;
    const timer = setInterval(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(timer);
  }, [counting]);

  // The dialog frame focuses the first field on opening; after a change of step, the new one.
  useEffect(() => {
    if (!moved.current) {
      moved.current = true;
      return;
    }
    (step === 'code' ? codeField : firstField).current?.focus();
  }, [step]);

  const pendingWhile = async (work: () => Promise<void>) => {
    if (pendingRef.current) return;
    pendingRef.current = true;
    setPending(true);
    try {
      await work();
    } catch (e) {
      frame.notify(errorText(e), true);
    } finally {
      pendingRef.current = false;
      setPending(false);
    }
  };

  const send = () =>
    pendingWhile(async () => {
      // Only an address typed here is saved; with one stored there is no field to type it in.
      if (!storedApi && apiUrl !== storedApi) await call('SetAPIURL', apiUrl);
      await call('SendCode', email);
      setStep('code');
      setCountdown(RESEND_SECONDS);
    });

  const verify = () =>
    pendingWhile(async () => {
      await call('VerifyCode', email, code);
      frame.closeDialog();
      await frame.refresh();
      frame.notify(SIGNED_IN);
    });

  const setDigits = (el: HTMLInputElement, text: string) => {
    const next = digitsOnly(text);
    if (el.value !== next) el.value = next;
    setCode(next);
  };

  // The field's own length limit would cut "12 34-56" before the blanks are dropped.
  const onPaste = (e: ClipboardEvent) => {
    const el = e.currentTarget as HTMLInputElement;
    const pasted = e.clipboardData?.getData('text') ?? '';
    e.preventDefault();
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? start;
    setDigits(el, el.value.slice(0, start) + pasted + el.value.slice(end));
    const caret = digitsOnly(el.value.slice(0, start) + pasted).length;
    el.setSelectionRange?.(caret, caret);
  };

  const submit = (action: () => Promise<void>) => (e: Event) => {
    e.preventDefault();
    void action();
  };

  const spinner = <LoaderCircle size={16} aria-hidden="true" class="spin" />;

  return (
    <Dialog active={active} onClose={onClose}>
      <div class="login-dialog">
        <span class="dialog-icon" aria-hidden="true">
          <Mail size={22} />
        </span>
        <p class="eyebrow">A CONNECTION THAT COUNTS.</p>
        <h2 class="dialog-title">{step === 'email' ? '好消息，送到你的邮箱。' : '查收你的验证码'}</h2>
        {step === 'code' && <p class="dialog-text">{`已发送至 ${email}，10 分钟内有效。`}</p>}

        {step === 'email' ? (
          // Keyed, so the code field is never reused for the e-mail (a reused one keeps an empty pattern).
          <form key="email" class="login-form" onSubmit={submit(send)}>
            {!storedApi && (
              <label class="field">
                <span class="field-label">Quillmark API 地址</span>
                <input
                  ref={firstField}
                  type="url"
                  required
                  value={apiUrl}
                  placeholder="https://notify.example.com"
                  onInput={(e) => setApiUrl((e.currentTarget as HTMLInputElement).value)}
                />
              </label>
            )}
            <label class="field">
              <span class="field-label">邮箱地址</span>
              <input
                ref={storedApi ? firstField : undefined}
                type="email"
                required
                maxLength={254}
                autoComplete="email"
                value={email}
                placeholder="you@example.com"
                onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)}
              />
            </label>
            <button type="submit" class="button primary wide" disabled={pending}>
              {pending ? spinner : <Mail size={16} aria-hidden="true" />}
              <span>发送验证码</span>
              <ArrowRight size={16} aria-hidden="true" />
            </button>
          </form>
        ) : (
          <form key="code" class="login-form" onSubmit={submit(verify)}>
            <label class="field">
              <span class="field-label">6 位验证码</span>
              <input
                ref={codeField}
                class="code-input"
                type="text"
                inputMode="numeric"
                required
                maxLength={CODE_LENGTH}
                pattern="[0-9]{6}"
                autoComplete="one-time-code"
                placeholder="000000"
                value={code}
                onInput={(e) => setDigits(e.currentTarget as HTMLInputElement, (e.currentTarget as HTMLInputElement).value)}
                onPaste={onPaste}
              />
            </label>
            <button type="submit" class="button primary wide" disabled={pending || code.length !== CODE_LENGTH}>
              {pending ? spinner : <Check size={16} aria-hidden="true" />}
              <span>验证并登录</span>
            </button>
            <div class="login-links">
              <button type="button" class="text-button" disabled={pending} onClick={() => setStep('email')}>
                更换邮箱
              </button>
              <button type="button" class="text-button" disabled={pending || counting} onClick={() => void send()}>
                {counting ? `${countdown}s 后重新发送` : '重新发送验证码'}
              </button>
            </div>
          </form>
        )}

        <p class="login-footer">
          <ShieldCheck size={15} aria-hidden="true" />
          <span>完成邮件包含本轮输入与最终输出；始终不读取文件、工具参数或终端输出。</span>
        </p>
      </div>
    </Dialog>
  );
}
