// The client files the publisher announces, on the test's own folders and
// clock: what a file says of itself and the refusals at the start (no
// client, no keys or not the publisher's, two for one platform, a name that
// cannot be served), client-info's text, and the catalog following each
// file by its path (announced once settled, a replacement by mv at once, one
// written in place after the settle time, one that is no client, or a second
// for a platform, left out and logged), and the list keeper publishing the
// replacement within its poll.
#include "server/client_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/sha256.h"
#include "server/catalog.h"
#include "server/keeper.h"
#include "server/published_documents.h"
#include "support/fake_client.h"
#include "support/fake_clock.h"
#include "support/virtual_folders.h"
#include "wire/mod_list.h"

namespace quorvel::server {
namespace {

using test_support::fakeClient;
using test_support::kClientKeyA;
using test_support::kClientKeyB;
using ::testing::HasSubstr;

// Durations are in nanoseconds: kSecond is 10^9 and kMs is 10^6, so kPollMs * kMs converts the
// keeper's poll into clock units. kSettle is the settle time handed to Catalog, and kStart fixes
// the fake clock's start so every run sees the same times.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;
constexpr std::int64_t kSettle = 3 * kSecond;
constexpr std::int64_t kStart = 1'800'000'000 * kSecond;

// Computes the digest of the whole byte string with Sha256 directly, so expected hashes in these
// tests do not rely on the code under test.
std::string digestOf(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

class ClientFilesTest : public ::testing::Test {
 protected:
  // The virtual folders are built on clock_, so advance() and letClockRunTo() also change how old
  // the written files are. /pub is the folder passed to Catalog, /clients holds the client files,
  // and /upload is where replaceByMove stages a file.
  ClientFilesTest() : clock_(kStart), disk_(clock_) {
    disk_.addFolder("/pub");
    disk_.addFolder("/clients");
    disk_.addFolder("/upload");
  }

  // Written an hour back, as a file copied in with its time kept.
  void putOld(const std::string& path, const std::string& bytes) {
    // Backdating by an hour puts the file well past kSettle, so the catalog can treat it as
    // settled on the first listing.
    disk_.writeFile(path, bytes);
    disk_.setModified(path, clock_.wallNs() - kHour);
  }

  // `mv` of a file uploaded elsewhere an hour ago onto `path`.
  void replaceByMove(const std::string& path, const std::string& bytes) {
    // The bytes are written under /upload with an old time, then moved onto path. The replacement
    // keeps that old time, which is why test at 205 sees it without advancing the clock.
    putOld("/upload/next", bytes);
    disk_.move("/upload/next", path);
  }

  // On failure, the expectation marks the test failed and an empty Listing is returned, so callers
  // can still go on and report further mismatches.
  Listing listAt(Catalog& catalog) {
    auto listing = catalog.list(clock_.wallNs());
    EXPECT_TRUE(listing.ok()) << listing.error().message;
    return listing.ok() ? *listing : Listing{};
  }

  // Lists and digests (as the keeper's digest thread does) until nothing is
  // handed out.
  Listing settle(Catalog& catalog) {
    // Each listing can hand out digest Jobs. Recording their results lets the next listing include
    // those files, and a listing with no Jobs is final. Ten rounds is only a bound against a
    // catalog that keeps handing out work.
    for (int round = 0; round < 10; ++round) {
      Listing listing = listAt(catalog);
      if (listing.Jobs.empty()) return listing;
      for (const auto& job : listing.Jobs) catalog.record(digestJob(job, {}, disk_, clock_));
    }
    ADD_FAILURE() << "listings never settled";
    return {};
  }

  // clock_ must stay declared before disk_: members are initialised in declaration order, and
  // disk_ is constructed from clock_.
  test_support::FakeClock clock_;
  test_support::VirtualFolders disk_;
  std::vector<std::string> logged_;
  // Every line logged by a catalog or keeper in these tests is collected here, so tests can check
  // both the wording and how often a message appears.
  LogSink log_ = [this](const std::string& line) { logged_.push_back(line); };
};

TEST_F(ClientFilesTest, AFileSaysWhatItIsOrIsNoClient) {
  // The client trusts two list keys, separated by a space. The self-description must return both
  // in that order, and the info text lists one fingerprint for each.
  const std::string bytes = fakeClient("windows-x64", "1.0.1", std::string(kClientKeyA) + " " + kClientKeyB);
  putOld("/clients/quorvel.exe", bytes);
  auto client = readClientFile("/clients/quorvel.exe", disk_);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->Description,
            (wire::SelfDescription{"windows-x64", {1, 0, 1}, "mods.example.org:25555", {kClientKeyA, kClientKeyB}}));
  EXPECT_EQ(client->Hash, digestOf(bytes));
  EXPECT_EQ(client->Stamp.Size, bytes.size());
  EXPECT_EQ(clientInfoText(*client),
            "文件：/clients/quorvel.exe\n"
            "平台：windows-x64\n"
            "版本：1.0.1\n"
            "服务器：mods.example.org:25555\n"
            "大小：" +
                std::to_string(bytes.size()) +
                " 字节\n"
                "SHA-256：" +
                digestOf(bytes) +
                "\n"
                "列表公钥（DER 的 SHA-256 指纹）：\n"
                "  " +
                keyFingerprint(kClientKeyA) + "\n  " + keyFingerprint(kClientKeyB) + "\n");
  // The fingerprint is the SHA-256 of the key's DER, as release.sh prints it.
  EXPECT_EQ(keyFingerprint("AAEC"), digestOf(std::string("\0\1\2", 3)));

  const std::string block = fakeClient("linux-x64", "1.0.0");
  const std::string marker = wire::selfDescriptionMarker();
  // The text looks like an ELF program but holds only the first ten characters of the marker, and
  // it must still count as no client. A partial marker is not enough.
  putOld("/clients/server",
         "\x7f"
         "ELF a program that only looks for " +
             marker.substr(0, 10) + "...");
  // The file is cut twenty bytes past the marker, so the marker is found but the self-description
  // after it is incomplete.
  putOld("/clients/cut", block.substr(0, block.find(marker) + marker.size() + 20));
  // The marker is followed by JSON whose platform is a number rather than text. This is reported
  // as unreadable, which is a different refusal from incomplete.
  putOld("/clients/garbled", "MZ" + marker + "{\"platform\":7}" + std::string(1, '\0'));
  // A link pointing to the valid client above is still refused, because links are not followed.
  disk_.addSymlink("/clients/link", "/clients/quorvel.exe");
  // Messages are matched as substrings. For /clients/missing, only the path and the prefix up to
  // the dash are checked, and whatever follows is left open.
  const std::pair<std::string, std::string> refused[] = {
      {"/clients/server", "/clients/server 不是 Quorvel 客户端（文件中没有客户端的自述）"},
      {"/clients/cut", "/clients/cut 其中客户端的自述不完整"},
      {"/clients/garbled", "/clients/garbled 其中客户端的自述无法读取 - the self-description is unreadable"},
      {"/clients/link", "/clients/link 不是普通文件（符号链接不会被跟随）"},
      {"/clients/missing", "/clients/missing 无法读取 - "},
  };
  for (const auto& [path, saying] : refused) {
    SCOPED_TRACE(path);
    auto got = readClientFile(path, disk_);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, HasSubstr(saying));
  }
}

TEST_F(ClientFilesTest, TheStartRefusesClientsThatWouldUpdateNobodyOrLockEveryoneOut) {
  putOld("/clients/quorvel.exe", fakeClient("windows-x64", "1.0.1"));
  putOld("/clients/quorvel", fakeClient("linux-x64", "1.0.1", std::string(kClientKeyB) + " " + kClientKeyA));
  putOld("/clients/other.exe", fakeClient("windows-x64", "1.0.2"));
  putOld("/clients/keyless.exe", fakeClient("windows-x64", "1.0.1", ""));
  putOld("/clients/stranger.exe", fakeClient("windows-x64", "1.0.1", kClientKeyB));
  putOld("/clients/.hidden.exe", fakeClient("windows-x64", "1.0.1"));
  putOld("/clients/notes.txt", "not a program");

  // quorvel.exe uses fakeClient's default keys, which must include kClientKeyA for this to pass.
  // quorvel trusts kClientKeyA only as its second key, so the key being anywhere in the list is
  // enough. Results come back in the order the paths were given.
  auto both = readAnnouncedClients({"/clients/quorvel.exe", "/clients/quorvel"}, kClientKeyA, disk_);
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].Description.Platform, "linux-x64");

  // A single bad path refuses the whole set. The keyless case with an empty key shows that a
  // client built without list keys is refused even when there is no server key to compare against.
  const struct {
    std::vector<std::string> paths;
    std::string key;
    std::string saying;
  } cases[] = {
      {{"/clients/notes.txt"}, kClientKeyA, "无法公布客户端 /clients/notes.txt 不是 Quorvel 客户端"},
      {{"/clients/quorvel.exe", "/clients/other.exe"},
       kClientKeyA,
       "无法公布客户端 /clients/other.exe - 它与 /clients/quorvel.exe 同为 windows-x64 平台的客户端，每个平台只能公布一个"},
      {{"/clients/keyless.exe"}, kClientKeyA, "无法公布客户端 /clients/keyless.exe - 这个客户端构建时没有列表公钥"},
      {{"/clients/keyless.exe"}, "", "这个客户端构建时没有列表公钥"},
      {{"/clients/stranger.exe"},
       kClientKeyA,
       "无法公布客户端 /clients/stranger.exe - 这个客户端不信任本服务器的签名密钥（公钥指纹 " +
           keyFingerprint(kClientKeyA) + "）：更新后它将无法验证本服务器的任何列表，所有玩家都会被挡在外面"},
      {{"/clients/.hidden.exe"},
       kClientKeyA,
       "无法公布客户端 /clients/.hidden.exe - 它的文件名不能用来提供下载：隐藏文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.back() + " with key " + c.key.substr(0, 8));
    auto got = readAnnouncedClients(c.paths, c.key, disk_);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, HasSubstr(c.saying));
  }
  // Export signs nothing, so it checks no key.
  EXPECT_TRUE(readAnnouncedClients({"/clients/stranger.exe"}, "", disk_));
}

