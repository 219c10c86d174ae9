#include "nibbet/desktop/lib.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "nibbet/base/blocking_pool.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/desktop/dispatcher.hpp"
#include "nibbet/desktop/native_host.hpp"
#include "nibbet/desktop/state.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/shell/loopback_shell.hpp"
#include "nibbet/shell/window.hpp"
#include "nibbet/svg/worker.hpp"
#include "nibbet/ui/assets.hpp"

namespace nibbet::desktop {

namespace {

[[noreturn]] void fatal(std::string_view message, std::string_view diagnostic) {
  logging::flush();
  std::fprintf(stderr, "%s: %.*s\n", std::string(message).c_str(),
               static_cast<int>(diagnostic.size()), diagnostic.data());
  std::fflush(stderr);
  _exit(1);
}

// The application's resources live beside its executable.
std::optional<std::filesystem::path> resource_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void configure_svg_worker() {
  auto resources = resource_folder();
  if (!resources) return;
  // Installed, nibbet-host sits beside nibbet-desktop; in the build tree it
  // is in its own folder.
  for (const auto& candidate :
       {*resources / "nibbet-host", *resources / ".." / "host" / "nibbet-host"}) {
    if (regular_file_at(candidate)) {
      svg_worker::configure_worker(std::filesystem::weakly_canonical(candidate));
      return;
    }
  }
}

bool wants_loopback() {
  const char* shell = std::getenv("NIBBET_SHELL");
  if (shell && std::string_view(shell) == "loopback") return true;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return !((display && *display) || (wayland && *wayland));
}

// The exit request: stop the palette loop and let renderings in flight end.
void begin_exit(NibbetState& state) {
  state.palette_stop->store(true, std::memory_order_seq_cst);
  svg_worker::shutdown_worker();
}

// The end of a normal quit. Work still running meets a closed library and
// stops; the library is closed first (its WAL checkpointed into nibbet.db),
// then the process ends without running destructors under those threads.
[[noreturn]] void end_process(NibbetState& state, int status) {
  if (Status closed = state.core.close(); !closed) {
    logging::warn("the library could not be closed cleanly", {{"error", closed.error().message()}});
  }
  logging::flush();
  std::fflush(stdout);
  _exit(status);
}

// SIGINT and SIGTERM for either shell. A handler rather than sigwait alone:
// some library threads (the web engine's) run with every signal unblocked,
// and a signal the kernel hands to one of them must still quit cleanly. The
// handler passes the number through a pipe to a thread of ours, which asks
// the window to quit and wakes the loopback shell's main thread.
int g_exit_pipe[2] = {-1, -1};

void on_exit_signal(int number) {
  int saved = errno;
  char byte = static_cast<char>(number);
  (void)::write(g_exit_pipe[1], &byte, 1);
  errno = saved;
}

class ExitSignals {
 public:
  explicit ExitSignals(const sigset_t& signals) : signals_(signals) {}

