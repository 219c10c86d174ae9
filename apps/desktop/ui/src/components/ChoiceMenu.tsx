import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check } from "lucide-react";

export interface Choice<V extends string> {
  readonly value: V;
  readonly label: string;
}

export interface ChoiceMenuProps<V extends string> {
  /** The button's contents. */
  label: ReactNode;
  /** The menu's accessible name. */
  menuLabel: string;
  choices: readonly Choice<V>[];
  value: string;
  onChoose: (value: V) => void;
  className?: string;
  menuClassName?: string;
}

// A button that opens a menu of exclusive choices, the current one checked.
// A choice, a press outside, Escape on the button or the button itself close it.
export function ChoiceMenu<V extends string>(props: ChoiceMenuProps<V>) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("pointerdown", onDown, true);
    return () => window.removeEventListener("pointerdown", onDown, true);
  }, [open]);
  return (
    <div className={props.className ? `${props.className} popover-anchor` : "popover-anchor"} ref={root}>
      <button
        type="button"
        className="toolbar-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && open) {
            e.stopPropagation();
            setOpen(false);
          }
        }}
      >
        {props.label}
      </button>
      {open ? (
        <div
          className={props.menuClassName ? `popover menu ${props.menuClassName}` : "popover menu"}
          role="menu"
          aria-label={props.menuLabel}
        >
          {props.choices.map((c) => (
            <button
              key={c.value}
              type="button"
              role="menuitemradio"
              aria-checked={props.value === c.value}
              className="menu-item"
              onClick={() => {
                props.onChoose(c.value);
                setOpen(false);
              }}
            >
              <span className="menu-check">{props.value === c.value ? <Check size={14} aria-hidden="true" /> : null}</span>
              {c.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