TEST_F(ClientFilesTest, TheCatalogFollowsEachClientByItsPath) {
  const std::string v1 = fakeClient("windows-x64", "1.0.1");
  // writeFile stamps the current clock time, so this file is younger than kSettle and is held back
  // at first.
  disk_.writeFile("/clients/quorvel.exe", v1);  // just written: settles first
  Catalog catalog("/pub", "", kSettle, log_, disk_);
  catalog.announceClients({"/clients/quorvel.exe"}, kClientKeyA);
  Listing first = settle(catalog);
  EXPECT_TRUE(first.List.Clients.empty());
  // LeftOut counts the announced client that was not listed because it has not yet settled.
  EXPECT_EQ(first.LeftOut, 1u);

  // Advancing exactly kSettle is enough, so a file whose age equals the settle time counts as
  // settled.
  clock_.advance(kSettle);
  Listing listed = settle(catalog);
  // Name is the file's base name, not its /clients path.
  const wire::ClientRelease release{{1, 0, 1}, digestOf(v1), v1.size(), "quorvel.exe"};
  EXPECT_EQ(listed.List.Clients, (std::map<std::string, wire::ClientRelease>{{"windows-x64", release}}));
  ASSERT_EQ(listed.Files.size(), 1u);
  EXPECT_TRUE(listed.Files[0].Client);
  EXPECT_EQ(listed.Files[0].Path, "/clients/quorvel.exe");
  EXPECT_EQ(listed.LeftOut, 0u);
  EXPECT_THAT(logged_,
              ::testing::Contains("公布客户端 /clients/quorvel.exe：windows-x64 1.0.1，服务器 mods.example.org:25555"));

  // Replaced by mv with its old time: announced at the next listing.
  const std::string v2 = fakeClient("windows-x64", "1.0.2");
  replaceByMove("/clients/quorvel.exe", v2);
  Listing moved = settle(catalog);
  // The very next listing already shows 1.0.2 with no clock advance, because the moved file keeps
  // its hour-old time.
  EXPECT_EQ(moved.List.Clients.at("windows-x64").Version, (wire::ClientVersion{1, 0, 2}));
  EXPECT_EQ(moved.List.Clients.at("windows-x64").Hash, digestOf(v2));

  // Written in place: not announced (neither version) until it settles.
  const std::string v3 = fakeClient("windows-x64", "1.0.3");
  // The in-place write gives the file the current time, so the catalog lists no client at all
  // rather than keeping v2 meanwhile.
  disk_.writeFile("/clients/quorvel.exe", v3);
  EXPECT_TRUE(settle(catalog).List.Clients.empty());
  clock_.advance(kSettle);
  EXPECT_EQ(settle(catalog).List.Clients.at("windows-x64").Hash, digestOf(v3));

  // Something that is no client, or a client that does not trust the key:
  // left out, said once, and announced again once it is one.
  const std::pair<std::string, std::string> bad[] = {
      {"a text file", "不是 Quorvel 客户端（文件中没有客户端的自述）"},
      {fakeClient("windows-x64", "1.0.4", kClientKeyB), "这个客户端不信任本服务器的签名密钥"},
  };
  for (const auto& [bytes, reason] : bad) {
    SCOPED_TRACE(reason);
    logged_.clear();
    replaceByMove("/clients/quorvel.exe", bytes);
    Listing refused = settle(catalog);
    EXPECT_TRUE(refused.List.Clients.empty());
    EXPECT_TRUE(refused.Files.empty());
    EXPECT_EQ(refused.LeftOut, 1u);
    settle(catalog);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_THAT(logged_[0], HasSubstr("未公布客户端 /clients/quorvel.exe：" + reason));
  }
  // After erasing the file and moving v2 back, the same catalog announces it again without a new
  // announceClients call.
  disk_.erase("/clients/quorvel.exe");
  EXPECT_TRUE(settle(catalog).List.Clients.empty());
  replaceByMove("/clients/quorvel.exe", v2);
  EXPECT_EQ(settle(catalog).List.Clients.at("windows-x64").Hash, digestOf(v2));
}

