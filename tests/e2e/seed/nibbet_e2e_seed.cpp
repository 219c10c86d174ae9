// Puts image files into a library the way a second process would (as the
// browser capture does), for the browser tests: every file is imported into
// the given frame (or the default one) and the new items are printed as one
// JSON array on standard output.
//
//   nibbet-e2e-seed [--frame ID] FILE...   (the library: NIBBET_APP_DATA_DIR)
//   nibbet-e2e-seed --shelves N FILE...
//
// With --shelves, the files are imported once and then filed, as they are,
// into N new folders "Shelf 1" to "Shelf N" as well: a library of thousands
// of items without decoding thousands of pictures. The items are printed in
// the order they were made.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/core.hpp"
#include "nibbet/store/models.hpp"

int main(int argc, char** argv) {
  std::optional<std::string> frame_id;
  long shelves = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--frame" && i + 1 < argc) {
      frame_id = argv[++i];
    } else if (arg == "--shelves" && i + 1 < argc) {
      shelves = std::strtol(argv[++i], nullptr, 10);
    } else {
      files.emplace_back(arg);
    }
  }
  auto core = nibbet::NibbetCore::open();
  if (!core) {
    std::fprintf(stderr, "cannot open the library: %s\n", core.error().message().c_str());
    return 1;
  }
  nibbet::json::ordered out = nibbet::json::ordered::array();
  std::vector<std::string> imported;
  for (const auto& file : files) {
    auto item = core->import_image(frame_id, file, std::nullopt);
    if (!item) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), item.error().message().c_str());
      return 1;
    }
    imported.push_back(item->id);
    out.push_back(nibbet::to_json(*item));
  }
  for (long n = 1; n <= shelves; ++n) {
    auto shelf = core->create_frame(std::nullopt, "Shelf " + std::to_string(n));
    if (!shelf) {
      std::fprintf(stderr, "shelf %ld: %s\n", n, shelf.error().message().c_str());
      return 1;
    }
    for (const auto& id : imported) {
      auto copy = core->add_existing_nibbet_to_frame(id, shelf->id);
      if (!copy) {
        std::fprintf(stderr, "%s: %s\n", id.c_str(), copy.error().message().c_str());
        return 1;
      }
      out.push_back(nibbet::to_json(*copy));
    }
  }
  std::string text = nibbet::json::dump(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
