// Counters for /metrics, in the Prometheus text format. Only what this process saw since it
// started, except the queue depth, which the caller reads from the database.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmark::server {

class Metrics {
 public:
  // status: "queued", or "suppressed" with its reason.
  void EventAccepted(std::string_view status, std::string_view reason);
  // status: "sent" or "failed" (final), or "retry".
  void MailFinished(std::string_view status);
  void RequestServed(double seconds);

  // queue: mails per status in the database now.
  std::string Render(const std::map<std::string, int64_t>& queue) const;

 private:
  static constexpr std::array<double, 10> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,  0.1,    0.25,  0.5,  1.0};
  mutable std::mutex mu_;  // guards what follows
  std::map<std::string, uint64_t> events_;  // "status/reason"
  std::map<std::string, uint64_t> mails_;
  std::array<uint64_t, kBuckets.size() + 1> latency_{};
  double latency_sum_ = 0;
  uint64_t requests_ = 0;
};

}  // namespace quillmark::server
