#pragma once
// The command dispatcher: the 55 command names the page may invoke, each with
// how it runs. Synchronous commands answer before dispatch returns; the
// others read their arguments and work on the blocking pool and answer from
// there. Every call whose name matched gets exactly one answer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "nibbet/desktop/blocking_pool.hpp"
#include "nibbet/desktop/state.hpp"
#include "nibbet/shell/bridge.hpp"

namespace nibbet::desktop {

enum class CommandKind : std::uint8_t {
  Sync,         // answered on the thread that delivers the call
  Async,        // arguments and work on the blocking pool
  Unavailable,  // recognised; its implementation is not in this build
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// Every command name, in table order.
const std::array<CommandInfo, 55>& command_table();

class Dispatcher {
 public:
  // Neither is owned; both outlive the dispatcher.
  Dispatcher(NibbetState& state, BlockingPool& pool) : state_(state), pool_(pool) {}

  // False for a name that is not a command (nothing is answered then).
  bool dispatch(std::string_view command, std::string args_json, shell::Reply& reply);
  // The shell's invoke handler.
  void operator()(std::string command, std::string args_json, shell::Reply reply);

 private:
  NibbetState& state_;
  BlockingPool& pool_;
};

// "command {name} is not available in this build"
std::string not_available(std::string_view command);

}  // namespace nibbet::desktop
