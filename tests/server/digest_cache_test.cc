// The digest cache: its text written and read in one spelling, every text
// cut short or with a bit flipped refused whole, the texts that are not
// ours named for the log, which digests a start trusts (the racy rule and a
// clock that went back), and the file itself on the test's own folders: read
// back, written beside its name and renamed into place only when it changes,
// each kind of unusable file ignored whole, logged and rewritten, and a
// cache that cannot be written logged once while the old one stays whole.
#include "server/digest_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/sha256.h"
#include "support/fake_clock.h"
#include "support/faulty_folders.h"
#include "support/virtual_folders.h"

namespace quorvel::server {
namespace {

using Call = test_support::FaultyFolders::Call;

// Every time in these tests is in nanoseconds, so seconds are scaled by this.
constexpr std::int64_t kSecond = 1'000'000'000;
// The fake clock starts here; the sample file says it was written at this time, and trust is
// judged against it.
constexpr std::int64_t kStart = 1'800'000'000 * kSecond;
// The cache file's path in the test's folders; saving writes a file beside it with ".tmp"
// appended, as the fault test's paths show.
constexpr const char* kPath = "/state/digests";

// Builds one entry whose stamp is always marked regular. The hash is 64 copies of one character,
// so entries differ at a glance and the parser's lowercase-hex rule is exercised.
CachedDigest cached(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modified,
                    std::int64_t changed, std::int64_t taken, char digit) {
  CachedDigest d;
  d.Stamp.IsRegular = true;
  d.Stamp.Device = device;
  d.Stamp.Inode = inode;
  d.Stamp.Size = size;
  d.Stamp.ModifiedNs = modified;
  d.Stamp.ChangedNs = changed;
  d.TakenNs = taken;
  d.Hash = std::string(64, digit);
  return d;
}

// Two digests taken well after their files last changed.
DigestCacheFile sample(std::string folder = "/srv/pub") {
  // The first entry was changed a minute before kStart and hashed a second before it. The second
  // has times near zero, with a negative modified time. A load at kStart trusts both, which the
  // load tests rely on.
  return DigestCacheFile{std::move(folder),
                         kStart,
                         {cached(2049, 12, 3, kStart - 3600 * kSecond, kStart - 60 * kSecond, kStart - kSecond, 'a'),
                          cached(2049, 13, 0, -5, 1, 5 * kSecond, 'b')}};
}

// Appends the closing line the format ends with: "sha256 ", the hex digest of every byte before
// it, and a newline. This lets a test build texts that pass the checksum but break some other
// rule.
std::string checksummed(const std::string& body) {
  Sha256 sha;
  sha.update(body);
  return body + "sha256 " + digestText(sha.finish()) + "\n";
}

// Success maps to "(read)" so that one string comparison covers both outcomes.
std::string errorOf(std::string_view text) {
  auto parsed = parseDigestCache(text);
  return parsed.ok() ? "(read)" : parsed.error().message;
}

TEST(DigestCacheText, IsWrittenAndReadInOneSpelling) {
  // A space, a percent sign, non-ASCII letters and a newline in the folder name are each written
  // percent-escaped, byte by byte in UTF-8, so the header stays on one line with no inner space.
  DigestCacheFile file = sample("/srv/my mods%/模组\n");
  // Every field at its type's extreme checks the decimal spelling at the ends of the range, e.g.
  // 18446744073709551615 and -9223372036854775808.
  file.Digests.push_back(cached(~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0},
                                std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(), 'f'));
  const std::string text = digestCacheText(file);
  // The layout is a format line with the escaped folder, a "written" line with the save time, then
  // one line per digest in the order held: device, inode, size, modified, changed, taken, hash.
  const std::string body =
      "quorvel-server-digests/1 /srv/my%20mods%25/%E6%A8%A1%E7%BB%84%0A\n"
      "written 1800000000000000000\n"
      "2049 12 3 1799996400000000000 1799999940000000000 1799999999000000000 " +
      std::string(64, 'a') + "\n2049 13 0 -5 1 5000000000 " + std::string(64, 'b') +
      "\n18446744073709551615 18446744073709551615 18446744073709551615 -9223372036854775808 9223372036854775807 "
      "-9223372036854775808 " +
      std::string(64, 'f') + "\n";
  EXPECT_EQ(text, checksummed(body));
  auto read = parseDigestCache(text);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, file);
  // Even with no folder and no digests, the text keeps both header lines and the checksum line.
  EXPECT_EQ(digestCacheText(DigestCacheFile{"", 0, {}}), checksummed("quorvel-server-digests/1 \nwritten 0\n"));
  EXPECT_TRUE(parseDigestCache(digestCacheText(DigestCacheFile{"", 0, {}})).ok());
}

