// The four pages, each a placeholder for its screen: only the headings of its sections,
// so the frame can be seen and tested around them. TODO(screens): replace each.

export { OverviewPage } from '../../screens/overview/OverviewPage';

export { ActivityPage } from '../../screens/activity/ActivityPage';

export { SettingsPage } from '../../screens/settings/SettingsPage';

export { AccountPage } from '../../screens/account/AccountPage';
