#pragma once
// The services of a loopback shell under test, wired as nibbet-desktop wires
// them, so events and channels reach the event stream. The test target links
// the desktop library.

#include <string_view>
#include <utility>

#include "nibbet/desktop/shell_services.hpp"
#include "nibbet/shell/loopback_shell.hpp"

namespace nibbet::testing {

class LoopbackTestServices final : public desktop::ShellServices {
 public:
  explicit LoopbackTestServices(shell::LoopbackShell& shell) : shell_(shell) {}
  void emit(std::string_view event, std::string_view payload) override {
    shell_.emit(event, payload);
  }
  void send_channel(shell::ChannelId channel, std::string_view message) override {
    shell_.send_channel(channel, message);
  }
  void end_channel(shell::ChannelId channel) override { shell_.end_channel(channel); }
  Status set_clipboard_image(desktop::ClipboardImage) override {
    return std::unexpected(CoreError(IoError{0, "no clipboard is available"}));
  }

 private:
  shell::LoopbackShell& shell_;
};

}  // namespace nibbet::testing
