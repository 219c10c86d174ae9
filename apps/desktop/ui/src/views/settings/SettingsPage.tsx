import { Children, cloneElement, isValidElement, useState, type ReactElement, type ReactNode } from "react";
import { AlertCircle, CheckCircle2, FolderOpen, LoaderCircle, Monitor, Moon, Sun } from "lucide-react";
import * as api from "../../api/client";
import type { DefaultNibbet, DeletePolicy, IntegrationStatus, ThemePreference } from "../../api/types";
import { checkIntegration } from "../../state/actions";
import { useAppState, useAppStore } from "../../state/hooks";
import type { Settings } from "../../state/preferences";
import { ShortcutRecorder } from "../../shortcuts/ShortcutRecorder";
import { SHORTCUT_ACTIONS } from "../../shortcuts/shortcuts";
import {
  DEFAULT_HOST_DESCRIPTION,
  DELETE_BEHAVIORS,
  IMPORT_DESTINATIONS,
  SETTINGS_SECTIONS,
  THEME_CHOICES,
  deleteBehaviorDescription,
  paletteProgressText,
  vaultPathShown,
  type SettingsSectionId,
} from "./settingsModel";
import "./settings.css";

interface RowProps {
  label: string;
  description: string;
  children?: ReactNode;
  compact?: boolean;
  last?: boolean;
}

function Row({ label, description, children, compact, last }: RowProps) {
  return (
    <div className="settings-row" data-compact={compact ? "true" : undefined} data-last={last ? "true" : undefined}>
      <div className="settings-row-text">
        <span className="settings-row-label">{label}</span>
        <span className="settings-row-description">{description}</span>
      </div>
      <div className="settings-row-control">{children}</div>
    </div>
  );
}

function Group({ label, children }: { label: string; children: ReactNode }) {
  // The last row is marked so that the group draws no rule beneath it.
  const rows = Children.toArray(children).filter((c): c is ReactElement<RowProps> => isValidElement(c));
  return (
    <div className="settings-group" role="group" aria-label={label}>
      <h3 className="settings-group-label">{label}</h3>
      <div className="settings-group-rows">
        {rows.map((row, i) => cloneElement(row, { last: i === rows.length - 1 }))}
      </div>
    </div>
  );
}

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      className="settings-switch"
      aria-checked={checked}
      aria-label={label}
      onClick={() => onChange(!checked)}
    >
      <span className="settings-switch-knob" aria-hidden="true" />
    </button>
  );
}

function HostStatusControl({ status, onCheck }: { status: IntegrationStatus; onCheck: () => void }) {
  const icon =
    status.state === "ready" ? (
      <CheckCircle2 size={14} aria-hidden="true" />
    ) : status.state === "checking" ? (
      <LoaderCircle className="spin" size={14} aria-hidden="true" />
    ) : (
      <AlertCircle size={14} aria-hidden="true" />
    );
  return (
    <button
      type="button"
      className="button settings-host-status"
      aria-label="Check native capture host"
      data-state={status.state}
      disabled={status.state === "checking"}
      onClick={onCheck}
    >
      {icon}
      <span>{status.label}</span>
    </button>
  );
}

const ALWAYS_ON = <span className="settings-fixed">Always on</span>;

