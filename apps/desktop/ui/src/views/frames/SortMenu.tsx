import { ArrowDownUp } from "lucide-react";
import { ChoiceMenu } from "../../components/ChoiceMenu";
import { SORT_ENTRIES, type SortMode } from "./filterModel";

export function SortMenu({ sortMode, onSort }: { sortMode: string; onSort: (mode: SortMode) => void }) {
  return (
    <ChoiceMenu
      className="sort-menu"
      label={
        <>
          <ArrowDownUp size={15} aria-hidden="true" />
          Sort
        </>
      }
      menuLabel="Sort Frames"
      choices={SORT_ENTRIES}
      value={sortMode}
      onChoose={onSort}
    />
  );
}