TEST_F(ClientFilesTest, OnlyTheFirstClientOfAPlatformIsAnnounced) {
  putOld("/clients/a.exe", fakeClient("windows-x64", "1.0.1"));
  putOld("/clients/b.exe", fakeClient("windows-x64", "2.0.0"));
  putOld("/clients/quorvel", fakeClient("linux-x64", "1.0.1"));
  putOld("/pub/mod.jar", "a mod");
  Catalog catalog("/pub", "", kSettle, log_, disk_);
  // a.exe wins windows-x64 because it comes first in the list, even though b.exe has the higher
  // version 2.0.0.
  catalog.announceClients({"/clients/a.exe", "/clients/b.exe", "/clients/quorvel"}, kClientKeyA);
  Listing listing = settle(catalog);
  ASSERT_EQ(listing.List.Clients.size(), 2u);
  EXPECT_EQ(listing.List.Clients.at("windows-x64").Name, "a.exe");
  EXPECT_EQ(listing.List.Clients.at("linux-x64").Name, "quorvel");
  // The mod in /pub is listed under Mods alongside the clients, so refusing b.exe does not drop
  // other entries.
  EXPECT_EQ(listing.List.Mods.size(), 1u);
  EXPECT_THAT(logged_,
              ::testing::Contains(
                  "未公布客户端 /clients/b.exe：与 /clients/a.exe 同为 windows-x64 平台的客户端，每个平台只公布一个"));
}

