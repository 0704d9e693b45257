export function SettingsTab() { return <section class="settings" />; }
