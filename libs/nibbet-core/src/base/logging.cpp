/*
 * Writes log records as text: a UTC timestamp, a level, and a message followed by key=value
 * fields. install() builds the logger and stores it behind logger(); info(), warn() and error() go
 * through emit(), which picks it up there. Until install() has succeeded, these calls and flush()
 * do nothing.
 */
#include "nibbet/base/logging.hpp"

#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "nibbet/base/json.hpp"

namespace nibbet::logging {

namespace {

class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Each name is five characters wide, so the messages line up.
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevel>();
  }
};

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> instance;
  return instance;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, pass the
    // < 0x20 test and force quotes.
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

void emit(spdlog::level::level_enum level, std::string_view message, const Fields& fields) {
  auto& log = logger();
  if (!log) return;
  std::string line(message);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += needs_quotes(value) ? json::dump(json::ordered(value)) : value;
  }
  // The line goes in as finished text, not as a format string, so braces in it print as they are.
  log->log(level, line);
}

}  // namespace

bool install(Target target) {
  // A repeated call succeeds but keeps the first logger, even if it names another target.
  if (logger()) return true;
  try {
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never
                                                           : spdlog::color_mode::automatic;
    spdlog::sink_ptr sink;
    if (target == Target::Stdout) {
      sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    } else {
      sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    }
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before set_pattern() compiles the pattern, or %* would be unknown
    // to it. %^ and %$ bound the coloured part, here the level alone.
    formatter->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink->set_formatter(std::move(formatter));
    auto log = std::make_shared<spdlog::logger>("nibbet", sink);
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::info);
    // Stored last, so an exception above leaves logger() null and install() can be tried again.
    logger() = log;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void info(std::string_view message, const Fields& fields) {
  emit(spdlog::level::info, message, fields);
}
void warn(std::string_view message, const Fields& fields) {
  emit(spdlog::level::warn, message, fields);
}
void error(std::string_view message, const Fields& fields) {
  emit(spdlog::level::err, message, fields);
}

void flush() {
  if (auto& log = logger()) log->flush();
}

}  // namespace nibbet::logging
