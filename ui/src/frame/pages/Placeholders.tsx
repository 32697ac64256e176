// The four pages, each a placeholder for its screen: only the headings of its sections,
// so the frame can be seen and tested around them. TODO(screens): replace each.

export function OverviewPage() {
  return (
    <section class="panel placeholder" data-placeholder="overview">
      <h2>连接你的 Agents</h2>
    </section>
  );
}

export { ActivityPage } from '../../screens/activity/ActivityPage';

export { SettingsPage } from '../../screens/settings/SettingsPage';

export { AccountPage } from '../../screens/account/AccountPage';