export function SettingsPage() {
  const store = useAppStore();
  const settings = useAppState((s) => s.settings);
  const assetRoot = useAppState((s) => s.assetRoot);
  const host = useAppState((s) => s.integrationStatus);
  const theme = useAppState((s) => s.theme);
  const paletteIndex = useAppState((s) => s.paletteIndex);
  const deletePolicy = useAppState((s) => s.deletePolicy);
  const [section, setSection] = useState<SettingsSectionId>("general");
  const [resetting, setResetting] = useState(false);
  const change = (changes: Partial<Settings>) => store.preferences.updateSettings(changes);
  const revealVault = () => {
    if (api.isDesktopMode()) void api.revealVaultInFinder().catch(() => undefined);
  };
  const vaultPath = vaultPathShown(assetRoot);

  const reset = async () => {
    setResetting(true);
    try {
      await Promise.resolve(store.preferences.resetToDefaults());
    } catch {
      // Nothing to show; the mark is cleared below either way.
    } finally {
      setResetting(false);
    }
  };

  const open = SETTINGS_SECTIONS.find((x) => x.id === section) ?? SETTINGS_SECTIONS[0]!;
  let body: ReactNode;
  switch (section) {
    case "general":
      body = (
        <>
          <Group label="Library">
            <Row label="Vault location" description="Originals and previews stay on this Mac.">
              <span className="settings-path" title={vaultPath}>
                {vaultPath}
              </span>
              <button type="button" className="button" onClick={revealVault}>
                Reveal
              </button>
            </Row>
            <Row label="Desktop import destination" description="Where Frames imported from this Mac are saved.">
              <select
                className="settings-select"
                aria-label="Desktop import destination"
                value={settings.defaultNibbet}
                onChange={(e) => change({ defaultNibbet: e.target.value as DefaultNibbet })}
              >
                {IMPORT_DESTINATIONS.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
            </Row>
            <Row
              label="Prevent exact duplicates"
              description="Exact image matches reuse the existing asset instead of storing another copy."
            >
              {ALWAYS_ON}
            </Row>
          </Group>
          <Group label="App behavior">
            <Row label="Refresh when app gains focus" description="Show Frames captured in the browser immediately.">
              <Switch
                label="Refresh when app gains focus"
                checked={settings.refreshOnFocus}
                onChange={(v) => change({ refreshOnFocus: v })}
              />
            </Row>
            <Row label="Show capture confirmations" description="Keep lightweight success feedback in the browser.">
              {ALWAYS_ON}
            </Row>
            <Row label="Reduce interface motion" description="Minimize preview and drawer transitions.">
              <Switch
                label="Reduce interface motion"
                checked={settings.reduceMotion}
                onChange={(v) => change({ reduceMotion: v })}
              />
            </Row>
          </Group>
        </>
      );
      break;
    case "appearance":
      body = (
        <Group label="Interface">
          <Row label="Window theme" description="Follow macOS or keep a fixed appearance.">
            <div className="segmented" role="group" aria-label="Window theme">
              {THEME_CHOICES.map((t) => {
                const Icon = t.value === "system" ? Monitor : t.value === "light" ? Sun : Moon;
                return (
                  <button
                    key={t.value}
                    type="button"
                    className="toolbar-button"
                    aria-pressed={theme === t.value}
                    onClick={() => store.preferences.setTheme(t.value as ThemePreference)}
                  >
                    <Icon size={14} aria-hidden="true" />
                    {t.label}
                  </button>
                );
              })}
            </div>
          </Row>
        </Group>
      );
      break;
    case "capture":
      body = (
        <Group label="Browser capture">
          <Row label="Native capture host" description={host.description || DEFAULT_HOST_DESCRIPTION}>
            <HostStatusControl status={host} onCheck={() => void checkIntegration(store)} />
          </Row>
          <Row
            label="Capture destination"
            description="The inline capture picker chooses one or more destination Nibbets."
          >
            <span className="settings-fixed">Choose during capture</span>
          </Row>
          <Row label="Show capture confirmations" description="Keep lightweight success feedback in the browser.">
            {ALWAYS_ON}
          </Row>
        </Group>
      );
      break;
    case "storage":
      body = (
        <Group label="Local vault">
          {paletteIndex ? (
            <Row label="Color palettes" description="Colors are extracted locally while Nibbet is open.">
              <span className="settings-fixed">{paletteProgressText(paletteIndex)}</span>
            </Row>
          ) : null}
          <Row label="Vault location" description="Originals, previews, and metadata stay on this Mac.">
            <button type="button" className="button" onClick={revealVault}>
              <FolderOpen size={14} aria-hidden="true" />
              Reveal in Finder
            </button>
          </Row>
          <Row label="Delete behavior" description={deleteBehaviorDescription(deletePolicy)}>
            <select
              className="settings-select"
              aria-label="Delete behavior"
              value={deletePolicy}
              onChange={(e) => store.preferences.setDeletePolicy(e.target.value as DeletePolicy)}
            >
              {DELETE_BEHAVIORS.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </Row>
        </Group>
      );
      break;
    case "shortcuts":
      body = (
        <Group label="Keyboard">
          {SHORTCUT_ACTIONS.map((a) => (
            <Row key={a.id} label={a.label} description={a.description} compact>
              <ShortcutRecorder
                actionId={a.id}
                shortcuts={settings.shortcuts}
                onSave={(shortcuts) => change({ shortcuts })}
              />
            </Row>
          ))}
        </Group>
      );
      break;
  }

  return (
    <section className="settings-page" aria-labelledby="settings-title">
      <header className="page-bar">
        <div className="page-titles">
          <h1 id="settings-title" className="page-title">
            Settings
          </h1>
          <p className="page-subtitle">Preferences stay local on this Mac</p>
        </div>
        <div className="page-actions">
          <button type="button" className="button" disabled={resetting} onClick={() => void reset()}>
            {resetting ? "Resetting…" : "Reset to defaults"}
          </button>
        </div>
      </header>
      <div className="settings-layout">
        <nav className="settings-nav" aria-label="Settings sections">
          {SETTINGS_SECTIONS.map((x) => (
            <button
              key={x.id}
              id={x.id}
              type="button"
              className="settings-nav-button"
              aria-current={section === x.id ? "page" : undefined}
              onClick={() => setSection(x.id)}
            >
              {x.label}
            </button>
          ))}
        </nav>
        <div className="settings-section" data-section={open.id}>
          <h2 className="settings-section-title">{open.label}</h2>
          <p className="settings-section-description">{open.description}</p>
          {body}
        </div>
      </div>
    </section>
  );
}
