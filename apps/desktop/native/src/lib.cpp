#include "nibbet/desktop/lib.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "nibbet/desktop/blocking_pool.hpp"
#include "nibbet/desktop/dispatcher.hpp"
#include "nibbet/desktop/state.hpp"
#include "nibbet/logging.hpp"
#include "nibbet/spawn.hpp"
#include "nibbet/svg_worker.hpp"

namespace nibbet::desktop {

namespace {

constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Nibbet</title></head>"
    "<body><main><h1>Nibbet</h1><p>The library is open. Its interface is not in this "
    "build; commands answer at <code>/__nibbet/invoke/NAME</code>.</p></main></body></html>\n";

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
  bool has_display = (display && *display) || (wayland && *wayland);
  if (!has_display) return true;
  logging::warn("the window is not available in this build; serving the loopback shell instead");
  return true;
}

}  // namespace

std::optional<shell::EmbeddedAsset> embedded_asset(std::string_view key) {
  if (key != "/index.html") return std::nullopt;
  return shell::EmbeddedAsset{
      std::string(kPlaceholderPage),
      "text/html; charset=utf-8",
      {{"Content-Security-Policy", "default-src 'self'; script-src 'self'; object-src 'none'"}}};
}

void run() {
  // The exit signals are taken by this thread alone: every thread started
  // from here on inherits the mask.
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

  configure_svg_worker();

  wants_loopback();
  shell::ShellOptions options;
  if (auto env = shell::read_shell_environment(options); !env) {
    fatal("error while building Nibbet", env.error().message());
  }
  options.library_root = state->core.paths().root();
  options.invoke = [dispatcher](std::string command, std::string args, shell::Reply reply) {
    (*dispatcher)(std::move(command), std::move(args), std::move(reply));
  };
  options.assets = embedded_asset;
  auto* loopback = new shell::LoopbackShell(std::move(options));
  if (auto started = loopback->start(); !started) {
    fatal("error while building Nibbet", started.error().message());
  }

  int signal_number = 0;
  while (sigwait(&exit_signals, &signal_number) != 0) {
  }

  // The exit request: stop the palette loop, let renderings in flight end,
  // answer what still waits, then end without running destructors under
  // threads that may still work.
  state->palette_stop->store(true, std::memory_order_seq_cst);
  svg_worker::shutdown_worker();
  loopback->stop();
  logging::info("nibbet-desktop stopped", {{"signal", std::to_string(signal_number)}});
  logging::flush();
  std::fflush(stdout);
  _exit(0);
}

}  // namespace nibbet::desktop
