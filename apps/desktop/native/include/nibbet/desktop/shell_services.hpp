#pragma once
// What the commands need of the shell that shows the page: events, streaming
// channels and the clipboard. The loopback shell and the window each provide
// it; tests provide a recording one. Every member is safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/shell/bridge.hpp"

namespace nibbet::desktop {

// An image for the clipboard: 8-bit RGBA, rows top to bottom, packed.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Each channel numbers its messages 0, 1, 2, ... in the order they are sent.
  virtual void send_channel(shell::ChannelId channel, std::string_view message_json) = 0;
  virtual void end_channel(shell::ChannelId channel) = 0;
  // Puts the image on the system clipboard; the error's text is what the page shows.
  virtual Status set_clipboard_image(ClipboardImage image) = 0;
};

// Services that go nowhere, for a state that has no shell attached (yet).
class NullShellServices final : public ShellServices {
 public:
  void emit(std::string_view, std::string_view) override {}
  void send_channel(shell::ChannelId, std::string_view) override {}
  void end_channel(shell::ChannelId) override {}
  Status set_clipboard_image(ClipboardImage) override;
};

}  // namespace nibbet::desktop
