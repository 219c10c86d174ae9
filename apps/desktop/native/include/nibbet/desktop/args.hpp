#pragma once
// Reading a command's arguments: one JSON object, each argument looked up by
// its exact camelCase key, in the command's order, stopping at the first that
// fails. A failure is the whole error text the page receives.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/desktop/answer.hpp"
#include "nibbet/shell/bridge.hpp"
#include "nibbet/store/models.hpp"

namespace nibbet::desktop {

// One file of a batch import.
struct ImportBatchItem {
  std::string request_id;
  std::optional<std::string> frame_id;
  std::string file_path;
  std::optional<std::string> title_override;

  bool operator==(const ImportBatchItem&) const = default;
};

// The argument records. Besides the object form they take the array form
// (elements in declared field order); members of an object are checked in
// ascending byte order of their keys, so the error names the first of them.
json::Expected<ColorFilter> read_color_filter_argument(const json::Value& v);
json::Expected<NibbetFilter> read_filter_argument(const json::Value& v);
json::Expected<ImportBatchItem> read_import_batch_item(const json::Value& v);

class Args {
 public:
  // `text` is the argument object as the shell delivered it.
  static Answer<Args> parse(std::string_view command, std::string_view text);

  Answer<std::string> string(std::string_view key) const;
  Answer<std::optional<std::string>> optional_string(std::string_view key) const;
  Answer<std::uint32_t> u32(std::string_view key) const;
  Answer<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Answer<std::optional<bool>> optional_bool(std::string_view key) const;
  Answer<std::vector<std::string>> string_list(std::string_view key) const;
  Answer<NibbetFilter> filter(std::string_view key) const;
  Answer<std::optional<NibbetFilter>> optional_filter(std::string_view key) const;
  Answer<std::vector<ImportBatchItem>> import_items(std::string_view key) const;
  // The page's streaming channel, {"__nibbetChannel": ID}; required.
  Answer<shell::ChannelId> channel(std::string_view key) const;
  // The same where the page may leave it out (absent or null).
  Answer<std::optional<shell::ChannelId>> optional_channel(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  Args(std::string command, json::Value object)
      : command_(std::move(command)), object_(std::move(object)) {}
  // The member, or null when absent; an error when the key is given twice.
  Answer<const json::Value*> find(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  template <class T, class F>
  Answer<T> required(std::string_view key, F&& read) const;
  template <class T, class F>
  Answer<std::optional<T>> optional(std::string_view key, F&& read) const;

  std::string command_;
  json::Value object_;
};

}  // namespace nibbet::desktop
