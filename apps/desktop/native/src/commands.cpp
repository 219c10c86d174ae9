/*
 * Does the work behind several commands once their arguments are read: it records import
 * cancellations and palette priorities in the shared state, and hands files and web pages to
 * desktop programs. Those hand-overs look the program up on PATH, start it and wait for it to end,
 * so the calling thread is blocked meanwhile. Failures come back as the text to show.
 */
#include "nibbet/desktop/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "nibbet/base/url.hpp"

namespace nibbet::desktop::commands {

// The error number is dropped and the text alone is passed on.
std::string safe_error(const IoError& e) {
  return e.message;
}

std::string asset_root(const NibbetState& state) {
  return display_path(state.core.paths().root());
}

// Records the id and does not itself stop the job. The ids form a set, so cancelling a job twice
// leaves the same state as cancelling it once.
Answer<void> cancel_import_job(NibbetState& state, const std::string& job_id) {
  bool ok =
      state.cancelled_import_jobs->with([&](std::set<std::string>& jobs) { jobs.insert(job_id); });
  if (!ok) return std::unexpected(std::string(kPoisonedLock));
  return {};
}

void set_palette_priority(NibbetState& state, std::optional<std::string> nibbet_id,
                          std::optional<std::string> frame_id) {
  // Both slots are overwritten on each call, also with an empty value: naming an item without a
  // frame clears the frame set earlier.
  state.palette_priority_nibbet->with(
      [&](std::optional<std::string>& slot) { slot = std::move(nibbet_id); });
  state.palette_priority_frame->with(
      [&](std::optional<std::string>& slot) { slot = std::move(frame_id); });
}

// Searches the folders from left to right and returns the first match, so an earlier folder hides
// the same name in a later one. An unset PATH falls back to three usual folders.
Result<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // Empty entries are skipped: "/a::/b" tries /a and then /b, never the current directory.
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st {};
      // Folders can carry the execute bit too, hence the test for a regular file. stat follows
      // symbolic links, so a link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return fail(IoError{ENOENT, fmt::format("{} was not found on PATH", name)});
}

// An error means the program was not found, not started or not waited for. A program that ran and
// failed is a normal result, and the caller has to look at its status.
Result<spawn::ExitStatus> run_program(std::string_view program,
                                      const std::vector<std::string>& args) {
  NIBBET_ASSIGN(std::filesystem::path path, find_program(program));
  spawn::Options options;
  options.program = std::move(path);
  options.args = args;
  options.in = spawn::Stdio::null();
  NIBBET_ASSIGN(spawn::Child child, spawn::start(options));
  return child.wait();
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, because a negative char would make c >> 4 a negative index for bytes above 127.
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
std::string describe_status(const spawn::ExitStatus& status) {
  return status.exited ? fmt::format("{}", status.code) : fmt::format("signal {}", status.code);
}

std::string error_text(const CoreError& e) {
  // A process that cannot be started answers the system's own text.
  if (e.kind() == CoreError::Kind::Io) return e.io().message;
  return e.message();
}
}  // namespace

Answer<void> open_nibbet_source(NibbetState& state, const std::string& id) {
  auto item = state.core.get_nibbet(id);
  if (!item) return std::unexpected(safe_error(item.error()));
  // The page's address is used when the item has no source address of its own.
  const std::optional<std::string>& text = item->source_url ? item->source_url : item->page_url;
  if (!text) return std::unexpected(std::string("Nibbet has no Source URL"));
  auto parsed = url::parse(*text);
  if (!parsed) return std::unexpected(parsed.error().cause().value_or(parsed.error().message()));
  // xdg-open would accept other schemes as well, such as file or mailto, so they are turned away
  // before it is started.
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(std::string("Source URL is not an HTTP or HTTPS URL"));
  }
  // Whatever xdg-open then makes of it, the page was handed over.
  auto ran = run_program("xdg-open", {parsed->href()});
  if (!ran) return std::unexpected(error_text(ran.error()));
  return {};
}

Answer<void> open_in_file_manager(const std::filesystem::path& path, bool reveal) {
  std::filesystem::path target = path;
  if (reveal) {
    // The file manager selects the file when it implements ShowItems; without
    // one on the bus, its folder opens instead.
    auto shown =
        run_program("gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1",
                              "--object-path", "/org/freedesktop/FileManager1", "--method",
                              "org.freedesktop.FileManager1.ShowItems",
                              fmt::format("['{}']", file_uri(path)), ""});
    // A gdbus that cannot be started and one that reports failure both lead to the fallback below.
    if (shown && shown->success()) return {};
    target = path.parent_path();
  }
  auto ran = run_program("xdg-open", {target.string()});
  if (!ran) return std::unexpected(error_text(ran.error()));
  if (!ran->success()) {
    return std::unexpected(
        fmt::format("could not open Finder (exit status {})", describe_status(*ran)));
  }
  return {};
}

Answer<void> reveal_nibbet_in_finder(NibbetState& state, const std::string& id) {
  auto item = state.core.get_nibbet(id);
  if (!item) return std::unexpected(safe_error(item.error()));
  auto path = state.core.paths().resolve_relative_path(item->original_path);
  if (!path) return std::unexpected(safe_error(path.error()));
  return open_in_file_manager(*path, true);
}

}  // namespace nibbet::desktop::commands
