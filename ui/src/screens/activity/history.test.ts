import { describe, expect, it } from 'vitest';
import { formatDuration, statusTag } from './history';

describe('history event', () => {
  it.each([
    [0, '0m 0s'],
    [59, '0m 59s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [3600, '60m 0s'],
    [90.7, '1m 30s'],
    [undefined, '未知'],
    [null, '未知'],
  ])('duration %s reads %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    // status, reason, text, tone
    ['suppressed', 'short_task', '短任务已过滤', undefined],
    ['suppressed', 'deduplicated', '重复事件已合并', undefined],
    ['suppressed', 'paused', '通知已暂停', undefined],
    ['failed', 'content_incomplete', '本轮输入或最终输出不完整', 'red'],
    ['sent', 'something_new', '邮件服务已接收', 'green'],
    ['sent', undefined, '邮件服务已接收', 'green'],
    ['failed', '', '发送失败', 'red'],
    ['queued', undefined, '等待发送', undefined],
    ['sending', undefined, '发送中', undefined],
    ['suppressed', undefined, '已过滤', undefined],
    ['bounced', undefined, 'bounced', undefined],
    // Names that every object has are not reasons or statuses.
    ['toString', 'constructor', 'toString', undefined],
    [undefined, undefined, '', undefined],
  ])('status %s with reason %s reads %s', (status, reason, text, tone) => {
    expect(statusTag(status, reason)).toEqual({ text, tone });
  });
});
