import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { ItemSaveQueue } from "./detailModel";

// One queue for the page: saves of one item wait for each other even when
// the overlay was closed and opened again in between.
let saveQueue: ItemSaveQueue<Nibbet> | null = null;
export function saves(): ItemSaveQueue<Nibbet> {
  if (!saveQueue) saveQueue = new ItemSaveQueue<Nibbet>((id, f) => api.updateNibbet(id, f.title, f.note));
  return saveQueue;
}

export const isDemo = (id: string) => api.isDemoId(id);
