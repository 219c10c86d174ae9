#pragma once
// The command dispatcher: the command names the page may invoke, each with
// how it runs. Synchronous commands answer before dispatch returns; the
// others read their arguments and work on the blocking pool and answer from
// there. Every call whose name matched gets exactly one answer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nibbet/base/blocking_pool.hpp"
#include "nibbet/desktop/state.hpp"
#include "nibbet/shell/bridge.hpp"

namespace nibbet::desktop {

enum class CommandKind : std::uint8_t {
  Sync,   // answered on the thread that delivers the call
  Async,  // arguments and work on the blocking pool
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// Every command name, in table order.
std::span<const CommandInfo> command_table();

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

}  // namespace nibbet::desktop
