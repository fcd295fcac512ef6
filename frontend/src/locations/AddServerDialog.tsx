import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { call, failureText, shell } from "../bridge";
import { useFocusTrap } from "../components/useFocusTrap";
import { useI18n } from "../i18n/I18nProvider";

interface Props {
  open: boolean;
  onClose: () => void;
  onSaved: () => void;
}

export function AddServerDialog({ open, onClose, onSaved }: Props) {
  const { t } = useI18n();
  const [link, setLinkText] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const linkRef = useRef<HTMLInputElement>(null);
  const suggest = useRef<number | undefined>(undefined);
  const alive = useRef(true);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useFocusTrap(box, onClose, { active: open });

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      window.clearTimeout(suggest.current);
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    setLinkText("");
    setName("");
    setError("");
    setSaving(false);
    const focus = window.setTimeout(() => linkRef.current?.focus(), 100);
    return () => {
      window.clearTimeout(focus);
      window.clearTimeout(suggest.current);
    };
  }, [open]);

  const changeLink = (text: string) => {
    setLinkText(text);
    setError("");
    window.clearTimeout(suggest.current);
    if (text.startsWith("vless://")) {
      suggest.current = window.setTimeout(() => {
        call<string>("ParseServerName", text).then(
          (suggested) => {
            if (alive.current && suggested) setName(suggested);
          },
          () => undefined,
        );
      }, 300);
    }
  };

  const paste = async () => {
    let text = "";
    try {
      text = await shell.clipboardRead();
    } catch {
      try {
        text = await navigator.clipboard.readText();
      } catch {
        return;
      }
    }
    if (alive.current && typeof text === "string" && text !== "") changeLink(text.trim());
  };

  const canSave = link.trim() !== "" && !saving;
  const save = async () => {
    if (link.trim() === "") return;
    if (!link.startsWith("vless://")) {
      setError(t("locations.addServerModal.invalidLink"));
      return;
    }
    setSaving(true);
    setError("");
    const serverName = name.trim() || "Custom Server";
    try {
      await call("AddCustomServer", serverName, link.trim());
      if (!alive.current) return;
      onSaved();
      onClose();
    } catch (e) {
      if (alive.current) setError(failureText(e, t("locations.addServerModal.invalidLink")));
    }
    if (alive.current) setSaving(false);
  };

  const onKey = (e: KeyboardEvent) => {
    // Enter on a button is that button's own press.
    if (e.key === "Enter" && canSave && !(e.target instanceof HTMLButtonElement)) void save();
  };

  if (!open) return null;
  return (
    <div className="dialog-layer" onClick={onClose} data-testid="add-dialog">
      <div className="dialog-box add-box" onClick={(e) => e.stopPropagation()} ref={box} tabIndex={-1}
        role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 className="add-title display" id={titleId}>{t("locations.addServerModal.title")}</h2>
        <div className="add-body" onKeyDown={onKey}>
          <label className="add-label">
            <span id={`${titleId}-link`}>{t("locations.addServerModal.connectionString")}</span>
            <div className="add-link-row">
              <input ref={linkRef} className="field small link-field" spellCheck={false} value={link} data-testid="link"
                aria-labelledby={`${titleId}-link`}
                placeholder={t("locations.addServerModal.connectionStringPlaceholder")} onChange={(e) => changeLink(e.target.value)} />
              <button type="button" className="paste-btn" onClick={paste}>{t("locations.addServerModal.paste")}</button>
            </div>
          </label>
          <label className="add-label">
            <span>{t("locations.addServerModal.serverName")}</span>
            <input className="field small" value={name} data-testid="name"
              placeholder={t("locations.addServerModal.serverNamePlaceholder")} onChange={(e) => setName(e.target.value)} />
          </label>
          {error !== "" && <p className="add-error" data-testid="add-error" role="alert">{error}</p>}
          <div className="add-buttons">
            <button type="button" className="cancel-btn" onClick={onClose}>{t("locations.addServerModal.cancel")}</button>
            <button type="button" className="save-btn" disabled={!canSave} onClick={save} data-testid="save">
              {saving ? "..." : t("locations.addServerModal.save")}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
