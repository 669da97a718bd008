// metrics.cc
//
// The route of a target, and the exposition text: each family with its HELP
// and TYPE lines, then its samples. Counters by status code show only the
// codes that occurred; the label sets known in advance show from the start,
// at zero.
#include "server/metrics.h"

#include <charconv>

#include "common/version.h"
#include "wire/wire.h"

namespace quorvel::server {
namespace {

constexpr const char* kRouteLabels[kMetricRoutes] = {"list", "download", "files", "other"};

std::uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }
std::int64_t read(const Gauge& g) { return g.load(std::memory_order_relaxed); }

class Page {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }

  // `labels` as they go between the braces: route="list",code="200".
  template <typename Number>
  void sample(std::string_view name, std::string_view labels, Number value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    char digits[32];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, ec == std::errc() ? end : digits);
    text_ += '\n';
  }

  // A family of one sample without labels.
  template <typename Number>
  void single(std::string_view name, std::string_view type, std::string_view help, Number value) {
    family(name, type, help);
    sample(name, {}, value);
  }

  // A family with one sample per route.
  void byRoute(std::string_view name, std::string_view help, const std::array<Counter, kMetricRoutes>& counts) {
    family(name, "counter", help);
    for (std::size_t r = 0; r < kMetricRoutes; ++r) {
      sample(name, "route=\"" + std::string(kRouteLabels[r]) + "\"", read(counts[r]));
    }
  }

  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

MetricRoute metricRouteOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == wire::kListPath) return MetricRoute::List;
  if (path == wire::kDownloadPath) return MetricRoute::Download;
  if (path.starts_with(wire::kFilesPrefix)) return MetricRoute::Files;
  return MetricRoute::Other;
}

void Metrics::countRequest(MetricRoute route, unsigned status, std::uint64_t bodyBytes, bool cutShort) {
  auto r = static_cast<std::size_t>(route);
  add(Requests[r][status < kCountedStatusCodes ? status : 0]);
  add(ResponseBytes[r], bodyBytes);
  if (cutShort) add(Unfinished[r]);
}

void Metrics::setAnnouncedClients(std::vector<AnnouncedClient> clients) {
  std::lock_guard lock(clientsMutex_);
  clients_ = std::move(clients);
}

std::vector<AnnouncedClient> Metrics::announcedClients() const {
  std::lock_guard lock(clientsMutex_);
  return clients_;
}

std::string metricsPage(const Metrics& m, const ProcessFigures* figures) {
  Page page;
  page.family("quorvel_http_requests_total", "counter",
              "Requests answered on the players' listener, by route and status code.");
  for (std::size_t r = 0; r < kMetricRoutes; ++r) {
    for (unsigned code = 0; code < kCountedStatusCodes; ++code) {
      if (std::uint64_t n = read(m.Requests[r][code]); n != 0) {
        page.sample("quorvel_http_requests_total",
                    "route=\"" + std::string(kRouteLabels[r]) + "\",code=\"" + std::to_string(code) + "\"", n);
      }
    }
  }
  page.byRoute("quorvel_http_response_bytes_total", "Body bytes of the answers that went out whole, by route.",
               m.ResponseBytes);
  page.byRoute("quorvel_http_responses_unfinished_total",
               "Answers cut short by the client, a time limit or the stop, by route.", m.Unfinished);
  page.single("quorvel_http_open_connections", "gauge", "Connections open now.", read(m.OpenConnections));
  page.single("quorvel_http_refused_connections_total", "counter",
              "Connections closed at once because the connection cap was reached.", read(m.RefusedConnections));
  page.family("quorvel_http_timeouts_total", "counter",
              "Connections closed by a time limit: headers not in time, or idle.");
  page.sample("quorvel_http_timeouts_total", "limit=\"header\"", read(m.HeaderTimeouts));
  page.sample("quorvel_http_timeouts_total", "limit=\"idle\"", read(m.IdleTimeouts));

  page.single("quorvel_published_files", "gauge", "Files the list being served publishes.", read(m.PublishedFiles));
  page.single("quorvel_published_bytes", "gauge", "Size of the files the list being served publishes.",
              read(m.PublishedBytes));
  page.single("quorvel_retired_files", "gauge", "Retired versions the list being served names for removal.",
              read(m.RetiredFiles));
  page.single("quorvel_retired_bytes", "gauge", "Size of the retired versions the list being served names.",
              read(m.RetiredBytes));
  page.single("quorvel_files_left_out", "gauge", "Files in the folders that the last listing left out of the list.",
              read(m.FilesLeftOut));
  page.single("quorvel_list_builds_total", "counter", "Lists published since the start.", read(m.ListBuilds));
  page.single("quorvel_list_last_build_timestamp_seconds", "gauge",
              "When the last list was published, in seconds since the epoch; 0 before the first.",
              seconds(read(m.LastListBuildNs)));
  page.single("quorvel_digested_bytes_total", "counter", "Bytes of files digested.", read(m.DigestedBytes));
  page.single("quorvel_digest_cache_entries_used", "gauge",
              "Files the first complete list took the digest of from the digest cache instead of reading them.",
              read(m.StartDigestsCached));
  page.single("quorvel_start_digests_taken", "gauge", "Digests taken from the start until the first complete list.",
              read(m.StartDigestsTaken));
  if (std::int64_t issued = read(m.SignatureIssuedSeconds); issued != 0) {
    page.single("quorvel_list_signature_issued_timestamp_seconds", "gauge",
                "When the signature of the list being served was made, in seconds since the epoch.", issued);
    page.single("quorvel_list_signature_expiry_timestamp_seconds", "gauge",
                "When the signature of the list being served runs out, in seconds since the epoch.",
                read(m.SignatureExpiresSeconds));
  }

  if (const auto clients = m.announcedClients(); !clients.empty()) {
    page.family("quorvel_announced_client_info", "gauge",
                "A client build the list being served announces, by platform and version; always 1.");
    for (const auto& client : clients) {
      page.sample("quorvel_announced_client_info",
                  "platform=\"" + client.Platform + "\",version=\"" + client.Version + "\"", 1);
    }
  }

  page.family("quorvel_build_info", "gauge", "The version of quorvel-server running, as a label; always 1.");
  page.sample("quorvel_build_info", "version=\"" + std::string(kVersion) + "\"", 1);

  if (figures != nullptr) {
    page.single("process_cpu_seconds_total", "counter", "CPU time the process has used, user and system, in seconds.",
                figures->CpuSeconds);
    page.single("process_resident_memory_bytes", "gauge", "Memory the process holds in RAM.", figures->ResidentBytes);
    page.single("process_virtual_memory_bytes", "gauge", "Address space the process has mapped.",
                figures->VirtualBytes);
    page.single("process_open_fds", "gauge", "File descriptors the process has open.", figures->OpenFiles);
    page.single("process_max_fds", "gauge", "File descriptors the process may have open (its limit).",
                figures->MaxOpenFiles);
    page.single("process_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.",
                figures->StartTimeSeconds);
  }
  return page.take();
}

}  // namespace quorvel::server