TEST(DigestCacheText, AnyTextCutShortOrWithABitFlippedIsRefusedWhole) {
  const std::string text = digestCacheText(sample());
  ASSERT_TRUE(parseDigestCache(text).ok());
  // Every proper prefix fails, the empty one and those ending at a line break included, because
  // the checksum line must come last.
  for (std::size_t size = 0; size < text.size(); ++size) {
    EXPECT_FALSE(parseDigestCache(text.substr(0, size)).ok()) << "cut to " << size << " bytes";
  }
  // All eight flips of every byte are refused, flips inside the checksum's own hex too.
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = text;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      EXPECT_FALSE(parseDigestCache(flipped).ok()) << "bit " << bit << " of byte " << at;
    }
  }
}

TEST(DigestCacheText, RefusalsSayWhy) {
  const std::string text = digestCacheText(sample());
  const std::string entry = "2049 12 3 1 2 3000000000 " + std::string(64, 'a') + "\n";
  const std::string head = "quorvel-server-digests/1 /srv/pub\nwritten 1800000000000000000\n";
  // Index head.size() + 2 is the '4' of the first entry's "2049", so the entry reads 2059 and only
  // the checksum catches it.
  std::string changed = text;
  changed[head.size() + 2] = '5';  // a digit of the first entry: still a number
  // The version is read as a whole number, so "/10" is another version rather than a longer "/1".
  // The version is checked before the checksum. A checksum line in uppercase hex is not taken as
  // the last line, so that text counts as cut short.
  const std::pair<std::string, std::string> cases[] = {
      {"", "文件为空"},
      {"PK\x03\x04 a jar", "不是摘要缓存文件"},
      {"quorvel-server-digest/1 /srv/pub\n", "不是摘要缓存文件"},
      {"quorvel-server-digests/2 /srv/pub\nwritten 1\nsha256 0\n", "是另一种格式版本的摘要缓存"},
      {"quorvel-server-digests/10 /srv/pub\n", "是另一种格式版本的摘要缓存"},
      {text.substr(0, text.size() - 1), "不完整（被截断）"},
      {text.substr(0, head.size()), "不完整（被截断）"},
      {head + "sha256 " + std::string(64, 'A') + "\n", "不完整（被截断）"},
      {changed, "校验和不符（已损坏）"},
      // Checksummed, but not as we write it.
      {checksummed("quorvel-server-digests/1 /srv/pub\n"), "第 2 行无法读取（已损坏）"},
      {checksummed("quorvel-server-digests/1 /srv/%70ub\nwritten 1\n"), "第 1 行无法读取（已损坏）"},
      {checksummed("quorvel-server-digests/1 /srv/a b\nwritten 1\n"), "第 1 行无法读取（已损坏）"},
      {checksummed(head.substr(0, head.size() - 1) + " \n"), "第 2 行无法读取（已损坏）"},
      {checksummed("quorvel-server-digests/1 /srv/pub\nwritten 01\n"), "第 2 行无法读取（已损坏）"},
      {checksummed(head + "2049 012 3 1 2 3000000000 " + std::string(64, 'a') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049 12 +3 1 2 3000000000 " + std::string(64, 'a') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049 12 3 -0 2 3000000000 " + std::string(64, 'a') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049 12 -3 1 2 3000000000 " + std::string(64, 'a') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049 12 3 1 2 3000000000 " + std::string(64, 'A') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049 12 3 1 2 " + std::string(64, 'a') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049 12 3 1 2 3 4 " + std::string(64, 'a') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049  12 3 1 2 3 " + std::string(64, 'a') + "\n"), "第 3 行无法读取（已损坏）"},
      {checksummed(head + "2049 12 3 1 2 99999999999999999999 " + std::string(64, 'a') + "\n"),
       "第 3 行无法读取（已损坏）"},
      {checksummed(head + entry + entry), "第 4 行无法读取（已损坏）"},  // the same file twice
      {checksummed(head + "2049 13 3 1 2 3 " + std::string(64, 'a') + "\n" + entry), "第 4 行无法读取（已损坏）"},
  };
  // Line numbers in the messages start at 1. Redundant escapes such as %70, a raw space, a
  // trailing space, leading zeros, '+', "-0", a sign on an unsigned field, uppercase hex, a wrong
  // field count, a doubled space and int64 overflow are all refused. A repeated entry is refused,
  // and so is an inode lower than the line before it on the same device.
  for (const auto& [input, why] : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_EQ(errorOf(input), why);
  }
  EXPECT_EQ(errorOf(checksummed(head + entry)), "(read)");
}

// A digest is trusted only when both file times fall earlier than kCoarseClockNs before the digest
// began; a time exactly on that edge is not trusted.
TEST(DigestCacheTrust, OnlyDigestsTakenWellAfterBothTimesOfTheFile) {
  const std::int64_t taken = kStart;
  const std::int64_t edge = taken - kCoarseClockNs;
  struct Case {
    const char* what;
    std::int64_t modified, changed;
    bool trusted;
  };
  const Case cases[] = {
      {"both times older than the coarse clock", edge - 1, edge - 1, true},
      {"modified within it", edge, edge - 1, false},
      {"changed within it (moved in with an old time)", edge - kSecond, edge, false},
      {"changed as the digest began", edge - kSecond, taken, false},
      {"changed after the digest began", edge - kSecond, taken + kSecond, false},
      {"modified time set far ahead", taken + 3600 * kSecond, edge - 1, false},
      {"times from before the epoch", -3600 * kSecond, -kSecond, true},
  };
  // The file was written a second after kStart and is judged at that same moment, so the clock
  // check passes.
  DigestCacheFile file{"/srv/pub", kStart + kSecond, {}};
  std::vector<CachedDigest> expected;
  // Rising inodes keep the entries valid. The expected list keeps the trusted ones in their
  // original order, and trustedDigests must keep that order too.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    file.Digests.push_back(cached(1, 100 + i, 1, cases[i].modified, cases[i].changed, taken, 'c'));
    if (cases[i].trusted) expected.push_back(file.Digests.back());
  }
  TrustedDigests trusted = trustedDigests(file, kStart + kSecond);
  EXPECT_FALSE(trusted.ClockWentBack);
  // Racy counts the entries left out: here five of the seven.
  EXPECT_EQ(trusted.Racy, std::size(cases) - expected.size());
  ASSERT_EQ(trusted.Digests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(trusted.Digests[i], expected[i]) << i;

  // Times at the ends of the range, as a damaged but checksummed file may
  // hold them: nothing overflows, and nothing is trusted at the very start.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // An entry hashed at kMin has no time that can come before it, so it is racy without underflow.
  // One hashed at kMax with kMin times is trusted. Written and judged at kMax, the clock check
  // passes.
  const DigestCacheFile ends{
      "/srv/pub", kMax, {cached(1, 1, 1, kMax, kMin, kMin, 'e'), cached(1, 2, 1, kMin, kMin, kMax, 'e')}};
  TrustedDigests atTheEnds = trustedDigests(ends, kMax);
  EXPECT_EQ(atTheEnds.Racy, 1u);
  ASSERT_EQ(atTheEnds.Digests.size(), 1u);
  EXPECT_EQ(atTheEnds.Digests[0].Stamp.Inode, 2u);

  // A clock that reads earlier than the file says it was written, or a
  // digest that says it began after that: the clock went back somewhere,
  // and no time in the file can be taken at its word.
  for (auto [now, lateTaken] :
       {std::pair{kStart + kSecond - 1, taken}, std::pair{kStart + kSecond, kStart + 2 * kSecond}}) {
    SCOPED_TRACE(now - kStart);
    DigestCacheFile back = file;
    back.Digests.back().TakenNs = lateTaken;
    TrustedDigests none = trustedDigests(back, now);
    EXPECT_TRUE(none.ClockWentBack);
    EXPECT_TRUE(none.Digests.empty());
  }
}

// The cache's file in "/state" of the test's own folders.
class DigestCacheTest : public ::testing::Test {
 protected:
  // The virtual folders take their stamps from this clock; "/state" exists from the start, but the
  // cache file does not.
  DigestCacheTest() : clock_(kStart), disk_(clock_) { disk_.addFolder("/state"); }

  // A test may pass a fault-injecting Folders to route every file call through it; log lines are
  // collected in logged.
  DigestCache cache(Folders* through = nullptr, const std::string& folder = "/srv/pub") {
    return DigestCache(
        kPath, folder, [this](const std::string& line) { logged.push_back(line); },
        through != nullptr ? *through : disk_);
  }

  // This is what a load at kStart should return for the sample file.
  std::vector<CachedDigest> trustedOfSample() { return trustedDigests(sample(), kStart).Digests; }

  test_support::FakeClock clock_;
  test_support::VirtualFolders disk_;
  std::vector<std::string> logged;
};

TEST_F(DigestCacheTest, IsWrittenBesideItsNameRenamedIntoPlaceAndReadBack) {
  DigestCache writer = cache();
  ASSERT_TRUE(writer.save(sample().Digests, kStart));
  EXPECT_EQ(disk_.contents(kPath), digestCacheText(sample()));
  // Only the final name remains, so the file written beside it was renamed, not left behind.
  EXPECT_EQ(disk_.names("/state"), std::vector<std::string>{"digests"}) << "the file written beside it was left";
  EXPECT_TRUE(logged.empty());

  auto before = disk_.stampOfPath(kPath);
  ASSERT_TRUE(before.ok());
  clock_.advance(kSecond);
  ASSERT_TRUE(writer.save(sample().Digests, clock_.wallNs()));
  // Saving the same digests a second later does not touch the file: a newer save time alone is no
  // reason to write.
  EXPECT_EQ(disk_.stampOfPath(kPath)->ChangedNs, before->ChangedNs) << "written again with nothing new";

  DigestCache reader = cache();
  EXPECT_EQ(reader.load(clock_.wallNs()), trustedOfSample());
  EXPECT_EQ(logged, std::vector<std::string>{"已读取摘要缓存 /state/digests：2 个哈希值"});
  ASSERT_TRUE(reader.save(sample().Digests, clock_.wallNs()));
  // The cache remembers what a load read, so saving exactly that back is not a write either.
  EXPECT_EQ(disk_.stampOfPath(kPath)->ChangedNs, before->ChangedNs) << "what was read was written again";

  std::vector<CachedDigest> fewer = {sample().Digests[0]};
  ASSERT_TRUE(reader.save(fewer, clock_.wallNs()));
  auto after = disk_.stampOfPath(kPath);
  // A new inode shows the file was replaced by renaming a fresh one over it, not rewritten in
  // place.
  EXPECT_NE(after->Inode, before->Inode) << "not replaced by a rename";
  EXPECT_EQ(disk_.contents(kPath), digestCacheText(DigestCacheFile{"/srv/pub", clock_.wallNs(), fewer}));

  // Racy digests are kept in the file, and said so when read.
  DigestCacheFile racy = sample();
  // A digest taken at its file's changed time is racy. It is still written to the file, but a load
  // leaves it out and the log line counts it.
  racy.Digests[1].TakenNs = racy.Digests[1].Stamp.ChangedNs;
  disk_.writeFile(kPath, digestCacheText(racy));
  logged.clear();
  EXPECT_EQ(cache().load(clock_.wallNs()), std::vector<CachedDigest>{sample().Digests[0]});
  EXPECT_EQ(logged,
            std::vector<std::string>{
                "已读取摘要缓存 /state/digests：2 个哈希值，其中 1 个取哈希值时文件刚有改动，不可信，重新计算"});
}

TEST_F(DigestCacheTest, AFileThatCannotBeUsedIsIgnoredWholeLoggedAndRewritten) {
  const std::string text = digestCacheText(sample());
  std::string flipped = text;
  flipped[text.size() / 2] ^= 0x01;
  const std::string ignored = "，已整个忽略，每个文件都重新计算哈希值，稍后重写";
  struct Case {
    const char* what;
    std::function<void()> lay;
    std::string logged;
    bool rewritten;
  };
  // The open does not follow a link, so the link case fails at open, and the save then renames
  // over the link itself. A folder at the path makes the rename fail, so that save returns false
  // and logs a second line.
  const Case cases[] = {
      {"missing", [] {}, "无法读取摘要缓存，每个文件都重新计算哈希值 - open /state/digests: No such file or directory",
       true},
      {"of another folder", [&] { disk_.writeFile(kPath, digestCacheText(sample("/srv/other"))); },
       "摘要缓存 /state/digests 属于另一个发布文件夹（/srv/other）" + ignored, true},
      {"cut short", [&] { disk_.writeFile(kPath, text.substr(0, text.size() - 30)); },
       "摘要缓存 /state/digests 不完整（被截断）" + ignored, true},
      {"with a flipped bit", [&] { disk_.writeFile(kPath, flipped); },
       "摘要缓存 /state/digests 校验和不符（已损坏）" + ignored, true},
      {"empty", [&] { disk_.writeFile(kPath, ""); }, "摘要缓存 /state/digests 文件为空" + ignored, true},
      {"of another format", [&] { disk_.writeFile(kPath, "PK\x03\x04..."); },
       "摘要缓存 /state/digests 不是摘要缓存文件" + ignored, true},
      {"a folder in its place", [&] { disk_.addFolder(kPath); },
       "无法读取摘要缓存，每个文件都重新计算哈希值 - open /state/digests: not a regular file", false},
      {"a link in its place", [&] { disk_.addSymlink(kPath, "/elsewhere"); },
       "无法读取摘要缓存，每个文件都重新计算哈希值 - open /state/digests: Too many levels of symbolic links", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty "/state".
    disk_.erase("/state");
    disk_.addFolder("/state");
    c.lay();
    logged.clear();
    DigestCache digests = cache();
    EXPECT_TRUE(digests.load(kStart).empty());
    ASSERT_EQ(logged, std::vector<std::string>{c.logged});
    // Written anew, even with the very digests it held.
    EXPECT_EQ(digests.save(sample().Digests, kStart), c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(disk_.contents(kPath), text);
    } else {
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_EQ(logged[1].rfind("无法写入摘要缓存，继续运行，下次启动时重新计算哈希值 - rename", 0), 0u) << logged[1];
    }
  }
}

TEST_F(DigestCacheTest, AClockSetBackMakesEveryDigestSuspect) {
  disk_.writeFile(kPath, digestCacheText(sample()));
  // Reading one second before the file's written time discards every digest with its own line, and
  // no "read" line is logged.
  EXPECT_TRUE(cache().load(kStart - kSecond).empty());
  EXPECT_EQ(logged, std::vector<std::string>{"系统时钟早于摘要缓存 /state/digests 中记下的时间（时钟被调回过），"
                                             "其中的哈希值都不可信，每个文件都重新计算"});
}

TEST_F(DigestCacheTest, ACacheThatCannotBeWrittenIsLoggedOnceAndTheOldOneStaysWhole) {
  disk_.writeFile(kPath, digestCacheText(sample()));
  // A leftover file at the temporary name must not survive: the names check below expects only
  // "digests".
  disk_.writeFile("/state/digests.tmp", "what a crash left");
  test_support::FaultyFolders faulty(disk_);
  DigestCache digests = cache(&faulty);
  ASSERT_EQ(digests.load(kStart).size(), 2u);
  // Each step that can fail, once each, with other digests every time.
  const Call steps[] = {Call::CreateHeld, Call::Write, Call::Sync, Call::RenameOver};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    faulty.add({.On = steps[i], .Path = "/state/digests.tmp"});
    std::vector<CachedDigest> next = {cached(1, i, 1, 0, 0, kStart, 'd')};
    // After each failure the old cache keeps its text and the temporary file is gone.
    EXPECT_FALSE(digests.save(next, kStart));
    EXPECT_EQ(disk_.contents(kPath), digestCacheText(sample())) << "the old cache was touched";
    EXPECT_EQ(disk_.names("/state"), std::vector<std::string>{"digests"}) << "a file written beside it stayed";
  }
  EXPECT_EQ(faulty.failures(), 4);
  // logged[0] is the read line. Only the first write failure is logged; later ones stay quiet
  // until a save succeeds.
  ASSERT_EQ(logged.size(), 2u) << "logged more than once";
  EXPECT_EQ(logged[1],
            "无法写入摘要缓存，继续运行，下次启动时重新计算哈希值 - open /state/digests.tmp: Input/output error");

  std::vector<CachedDigest> last = {cached(1, 9, 1, 0, 0, kStart, 'e')};
  // The first save that succeeds after failures logs one line saying the cache can be written
  // again.
  ASSERT_TRUE(digests.save(last, kStart));
  EXPECT_EQ(logged.back(), "摘要缓存 /state/digests 又能写入了");
  EXPECT_EQ(disk_.contents(kPath), digestCacheText(DigestCacheFile{"/srv/pub", kStart, last}));
}

}  // namespace
}  // namespace quorvel::server
