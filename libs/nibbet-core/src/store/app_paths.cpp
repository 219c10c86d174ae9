#include "nibbet/store/app_paths.hpp"

#include <cstdlib>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/storage.hpp"

namespace nibbet {

namespace fs = std::filesystem;

Result<AppPaths> AppPaths::discover() {
  fs::path root;
  if (const char* dir = std::getenv("NIBBET_APP_DATA_DIR"); dir != nullptr) {
    root = dir;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail(CoreError::invalid_input("HOME is not set"));
    root = fs::path(home) / "Library/Application Support/Nibbet";
  }
  AppPaths paths(root);
  NIBBET_TRY(paths.create_all());
  return paths;
}

Status AppPaths::create_all() const {
  // Private to their owner, also where an earlier version made them readable
  // to everyone: the database beside them tells every title, note and address.
  for (const fs::path& dir : {root_, originals(), thumbnails(), previews(), temp(), logs()}) {
    NIBBET_TRY(storage::create_private_folders(dir));
    NIBBET_TRY(storage::make_private(dir));
  }
  return {};
}

Result<std::string> AppPaths::to_relative_string(const fs::path& path) const {
  // Whole components: /lib/vault is a prefix of /lib/vault/x, not of /lib/vaultx.
  auto root_it = root_.begin();
  auto path_it = path.begin();
  for (; root_it != root_.end(); ++root_it, ++path_it) {
    if (root_it->empty() && std::next(root_it) == root_.end()) break;  // trailing slash of the root
    if (path_it == path.end() || *root_it != *path_it) return fail(CoreError::unsafe_path(path));
  }
  fs::path rest;
  for (; path_it != path.end(); ++path_it) rest /= *path_it;
  std::string text = lossy_utf8(rest.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

Result<fs::path> AppPaths::resolve_relative_path(std::string_view relative) const {
  fs::path p(relative);
  if (p.is_absolute() || p.has_root_name()) return fail(CoreError::unsafe_path(p));
  for (const auto& part : p) {
    if (part == "..") return fail(CoreError::unsafe_path(p));
  }
  if (relative.empty()) return root_;
  return root_ / p;
}

}  // namespace nibbet
