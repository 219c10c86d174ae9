#pragma once
// One invoked command waiting for its outcome, shared by the Reply that
// answers it and the shell that waits for it (or hands the outcome on).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "nibbet/shell/bridge.hpp"

namespace nibbet::shell::detail {

struct PendingCall {
  std::string command;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Outcome> outcome;
  // While the dispatcher runs, a Reply dropped unanswered only marks the call:
  // should the dispatcher then throw, its error is the better answer.
  bool dispatching = true;
  bool abandoned = false;
  // Set by invoke_detached: the outcome goes here instead of to a waiter.
  std::function<void(Outcome)> on_outcome;

  // Runs `handler` with a Reply for `call`, then ends its dispatch: no
  // handler answers that the name is not a command, one that throws answers
  // with its error.
  static void dispatch(const InvokeHandler& handler, const std::shared_ptr<PendingCall>& call,
                       std::string args_json);

  void deliver(Outcome o) {
    std::lock_guard lock(mutex);
    set(std::move(o));
  }

  void abandon() {
    std::lock_guard lock(mutex);
    if (dispatching) {
      abandoned = true;
    } else {
      set(unanswered());
    }
  }

  // `failure`: what the dispatcher threw, if it did.
  void end_dispatch(std::optional<std::string> failure) {
    std::lock_guard lock(mutex);
    dispatching = false;
    if (failure) {
      set(Outcome::error(std::move(*failure)));
    } else if (abandoned) {
      set(unanswered());
    }
  }

  Outcome wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    return *outcome;
  }

 private:
  // With mutex held; only the first outcome counts.
  void set(Outcome o) {
    if (outcome) return;
    outcome = std::move(o);
    done.notify_all();
    if (on_outcome) std::exchange(on_outcome, nullptr)(*outcome);
  }
  Outcome unanswered() const;
};

}  // namespace nibbet::shell::detail
