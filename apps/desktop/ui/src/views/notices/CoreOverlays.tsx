// What the state layer shows on every page: the selection bar and the notice
// stack. Mount once in the application root, after useAppLifecycle().
import { NoticeStack } from "./NoticeStack";
import { SelectionBar } from "./SelectionBar";

export function CoreOverlays() {
  return (
    <>
      <SelectionBar />
      <NoticeStack />
    </>
  );
}
