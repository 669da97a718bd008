// metrics.h
//
// What the publisher counts for monitoring, and the page that shows it in
// Prometheus' text exposition format (names and units as Prometheus' naming
// guide has them). The counts are relaxed atomics, so the connection threads
// and the list's threads add to them without ever waiting for each other; a
// page reads each count on its own, not all at one instant. The announced
// clients, text that changes only with the list, are kept under a mutex of
// their own that only the list's thread and the page take. Every member may
// be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/service.h"

namespace quorvel::server {

// The routes requests are counted by, read from the target's path: "/list",
// "/download", anything below "/files/", and everything else.
enum class MetricRoute { List, Download, Files, Other };
inline constexpr std::size_t kMetricRoutes = 4;

MetricRoute metricRouteOf(std::string_view target);

// Status codes are counted one by one below this; any other under 0.
inline constexpr unsigned kCountedStatusCodes = 600;

// A client build the list announces.
struct AnnouncedClient {
  std::string Platform;
  std::string Version;
  bool operator==(const AnnouncedClient&) const = default;
};

using Counter = std::atomic<std::uint64_t>;
using Gauge = std::atomic<std::int64_t>;

inline void add(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
inline void set(Gauge& gauge, std::int64_t value) { gauge.store(value, std::memory_order_relaxed); }

struct Metrics {
  // --- requests and connections (the players' listener) ---
  // Requests by route and status code, as the access log has them.
  std::array<std::array<Counter, kCountedStatusCodes>, kMetricRoutes> Requests{};
  // Body bytes of the answers that went out whole, by route.
  std::array<Counter, kMetricRoutes> ResponseBytes{};
  // Answers cut short (the client left, a time limit, the stop), by route.
  std::array<Counter, kMetricRoutes> Unfinished{};
  Gauge OpenConnections{0};
  Counter RefusedConnections{0};  // at the connection cap
  Counter HeaderTimeouts{0};
  Counter IdleTimeouts{0};

  // --- the list ---
  // What the list being served holds.
  Gauge PublishedFiles{0};
  Gauge PublishedBytes{0};
  Gauge RetiredFiles{0};
  Gauge RetiredBytes{0};
  // Files of the folders that the last listing left out of the list.
  Gauge FilesLeftOut{0};
  Counter ListBuilds{0};     // lists published since the start
  Gauge LastListBuildNs{0};  // when the last one was, by the wall clock; 0: none yet
  Counter DigestedBytes{0};  // bytes of files digested
  // The start, once the first complete list is out: files whose digest came
  // from the digest cache, and digests taken until then.
  Gauge StartDigestsCached{0};
  Gauge StartDigestsTaken{0};
  // The signed list: when its signature was made and when it runs out, in
  // seconds since the epoch; 0 while the list is not signed.
  Gauge SignatureIssuedSeconds{0};
  Gauge SignatureExpiresSeconds{0};

  // Counts one request that ended with `status`: `bodyBytes` went out, or
  // the answer was `cutShort` (and what went out is not known).
  void countRequest(MetricRoute route, unsigned status, std::uint64_t bodyBytes, bool cutShort);

  // The clients the list being served announces, by platform.
  void setAnnouncedClients(std::vector<AnnouncedClient> clients);
  std::vector<AnnouncedClient> announcedClients() const;

 private:
  mutable std::mutex clientsMutex_;
  std::vector<AnnouncedClient> clients_;
};

// The Content-Type of the page.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The page: every count of `metrics`, quorvel_build_info with the version,
// and the standard process_* metrics from `figures` (left out when nullptr).
std::string metricsPage(const Metrics& metrics, const ProcessFigures* figures);

}  // namespace quorvel::server
