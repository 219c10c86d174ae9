#pragma once
// A small side-by-side timing harness: every figure is printed beside a
// baseline measured in the same run, as a ratio, because absolute times drift
// on shared machines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nibbet::bench {

// Median wall time of `runs` calls, in microseconds. Calls alternate with the
// baseline's in `compare`, so both see the same machine load.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Comparison {
  double ours_us;
  double baseline_us;
};

inline Comparison compare(const std::function<void()>& ours, const std::function<void()>& baseline,
                          int runs) {
  using clock = std::chrono::steady_clock;
  std::vector<double> a, b;
  ours();  // warm up both sides
  baseline();
  for (int i = 0; i < runs; ++i) {
    auto t0 = clock::now();
    ours();
    auto t1 = clock::now();
    baseline();
    auto t2 = clock::now();
    a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  return {median(a), median(b)};
}

// Wall time of one call, in milliseconds.
inline double elapsed_ms(const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  f();
  return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
}

// The closing block of a benchmark: one line per target with its figure and
// whether it was met. A missed target is reported, never a failure.
class Summary {
 public:
  enum class Verdict { met, missed, unjudged };

  void add(std::string what, std::string figure, std::string target, Verdict verdict) {
    lines_.push_back({std::move(what), std::move(figure), std::move(target), verdict});
  }
  void add(std::string what, std::string figure, std::string target, bool met) {
    add(std::move(what), std::move(figure), std::move(target),
        met ? Verdict::met : Verdict::missed);
  }

  void print() const {
    int met = 0, missed = 0;
    std::printf("\nsummary\n");
    for (const Line& l : lines_) {
      const char* verdict = l.verdict == Verdict::met      ? "met"
                            : l.verdict == Verdict::missed ? "MISSED"
                                                           : "not judged";
      std::printf("  %-44s %16s   target %-22s %s\n", l.what.c_str(), l.figure.c_str(),
                  l.target.c_str(), verdict);
      met += l.verdict == Verdict::met;
      missed += l.verdict == Verdict::missed;
    }
    std::printf("targets met: %d, missed: %d\n", met, missed);
  }

 private:
  struct Line {
    std::string what, figure, target;
    Verdict verdict;
  };
  std::vector<Line> lines_;
};

inline void report(const std::string& name, const Comparison& c, const char* baseline_name) {
  std::printf("%-40s ours %10.1f us   %s %10.1f us   ratio %.2fx\n", name.c_str(), c.ours_us,
              baseline_name, c.baseline_us, c.baseline_us / std::max(c.ours_us, 1e-9));
}

}  // namespace nibbet::bench
