#pragma once
// The palette colours the colour filter can match, kept beside the palettes:
// only colours of a ready palette of the current algorithm, made from the
// asset's current bytes and covering enough of the picture, filed by a cell
// of their lightness and green-red axis. Triggers on the palettes, their
// colours and the assets keep it, so every writer of the library keeps it
// right without knowing of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

// The name the colour filter's run form reads: the kept table, or, where it
// could not be made, a view of this connection over the base tables that
// gives the same rows.
inline constexpr std::string_view kPaletteSearchColors = "palette_search_colors";

// Cells per unit of `l` and of `a` (offset by 0.5, so that a colour's
// `a` in [-0.5, 0.5] falls in cells 0..kPaletteCellsPerUnit).
inline constexpr int kPaletteCellsPerUnit = 50;
// The cell number of (l, a) is l_cell * kPaletteCellStride + a_cell.
inline constexpr std::int64_t kPaletteCellStride = 64;

struct SchemaObject {
  std::string_view type;  // "table", "index" or "trigger"
  std::string name;
  std::string sql;  // as sqlite_master holds it
};

// The table, its index and its triggers, in the order they are created.
const std::vector<SchemaObject>& palette_search_objects();

// The cells that hold every colour within `radius` of (l, a), whatever its
// `lab_b`: the cells whose square meets the disk around (l, a).
std::vector<std::int64_t> palette_search_cells(double l, double a, double radius);

// Makes the table, its index and triggers when any is missing or differs,
// and fills the table from the palettes, in one transaction; an opening
// that finds them as they should be writes nothing. Also the index of the
// items by asset the colour filter reads them through. When the table
// cannot be made, this connection gets the view instead and the error is
// returned.
Status ensure_palette_index(db::Connection& conn);
// Whether the kept colours are there as made here, and filled.
Result<bool> palette_index_whole(db::Connection& conn);
// The same made in steps, for a library opened without it, each step one
// short transaction: first the empty table with its index and triggers,
// which keep the colours of every asset written from then on right; then
// the colours of the next assets in id order, from their current state.
// Until the last step, every connection finds it not whole (and reads the
// stand-in); a fill left unfinished goes on from where it stopped. Answers
// how many assets are filled so far, or none when it is whole (this
// connection's stand-in then dropped).
Result<std::optional<std::int64_t>> fill_palette_index_step(db::Connection& conn);
// The same with the colours of up to `batch` assets per step, answering
// also how many this step filled.
struct PaletteFillStep {
  std::int64_t assets = 0;  // filled in this step
  std::int64_t filled = 0;  // filled so far
};
Result<std::optional<PaletteFillStep>> fill_palette_index_step(db::Connection& conn,
                                                               std::int64_t batch);
// Without the kept colours: this connection reads the same rows straight
// from the palettes (the plain form), until `drop_palette_stand_in`.
Status add_palette_stand_in(db::Connection& conn);
Status drop_palette_stand_in(db::Connection& conn);

}  // namespace nibbet::nibbets
