// The four pages, each a placeholder for its screen: only the headings of its sections,
// so the frame can be seen and tested around them. TODO(screens): replace each.

export function OverviewPage() {
  return (
    <section class="panel placeholder" data-placeholder="overview">
      <h2>连接你的 Agents</h2>
    </section>
  );
}

export function ActivityPage() {
  return (
    <section class="panel placeholder" data-placeholder="activity">
      <h2>最近通知</h2>
    </section>
  );
}

export function SettingsPage() {
  return (
    <div class="placeholder-stack" data-placeholder="settings">
      <section class="panel placeholder">
        <h2>邮件通知</h2>
      </section>
      <section class="panel placeholder">
        <h2>隐私保护</h2>
      </section>
      <section class="panel placeholder">
        <h2>系统设置</h2>
      </section>
    </div>
  );
}

export function AccountPage() {
  return (
    <div class="placeholder-stack" data-placeholder="account">
      <section class="panel placeholder">
        <h2>你的账号</h2>
      </section>
      <section class="panel placeholder">
        <h2>已连接设备</h2>
      </section>
    </div>
  );
}
