/*
 * Serves one fixed image over TLS on a loopback port, with a certificate generated at
 * construction. The constructor prepares the context, stop pipe and listening socket, then starts
 * a thread that handles connections one after another. A connection is counted once accepted, a
 * request only after the handshake and a whole request head, so the two counters tell a client
 * that refused the certificate from one that never connected. The destructor wakes the thread
 * through the pipe and joins it before releasing what it uses.
 */
#include "tls_loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include <fmt/format.h>

namespace nibbet::testing {

namespace {

// A key and a certificate for 127.0.0.1, valid now, issued by itself.
void self_signed(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("key or certificate could not be made");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past keeps small clock differences from making the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The right name, so that the only thing wrong is who signed it.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (san) {
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert, key, EVP_sha256());
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("the server could not take its certificate");
  }
  // The context holds its own references by now.
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

TlsLoopbackServer::TlsLoopbackServer(std::string png) : png_(std::move(png)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  ctx_ = ctx;
  self_signed(ctx);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  // The port was left at 0 for the system to choose, so it has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since run() uses the context and descriptors set up above.
  thread_ = std::thread([this] { run(); });
}

TlsLoopbackServer::~TlsLoopbackServer() {
  char one = 1;
  (void)!::write(stop_pipe_[1], &one, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsLoopbackServer::url() const {
  return fmt::format("https://127.0.0.1:{}/image.png", port_);
}

void TlsLoopbackServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The stop pipe is looked at before accepting, so stopping wins over a waiting client.
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // A client that stops mid-handshake must not hold the server forever.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      // Searches everything received so far, as the blank line may be split between two reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        // Counted before the reply goes out, so a client holding the image finds itself already
        // counted.
        ++requests_;
        std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n",
            png_.size());
        reply += png_;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
    }
    // SSL_set_fd does not hand over the socket, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace nibbet::testing
