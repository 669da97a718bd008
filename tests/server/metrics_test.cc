// metrics_test.cc
//
// The route of a target, the page's families and samples (its syntax is
// checked by promtool in server_ops_test.py), and the process's figures.
#include "server/metrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"

namespace quorvel::server {
namespace {

TEST(MetricRoute, ByThePathOfTheTarget) {
  const std::pair<const char*, MetricRoute> cases[] = {
      {"/list", MetricRoute::List},
      {"/list?x=1", MetricRoute::List},
      {"/download?file=a.jar", MetricRoute::Download},
      {"/download", MetricRoute::Download},
      {"/files/0123/a.jar", MetricRoute::Files},
      {"/files/", MetricRoute::Files},
      {"/files", MetricRoute::Other},
      {"/listing", MetricRoute::Other},
      {"/metrics", MetricRoute::Other},
      {"", MetricRoute::Other},
      {"*", MetricRoute::Other},
  };
  for (const auto& [target, route] : cases) EXPECT_EQ(metricRouteOf(target), route) << target;
}

// The sample lines of a family, in page order.
std::vector<std::string> samples(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  std::regex line("^" + name + R"(([{][^}]*[}])? (\S+)$)", std::regex::multiline);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[0]);
  }
  return out;
}

TEST(MetricsPage, CountsAsTheyWereMade) {
  Metrics m;
  m.countRequest(MetricRoute::List, 200, 1000, false);
  m.countRequest(MetricRoute::List, 200, 1000, false);
  m.countRequest(MetricRoute::List, 304, 0, false);
  m.countRequest(MetricRoute::Download, 206, 0, true);
  m.countRequest(MetricRoute::Files, 404, 0, false);
  m.countRequest(MetricRoute::Other, 999, 0, false);  // out of range: counted as 0
  add(m.HeaderTimeouts, 2);
  set(m.OpenConnections, 7);
  set(m.PublishedBytes, 1234567890123);
  set(m.LastListBuildNs, 1'797'488'491'500'000'000);
  set(m.StartDigestsCached, 198);
  set(m.StartDigestsTaken, 2);
  const std::string page = metricsPage(m, nullptr);

  EXPECT_EQ(samples(page, "quorvel_http_requests_total"),
            (std::vector<std::string>{"quorvel_http_requests_total{route=\"list\",code=\"200\"} 2",
                                      "quorvel_http_requests_total{route=\"list\",code=\"304\"} 1",
                                      "quorvel_http_requests_total{route=\"download\",code=\"206\"} 1",
                                      "quorvel_http_requests_total{route=\"files\",code=\"404\"} 1",
                                      "quorvel_http_requests_total{route=\"other\",code=\"0\"} 1"}));
  EXPECT_EQ(samples(page, "quorvel_http_response_bytes_total"),
            (std::vector<std::string>{"quorvel_http_response_bytes_total{route=\"list\"} 2000",
                                      "quorvel_http_response_bytes_total{route=\"download\"} 0",
                                      "quorvel_http_response_bytes_total{route=\"files\"} 0",
                                      "quorvel_http_response_bytes_total{route=\"other\"} 0"}));
  EXPECT_EQ(samples(page, "quorvel_http_responses_unfinished_total")[1],
            "quorvel_http_responses_unfinished_total{route=\"download\"} 1");
  EXPECT_EQ(samples(page, "quorvel_http_timeouts_total"),
            (std::vector<std::string>{"quorvel_http_timeouts_total{limit=\"header\"} 2",
                                      "quorvel_http_timeouts_total{limit=\"idle\"} 0"}));
  EXPECT_EQ(samples(page, "quorvel_http_open_connections"),
            std::vector<std::string>{"quorvel_http_open_connections 7"});
  EXPECT_EQ(samples(page, "quorvel_published_bytes"),
            std::vector<std::string>{"quorvel_published_bytes 1234567890123"});
  EXPECT_EQ(samples(page, "quorvel_list_last_build_timestamp_seconds"),
            std::vector<std::string>{"quorvel_list_last_build_timestamp_seconds 1797488491.5"});
  EXPECT_EQ(samples(page, "quorvel_digest_cache_entries_used"),
            std::vector<std::string>{"quorvel_digest_cache_entries_used 198"});
  EXPECT_EQ(samples(page, "quorvel_start_digests_taken"), std::vector<std::string>{"quorvel_start_digests_taken 2"});
  EXPECT_EQ(samples(page, "quorvel_build_info"),
            std::vector<std::string>{"quorvel_build_info{version=\"" + std::string(kVersion) + "\"} 1"});
  // Not signed, no process figures: those families are left out.
  EXPECT_EQ(page.find("signature"), std::string::npos);
  EXPECT_EQ(page.find("process_"), std::string::npos);

  // Each family has one HELP and one TYPE line, before its samples.
  std::regex type(R"(^# TYPE (\S+) (counter|gauge)$)", std::regex::multiline);
  int families = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), type); it != std::sregex_iterator(); ++it) {
    ++families;
    std::string name = (*it)[1];
    auto typeAt = static_cast<std::size_t>(it->position());
    EXPECT_LT(page.find("# HELP " + name + " "), typeAt) << name;
    EXPECT_EQ(page.find("# TYPE " + name + " ", typeAt + 1), std::string::npos) << name;
    EXPECT_GT(std::min(page.find("\n" + name + "{"), page.find("\n" + name + " ")), typeAt) << name;
    if ((*it)[2] == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
  }
  EXPECT_GE(families, 15);
}

