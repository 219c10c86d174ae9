// The strict reader against nlohmann's own DOM parser, on a message shaped like
// a browser capture request near the 1 MiB frame limit.

#include <cstdio>
#include <string>

#include "bench_harness.hpp"
#include "nibbet/base/json.hpp"

// Builds one capture-like message, then times the strict reader on its text twice, once with the
// DOM built from the result and once alone. Both are set beside the same nlohmann parse, so the
// gap between the two figures shows what building the DOM adds.
int main() {
  nlohmann::json msg = {{"type", "capture.nibbet"}, {"requestId", "r-1"}};
  nlohmann::json candidates = nlohmann::json::array();
  // The candidates are not in msg yet, so both lengths are added. The limit stays below 1 MiB
  // (1,048,576 bytes), leaving room for the last candidate to pass it.
  while (msg.dump().size() + candidates.dump().size() < 1'000'000) {
    candidates.push_back({{"url", "https://images.example.com/photos/2024/05/a-long-file-name.jpg"},
                          {"width", 1920},
                          {"height", 1080},
                          {"rect", {{"x", 10.5}, {"y", 20.25}, {"width", 300}, {"height", 200}}},
                          {"alt", "A caption with \u00e9 and \"quotes\""}});
  }
  msg["candidates"] = candidates;
  const std::string text = msg.dump();

  // Every parse adds to this and the exit code reads it, so the compiler cannot drop the work as
  // unused.
  std::size_t sink = 0;
  auto ours = [&] {
    auto v = nibbet::json::parse(text);
    sink += v ? nibbet::json::to_dom(*v).size() : 0;
  };
  auto baseline = [&] { sink += nlohmann::json::parse(text).size(); };
  auto c = nibbet::bench::compare(ours, baseline, 15);
  std::printf("message of %zu bytes\n", text.size());
  nibbet::bench::report("strict parse + DOM", c, "nlohmann::json::parse");
  auto strict_only = [&] {
    auto v = nibbet::json::parse(text);
    sink += v ? v->members.size() : 0;
  };
  nibbet::bench::report("strict parse (positions, duplicates kept)",
                        nibbet::bench::compare(strict_only, baseline, 15), "nlohmann::json::parse");
  return sink == 0 ? 1 : 0;
}
