#pragma once
// The library folder and its sub-folders, and the conversion between absolute
// paths and the root-relative text the database stores.

#include <filesystem>
#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"

namespace nibbet {

class AppPaths {
 public:
  explicit AppPaths(std::filesystem::path root) : root_(std::move(root)) {}

  // NIBBET_APP_DATA_DIR, else $HOME/Library/Application Support/Nibbet; creates the folders.
  static Result<AppPaths> discover();

  Status create_all() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path database() const { return root_ / "nibbet.db"; }
  std::filesystem::path originals() const { return root_ / "originals"; }
  std::filesystem::path thumbnails() const { return root_ / "thumbnails"; }
  std::filesystem::path previews() const { return root_ / "previews"; }
  std::filesystem::path temp() const { return root_ / "temp"; }
  std::filesystem::path logs() const { return root_ / "logs"; }

  Result<std::string> to_relative_string(const std::filesystem::path& path) const;
  Result<std::filesystem::path> resolve_relative_path(std::string_view relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace nibbet