TEST(MetricsPage, SignatureClientsAndProcessFiguresWhenThere) {
  Metrics m;
  set(m.SignatureIssuedSeconds, 1'797'000'000);
  set(m.SignatureExpiresSeconds, 1'797'600'000);
  m.setAnnouncedClients({{"linux-x64", "1.0.1"}, {"windows-x64", "1.2.0"}});
  auto figures = processFigures();
  ASSERT_TRUE(figures.ok()) << figures.error().message;
  const std::string page = metricsPage(m, &*figures);
  EXPECT_EQ(samples(page, "quorvel_list_signature_expiry_timestamp_seconds"),
            std::vector<std::string>{"quorvel_list_signature_expiry_timestamp_seconds 1797600000"});
  EXPECT_EQ(samples(page, "quorvel_announced_client_info"),
            (std::vector<std::string>{"quorvel_announced_client_info{platform=\"linux-x64\",version=\"1.0.1\"} 1",
                                      "quorvel_announced_client_info{platform=\"windows-x64\",version=\"1.2.0\"} 1"}));
  m.setAnnouncedClients({});
  EXPECT_EQ(metricsPage(m, nullptr).find("quorvel_announced_client_info"), std::string::npos);
  // Each figure under its own name, the limit being this process's soft one.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  auto line = [](const char* name, auto value) {
    char digits[32];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(name) + " " + std::string(digits, ec == std::errc() ? end : digits);
  };
  const std::vector<std::pair<const char*, std::string>> wanted = {
      {"process_cpu_seconds_total", line("process_cpu_seconds_total", figures->CpuSeconds)},
      {"process_resident_memory_bytes", line("process_resident_memory_bytes", figures->ResidentBytes)},
      {"process_virtual_memory_bytes", line("process_virtual_memory_bytes", figures->VirtualBytes)},
      {"process_open_fds", line("process_open_fds", figures->OpenFiles)},
      {"process_max_fds", line("process_max_fds", static_cast<std::uint64_t>(limit.rlim_cur))},
      {"process_start_time_seconds", line("process_start_time_seconds", figures->StartTimeSeconds)},
  };
  for (const auto& [name, sample] : wanted) {
    EXPECT_EQ(samples(page, name), std::vector<std::string>{sample}) << name;
  }

  // Figures that all differ, so that none can stand in for another.
  ProcessFigures made;
  made.CpuSeconds = 1.25;
  made.ResidentBytes = 2'000'000;
  made.VirtualBytes = 3'000'000;
  made.OpenFiles = 40;
  made.MaxOpenFiles = 50;
  made.StartTimeSeconds = 1'797'000'000.5;
  const std::string madePage = metricsPage(m, &made);
  const std::vector<std::pair<const char*, const char*>> madeWanted = {
      {"process_cpu_seconds_total", "process_cpu_seconds_total 1.25"},
      {"process_resident_memory_bytes", "process_resident_memory_bytes 2000000"},
      {"process_virtual_memory_bytes", "process_virtual_memory_bytes 3000000"},
      {"process_open_fds", "process_open_fds 40"},
      {"process_max_fds", "process_max_fds 50"},
      {"process_start_time_seconds", "process_start_time_seconds 1797000000.5"},
  };
  for (const auto& [name, sample] : madeWanted) {
    EXPECT_EQ(samples(madePage, name), std::vector<std::string>{sample}) << name;
  }
}

TEST(ProcessFigures, DescribeThisProcess) {
  auto f = processFigures();
  ASSERT_TRUE(f.ok()) << f.error().message;
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(f->MaxOpenFiles, limit.rlim_cur);
  EXPECT_GE(f->OpenFiles, 3u);  // the standard streams at least
  EXPECT_GT(f->ResidentBytes, 1u << 20);
  EXPECT_GE(f->VirtualBytes, f->ResidentBytes);
  // Started before now, and not before the test binary was built a while ago.
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(f->StartTimeSeconds, now + 1);
  EXPECT_GT(f->StartTimeSeconds, now - 3600);
  EXPECT_GE(f->CpuSeconds, 0);
}

}  // namespace
}  // namespace quorvel::server
