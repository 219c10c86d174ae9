#pragma once
// Clients of a loopback shell on 127.0.0.1: command calls as the bridge sends
// them, and raw requests for what a well-behaved client never sends. The test
// target links cpp-httplib.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

namespace nibbet::testing {

// POST /__nibbet/invoke/COMMAND with the JSON argument object as its body.
inline httplib::Result post_invoke(httplib::Client& client, std::string_view command,
                                   std::string body, const httplib::Headers& headers) {
  return client.Post(std::string("/__nibbet/invoke/") + std::string(command), headers, body,
                     "application/json");
}

struct Answer {
  int status = 0;
  std::string body;
};

// A command call on a fresh client, with the token as the bridge sends it
// (none when empty); status 0 when nothing answered.
inline Answer invoke_at(std::uint16_t port, std::string_view command, std::string_view args,
                        std::string_view token) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("X-Nibbet-Token", std::string(token));
  auto res = post_invoke(client, command, std::string(args), headers);
  if (!res) return {0, "no answer"};
  return {res->status, res->body};
}

// Sends `request` as it is on a fresh connection and reads the answer until
// the shell closes it (the request should ask for "Connection: close").
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace nibbet::testing
