#pragma once
// An HTTPS server on 127.0.0.1 with a certificate made up on the spot and
// signed by itself, which no system store trusts. It answers every request
// it gets with the same image, so a client that skipped verification would
// get a picture instead of an error.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace nibbet::testing {

class TlsLoopbackServer {
 public:
  explicit TlsLoopbackServer(std::string png);
  ~TlsLoopbackServer();
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT/image.png"
  std::string url() const;
  int connections() const { return connections_; }
  // Requests that got through a completed handshake.
  int requests() const { return requests_; }

 private:
  void run();

  std::string png_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace nibbet::testing