TEST_F(ClientFilesTest, TheKeeperAnnouncesAReplacementWithinItsPoll) {
  putOld("/clients/quorvel.exe", fakeClient("windows-x64", "1.0.1"));
  Published published;
  ListKeeper keeper("/pub", "", 3, log_, published.sink(), nullptr, nullptr, disk_, clock_);
  keeper.announceClients({"/clients/quorvel.exe"});
  // After start() the keeper publishes documents into published. await blocks until one matches
  // the predicate, and its result is false if none does.
  keeper.start();
  auto first = published.await([](const ListDocument& d) { return isReady(d) && !d.Files.empty(); });
  ASSERT_TRUE(first);
  auto list = wire::parseModList(first->Json);
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(list->Clients.at("windows-x64").Version, (wire::ClientVersion{1, 0, 1}));
  // The test waits until the folder watch is waiting again, so the move happens after the first
  // pass and is seen as a change.
  disk_.awaitWatchWaiting();

  const std::string v2 = fakeClient("windows-x64", "1.0.2");
  // The time of the move is kept so that the clock can run to one poll after it, and so that the
  // check at 277 can bound the delay by kPollMs.
  const std::int64_t replaced = clock_.wallNs();
  replaceByMove("/clients/quorvel.exe", v2);
  disk_.letClockRunTo(replaced + kPollMs * kMs);
  // The v2 digest appearing in the published JSON shows that the replacement, not the old client,
  // was announced.
  auto next = published.await([&](const ListDocument& d) { return d.Json.find(digestOf(v2)) != std::string::npos; });
  ASSERT_TRUE(next);
  EXPECT_LE(clock_.wallNs() - replaced, kPollMs * kMs);
  keeper.stop();
}

}  // namespace
}  // namespace quorvel::server
