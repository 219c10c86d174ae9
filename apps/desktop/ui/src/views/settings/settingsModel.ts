// Texts and choices of the settings page that do not need React.
import type { DefaultNibbet, DeletePolicy, PaletteIndexStatus, ThemePreference } from "../../api/types";

export type SettingsSectionId = "general" | "appearance" | "capture" | "storage" | "shortcuts";

export const SETTINGS_SECTIONS: readonly { id: SettingsSectionId; label: string; description: string }[] = [
  { id: "general", label: "General", description: "Choose how Nibbet behaves on this Mac." },
  { id: "appearance", label: "Appearance", description: "Choose how Nibbet looks on this Mac." },
  { id: "capture", label: "Capture", description: "Control browser capture without interrupting your flow." },
  { id: "storage", label: "Storage", description: "Manage the local Vault and deleted-item retention." },
  { id: "shortcuts", label: "Shortcuts", description: "Keep the most useful actions close to the keyboard." },
];

export const IMPORT_DESTINATIONS: readonly { value: DefaultNibbet; label: string }[] = [
  { value: "ask", label: "Current Nibbet or Inbox" },
  { value: "inbox", label: "Inbox" },
  { value: "recent", label: "Last used Nibbet" },
];

export const THEME_CHOICES: readonly { value: ThemePreference; label: string }[] = [
  { value: "system", label: "System" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

export const DELETE_BEHAVIORS: readonly { value: DeletePolicy; label: string }[] = [
  { value: "forever", label: "Immediately" },
  { value: "7", label: "After 7 days" },
  { value: "14", label: "After 14 days" },
  { value: "24", label: "After 24 days" },
  { value: "31", label: "After 31 days" },
];

export const DEFAULT_VAULT_PATH = "~/Library/Application Support/Nibbet";
export const DEFAULT_HOST_DESCRIPTION = "Bundled with Nibbet Desktop.";

export function deleteBehaviorDescription(policy: DeletePolicy | string): string {
  return policy === "forever"
    ? "Items are permanently removed immediately."
    : `Items remain recoverable in Trash for ${policy} days.`;
}

export function paletteProgressText(status: PaletteIndexStatus): string {
  return `${status.ready + status.empty} processed · ${status.pending} pending · ${status.failed} failed`;
}

export function vaultPathShown(assetRoot: string | null | undefined): string {
  return assetRoot ? assetRoot : DEFAULT_VAULT_PATH;
}