  void start() {
    if (::pipe2(g_exit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::thread([this] {
      // Ours is the one thread that takes them (besides any that never
      // blocked them).
      pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
      for (;;) {
        pollfd p{g_exit_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0) continue;
        char byte = 0;
        if (::read(g_exit_pipe[0], &byte, 1) != 1) continue;
        {
          std::lock_guard lock(mutex_);
          received_ = byte;
        }
        woken_.notify_all();
        shell::window_quit();
      }
    }).detach();
  }

  int wait() {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [this] { return received_ != 0; });
    return received_;
  }

 private:
  sigset_t signals_;
  std::mutex mutex_;
  std::condition_variable woken_;
  int received_ = 0;
};

// The services of whichever shell shows the page.
class WindowServices final : public ShellServices {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    shell::window_emit(event, payload);
  }
  void send_channel(shell::ChannelId channel, std::string_view message) override {
    shell::window_send_channel(channel, message);
  }
  void end_channel(shell::ChannelId channel) override { shell::window_end_channel(channel); }
  Status set_clipboard_image(ClipboardImage image) override {
    auto set = shell::window_set_clipboard_image(image.width, image.height, std::move(image.rgba));
    if (!set) return std::unexpected(CoreError(IoError{0, std::move(set).error()}));
    return {};
  }
};

class LoopbackServices final : public ShellServices {
 public:
  explicit LoopbackServices(shell::LoopbackShell& shell) : shell_(shell) {}
  void emit(std::string_view event, std::string_view payload) override {
    shell_.emit(event, payload);
  }
  void send_channel(shell::ChannelId channel, std::string_view message) override {
    shell_.send_channel(channel, message);
  }
  void end_channel(shell::ChannelId channel) override { shell_.end_channel(channel); }
  // The loopback shell's clipboard is the image its test hook serves, as PNG.
  Status set_clipboard_image(ClipboardImage image) override {
    NIBBET_ASSIGN(std::string png,
                  thumbnails::encode_rgba_png(image.width, image.height, image.rgba));
    shell_.set_clipboard_png(std::move(png));
    return {};
  }

 private:
  shell::LoopbackShell& shell_;
};

}  // namespace

std::shared_ptr<ShellServices> make_loopback_services(shell::LoopbackShell& shell) {
  return std::make_shared<LoopbackServices>(shell);
}

std::optional<shell::EmbeddedAsset> embedded_asset(std::string_view key) {
  return ui::lookup_asset(key);
}

void run() {
  // The exit signals are taken by one thread of their own: every thread
  // started from here on inherits the mask.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  spawn::ignore_sigpipe();

  if (!logging::install(logging::Target::Stdout)) {
    fatal("Unable to install global subscriber", "a logger is already installed");
  }

  auto created = NibbetState::create();
  if (!created) {
    fatal("failed to initialize Nibbet core",
          fmt::format("{} ({})", created.error().message(), created.error().debug()));
  }
  // Never destroyed: command jobs and background threads use it to the end.
  NibbetState* state = created->release();
  auto* pool = new BlockingPool();
  auto* dispatcher = new Dispatcher(*state, *pool);
  auto* signals = new ExitSignals(exit_signals);
  signals->start();

  configure_svg_worker();
  native_host::install_at_start_up();

  shell::InvokeHandler invoke = [dispatcher](std::string command, std::string args,
                                             shell::Reply reply) {
    (*dispatcher)(std::move(command), std::move(args), std::move(reply));
  };

  if (!wants_loopback()) {
    // The window runs the main loop on this thread; it gives up with 77 when
    // no display can be opened, and the loopback shell takes over. A signal
    // quits it like closing the window.
    state->shell = std::make_shared<WindowServices>();
    shell::WindowOptions window;
    window.asset_roots.push_back(state->core.paths().root());
    int status = shell::run_window(std::move(window), invoke, embedded_asset,
                                   [state] { begin_exit(*state); });
    if (status != 77) end_process(*state, status);
    logging::warn("the window could not open; serving the loopback shell instead");
  }

  shell::ShellOptions options;
  if (auto env = shell::read_shell_environment(options); !env) {
    fatal("error while building Nibbet", env.error().message());
  }
  options.library_root = state->core.paths().root();
  options.invoke = invoke;
  options.assets = embedded_asset;
  auto* loopback = new shell::LoopbackShell(std::move(options));
  state->shell = std::make_shared<LoopbackServices>(*loopback);
  if (auto started = loopback->start(); !started) {
    fatal("error while building Nibbet", started.error().message());
  }

  int signal_number = signals->wait();

  // The exit request: stop the palette loop, let renderings in flight end,
  // answer what still waits, then close the library.
  begin_exit(*state);
  loopback->stop();
  logging::info("nibbet-desktop stopped", {{"signal", std::to_string(signal_number)}});
  end_process(*state, 0);
}

}  // namespace nibbet::desktop
