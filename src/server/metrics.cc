/*
 * Counts events, mails and request times in memory and renders them as Prometheus text. One mutex
 * guards all the counters, so threads may record while another renders, and each rendering is a
 * consistent snapshot.
 */
#include "server/metrics.h"

#include <cstdio>

namespace quillmark::server {
namespace {

std::string Number(double v) {
  char buf[32];
  // Nine significant digits without trailing zeros, so bucket bounds read "0.0025" and "1".
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

void Metrics::EventAccepted(std::string_view status, std::string_view reason) {
  std::lock_guard lock(mu_);
  ++events_[std::string(status) + "/" + std::string(reason)];
}

void Metrics::MailFinished(std::string_view status) {
  std::lock_guard lock(mu_);
  ++mails_[std::string(status)];
}

void Metrics::RequestServed(double seconds) {
  std::lock_guard lock(mu_);
  size_t i = 0;
  while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
  // Each request is counted in one slot, the first whose bound is not below its time: 0.003 s goes
  // to the 0.005 slot, exactly 0.005 s too. Above 1 s it lands in the extra last slot.
  ++latency_[i];
  latency_sum_ += seconds;
  ++requests_;
}

std::string Metrics::Render(const std::map<std::string, int64_t>& queue) const {
  std::lock_guard lock(mu_);
  std::string out;
  out += "# HELP quillmark_events_total Events accepted, by status and suppression reason.\n";
  out += "# TYPE quillmark_events_total counter\n";
  for (const auto& [key, n] : events_) {
    // Splits at the first slash, so a status must not contain one, while a reason may. "queued/"
    // gives an empty reason.
    const auto slash = key.find('/');
    out += "quillmark_events_total{status=\"" + key.substr(0, slash) + "\",reason=\"" +
           key.substr(slash + 1) + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP quillmark_mails_total Mail deliveries finished by this process.\n";
  out += "# TYPE quillmark_mails_total counter\n";
  for (const auto& [status, n] : mails_) {
    out += "quillmark_mails_total{status=\"" + status + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP quillmark_mail_queue Mails in the queue, by status.\n";
  out += "# TYPE quillmark_mail_queue gauge\n";
  for (const auto& [status, n] : queue) {
    out += "quillmark_mail_queue{status=\"" + status + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP quillmark_request_seconds Time to answer an HTTP request.\n";
  out += "# TYPE quillmark_request_seconds histogram\n";
  // Prometheus buckets include all the smaller ones: slots holding 3, 2 and 0 are written as 3, 5
  // and 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += latency_[i];
    out += "quillmark_request_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // The total stands in for adding the last slot, as both grow under the same lock.
  out += "quillmark_request_seconds_bucket{le=\"+Inf\"} " + std::to_string(requests_) + "\n";
  out += "quillmark_request_seconds_sum " + Number(latency_sum_) + "\n";
  out += "quillmark_request_seconds_count " + std::to_string(requests_) + "\n";
  return out;
}

}  // namespace quillmark::server
