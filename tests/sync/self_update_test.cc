// A newer client build taken from the list: the decision (platform, version,
// the running file's own digest) and the transfer against mod_server.py run
// as a child process, with every refusal leaving the running file as it was
// and nothing beside it.
#include "sync/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/path.h"
#include "common/sha256.h"
#include "mod_server_process.h"
#include "support/fake_client.h"
#include "support/scratch_dir.h"
#include "wire/mod_list.h"

namespace quorvel::sync {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ModServerProcess;
using ::testing::HasSubstr;

std::string sha256Text(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

std::string base64(std::string_view bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string clientBytes(std::string_view platform, std::string_view version) {
  return test_support::fakeClient(platform, version);
}

const wire::SelfDescription kSelf{"linux-x64", {1, 0, 0}, "mods.example.org:25555", {test_support::kClientKeyA}};

wire::ModList announcing(std::map<std::string, wire::ClientRelease> clients) {
  wire::ModList list;
  list.Clients = std::move(clients);
  return list;
}

TEST(SelfUpdate, OnlyAHigherVersionForThisPlatformIsTaken) {
  const std::string hash(64, 'a');
  const struct {
    const char* what;
    std::map<std::string, wire::ClientRelease> clients;
    bool taken;
  } cases[] = {
      {"nothing announced", {}, false},
      {"another platform's build only", {{"windows-x64", {{9, 0, 0}, hash, 1, "q.exe"}}}, false},
      {"the same version", {{"linux-x64", {{1, 0, 0}, hash, 1, "q"}}}, false},
      {"a lower version", {{"linux-x64", {{0, 9, 9}, hash, 1, "q"}}}, false},
      {"a higher patch", {{"linux-x64", {{1, 0, 1}, hash, 1, "q"}}}, true},
      {"a higher minor, as a number", {{"linux-x64", {{1, 10, 0}, hash, 1, "q"}}}, true},
      {"a higher major, lower rest", {{"linux-x64", {{2, 0, 0}, hash, 1, "q"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto release = newerRelease(announcing(c.clients), kSelf);
    EXPECT_EQ(release.has_value(), c.taken);
    if (release) {
      EXPECT_EQ(*release, c.clients.at("linux-x64"));
    }
  }
}

class TakeReleaseTest : public test_support::ScratchDirTest {
 protected:
  TakeReleaseTest() : ScratchDirTest("quorvel-self-update") {}

  void SetUp() override {
    ScratchDirTest::SetUp();
    executable = joinPath(scratch(), "my quorvel");
    writeFile(executable, running);
  }

  const std::string running = clientBytes("linux-x64", "1.0.0");
  const std::string next = clientBytes("linux-x64", "1.0.1");
  const wire::ClientRelease release{{1, 0, 1}, sha256Text(next), next.size(), "quorvel client"};
  const std::string target = wire::filesTarget(release.Hash, release.Name);
  std::string executable;
};

TEST_F(TakeReleaseTest, TheRunningFilesOwnDigestIsNothingToTake) {
  wire::ModList list = announcing({{"linux-x64", release}});
  auto due = updateDue(list, kSelf, executable);
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(*due, release);
  writeFile(executable, next);  // a build whose own version lags what it is announced as
  due = updateDue(list, kSelf, executable);
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_FALSE(*due);
  fs::remove(executable);
  EXPECT_FALSE(updateDue(list, kSelf, executable));  // unreadable: a failure, not "nothing due"
}

TEST_F(TakeReleaseTest, ABuildFetchedByItsDigestTakesThePlaceOfTheRunningFile) {
  ModServerProcess server(
      {{target, {{"redirects", 1}, {"to", "/storage/next"}}}, {"/storage/next", {{"body_base64", base64(next)}}}});
  auto client = createHttpClient();
  Status taken = takeRelease(*client, server.url(), release, kSelf, executable);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(readFile(executable), next);
  EXPECT_EQ(entries(), std::set<std::string>{"my quorvel"});
  ASSERT_GE(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Line, "GET /files/" + release.Hash + "/quorvel%20client HTTP/1.1");
}

TEST_F(TakeReleaseTest, AnythingButTheAnnouncedBuildIsRefusedBeforeAnythingIsRenamed) {
  const std::string other = clientBytes("linux-x64", "1.0.2");
  auto bodyOf = [](const std::string& bytes) { return nlohmann::json{{"body_base64", base64(bytes)}}; };
  auto announced = [&](const std::string& bytes) {
    return wire::ClientRelease{{1, 0, 1}, sha256Text(bytes), bytes.size(), "quorvel client"};
  };
  const std::string noDescription = std::string(next.size(), 'x');
  const std::string windows = clientBytes("windows-x64", "1.0.1");
  const struct {
    const char* what;
    wire::ClientRelease release;
    nlohmann::json route;
    std::string saying;
  } cases[] = {
      {"not there", release, {{"status", 404}, {"reason", "Not Found"}}, "HTTP 404 Not Found"},
      {"other bytes of the same size", release, bodyOf(other), "digest mismatch: the list names " + release.Hash},
      {"a body longer than announced", announced(next.substr(0, next.size() - 1)), bodyOf(next),
       "the response announces " + std::to_string(next.size()) + " bytes, the list " + std::to_string(next.size() - 1)},
      {"a longer body that does not say so",
       announced(next.substr(0, next.size() - 1)),
       {{"body_base64", base64(next)}, {"chunked", true}},
       "the body is larger than the " + std::to_string(next.size() - 1) + " bytes the list announces"},
      {"a shorter body", release, bodyOf(next.substr(0, 1000)), "the body has 1000 bytes, the list announces"},
      {"cut off", release, {{"body_base64", base64(next)}, {"cut_after", 5000}}, "Get \"http://127.0.0.1:"},
      {"bytes that are no client", announced(noDescription), bodyOf(noDescription),
       "the file received is no Quorvel client linux-x64 1.0.1"},
      {"another platform's build", announced(windows), bodyOf(windows), "is no Quorvel client linux-x64 1.0.1"},
      {"a build of another version", announced(other), bodyOf(other), "is no Quorvel client linux-x64 1.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModServerProcess server({{wire::filesTarget(c.release.Hash, c.release.Name), c.route}});
    auto client = createHttpClient();
    Status taken = takeRelease(*client, server.url(), c.release, kSelf, executable);
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().message, HasSubstr(c.saying));
    EXPECT_EQ(readFile(executable), running);
    EXPECT_EQ(entries(), std::set<std::string>{"my quorvel"});
  }
}

}  // namespace
}  // namespace quorvel::sync
