// nibbet-host: the browser's native-messaging host, or, started with
// --render-svg as first argument, the private SVG render worker.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "nibbet/base/logging.hpp"
#include "nibbet/core.hpp"
#include "nibbet/host/handlers.hpp"
#include "nibbet/host/native_messaging.hpp"
#include "nibbet/host/trace.hpp"
#include "nibbet/svg/worker_mode.hpp"

namespace {

using nibbet::host::trace_host;

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "Error: <outer>", then the causes; numbered only when there are several.
void report_failure(std::string_view outer, const std::vector<std::string>& causes) {
  std::string text = fmt::format("Error: {}\n", outer);
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (causes.size() == 1) {
        text += fmt::format("    {}\n", causes[i]);
      } else {
        text += fmt::format("    {}: {}\n", i, causes[i]);
      }
    }
  }
  write_stderr(text);
}

std::vector<std::string> causes_of(const nibbet::CoreError& error) {
  std::vector<std::string> causes{error.message()};
  if (auto cause = error.cause()) causes.push_back(*cause);
  return causes;
}

std::vector<std::string> causes_of(const nibbet::host::native_messaging::ProtocolError& error) {
  std::vector<std::string> causes{error.message()};
  if (auto cause = error.cause()) causes.push_back(*cause);
  return causes;
}

// Takes standard output for frames alone: the frames go to a private
// duplicate (closed on exec, so render workers never inherit it), and
// descriptor 1 is pointed at standard error, so that nothing else in the
// process can ever put a stray byte into the protocol stream.
nibbet::UniqueFd take_stdout() {
  nibbet::UniqueFd frames(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (frames.get() < 0) return frames;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    nibbet::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.get() >= 0) ::dup2(null.get(), STDOUT_FILENO);
  }
  return frames;
}

// Standard input that ends early when SIGINT or SIGTERM arrives: a quit
// asked for while the host waits for a message ends the loop like the end of
// input, so the library is closed; one asked for while a message is handled
// is seen once its reply has been written.
class QuitAwareInput final : public nibbet::host::native_messaging::Reader {
 public:
  explicit QuitAwareInput(int signal_fd) : signal_fd_(signal_fd) {}

  nibbet::host::native_messaging::IoResult<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      if (quit_signal_ != 0) return 0;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
      int ready = ::poll(fds, signal_fd_ >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      if (signal_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          quit_signal_ = static_cast<int>(info.ssi_signo);
        }
        continue;
      }
      ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }

  int quit_signal() const { return quit_signal_; }

 private:
  int signal_fd_;
  int quit_signal_ = 0;
};

int serve(const nibbet::NibbetCore& core, int signal_fd) {
  namespace native_messaging = nibbet::host::native_messaging;
  QuitAwareInput input(signal_fd);
  native_messaging::FdWriter output(take_stdout());
  for (;;) {
    trace_host("read_wait");
    auto message = native_messaging::read_message(input);
    if (!message) {
      trace_host("read_error:" + message.error().message());
      report_failure("failed to read native message", causes_of(message.error()));
      return 1;
    }
    if (!*message) {
      if (int number = input.quit_signal(); number != 0) {
        trace_host("signal:" + std::to_string(number));
      } else {
        trace_host("stdin_eof");
      }
      return 0;
    }
    trace_host("message:" + nibbet::host::handlers::type_or_unknown(**message));

    nibbet::json::sorted reply = nibbet::host::handlers::handle_message(core, std::move(**message));
    std::string type = nibbet::host::handlers::type_or_unknown(reply);
    trace_host("response:" + type + ":write_start");
    if (auto written = native_messaging::write_message(output, reply); !written) {
      std::string text = written.error().message();
      trace_host("write_error:" + text);
      nibbet::logging::error("failed to write native message", {{"error", text}});
      return 0;
    }
    trace_host("response:" + type + ":write_ok");
  }
}

int run_native_messaging() {
  // SIGINT and SIGTERM are read from a descriptor by the loop (every thread
  // started from here on inherits the mask), so a quit closes the library.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  nibbet::UniqueFd signal_fd(::signalfd(-1, &exit_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signal_fd.get() < 0) pthread_sigmask(SIG_UNBLOCK, &exit_signals, nullptr);

  if (!nibbet::logging::install(nibbet::logging::Target::Stderr)) {
    write_stderr("Unable to install global subscriber\n");
    return 1;
  }
  trace_host("start");
  trace_host("core_init_start");
  auto core = nibbet::NibbetCore::open();
  if (!core) {
    report_failure("failed to initialize Nibbet core", causes_of(core.error()));
    return 1;
  }
  trace_host("core_init_ok");
  // The streams are released inside serve(), before the library, which is
  // closed on every way out of the loop: its WAL goes into nibbet.db.
  int status = serve(*core, signal_fd.get());
  if (auto closed = core->close(); !closed) {
    nibbet::logging::warn("the library could not be closed cleanly",
                          {{"error", closed.error().message()}});
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must come back as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // The application's files and folders are its user's alone.
  ::umask(077);

  int status = 0;
  if (argc >= 2 && std::string_view(argv[1]) == "--render-svg") {
    if (auto done = nibbet::svg_worker::run_private_worker(argc, argv); !done) {
      report_failure(done.error().message(), {});
      status = 1;
    }
  } else {
    status = run_native_messaging();
  }
  nibbet::logging::flush();
  // No static destructors: a later library thread may still be running.
  std::_Exit(status);
}
