import type { Page } from './context';

export interface PageMeta {
  title: string;
  subtitle: string;
  eyebrow: string;
}

export const PAGE_META: Record<Page, PageMeta> = {
  overview: { title: '总览', subtitle: '让 Agent 工作，把时间还给自己。', eyebrow: 'A LITTLE LESS WAITING.' },
  activity: { title: '通知记录', subtitle: '每一次提醒，都有迹可循。', eyebrow: 'YOUR AGENT, IN THE LOOP.' },
  settings: { title: '偏好设置', subtitle: '只在你需要的时候，轻轻提醒。', eyebrow: 'YOUR AGENT, IN THE LOOP.' },
  account: { title: '你的账号', subtitle: '一个账号，连接你的工作设备。', eyebrow: 'YOUR AGENT, IN THE LOOP.' },
};
