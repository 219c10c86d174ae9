import { colorStatus, type PaletteIndexLike } from "./filterModel";

export function ColorStatusStrip(props: {
  hasColor: boolean;
  paletteIndex: PaletteIndexLike | null;
  colorResultsChanged: boolean;
  onRefresh: () => void;
}) {
  const status = colorStatus(props.hasColor, props.paletteIndex, props.colorResultsChanged);
  if (!status) return null;
  return (
    <div className="color-status" role="status" data-canvas-control>
      {status.pendingText ? <span>{status.pendingText}</span> : null}
      {status.changed ? (
        <>
          <span>More color results available</span>
          <button type="button" className="button" onClick={props.onRefresh}>
            Refresh
          </button>
        </>
      ) : null}
    </div>
  );
}
