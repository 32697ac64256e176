// The four pages, in one module so that tests of the frame can stand in for a screen.
export { OverviewPage } from '../screens/overview/OverviewPage';
export { ActivityPage } from '../screens/activity/ActivityPage';
export { SettingsPage } from '../screens/settings/SettingsPage';
export { AccountPage } from '../screens/account/AccountPage';
