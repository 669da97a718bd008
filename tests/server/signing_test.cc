// The publisher's signing against the client's own checks: a signed list
// verifies by the key's public line and is valid now, the keeper signs every
// list it builds and signs an unchanged one again as it ages (on the test's
// own folders and clock), and a key file is read only when it fits. Keys are
// made here with keygen's routine.
#include "server/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/keeper.h"
#include "server/published_documents.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/virtual_folders.h"
#include "wire/mod_list.h"
#include "wire/signed_list.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

class SigningTest : public test_support::ScratchDirTest {
 protected:
  SigningTest() : ScratchDirTest("quorvel-signing") {}
  fs::path dir() const { return scratch(); }

  std::shared_ptr<const SigningKey> newKey(const std::string& name) {
    auto key = writeNewSigningKey((dir() / name).string());
    EXPECT_TRUE(key.ok()) << key.error().message;
    return key.ok() ? std::make_shared<const SigningKey>(std::move(*key)) : nullptr;
  }

  static std::vector<P256PublicKey> trusting(const SigningKey& key) {
    auto keys = wire::parseListKeys({key.publicKeyLine()});
    EXPECT_TRUE(keys.ok()) << keys.error().message;
    return keys.ok() ? *keys : std::vector<P256PublicKey>{};
  }

  // What a client with `key` built in makes of a served document.
  static Status clientCheck(const ListDocument& doc, const SigningKey& key, std::int64_t now) {
    if (Status s = wire::checkListSignature(doc.Json, doc.Signature, trusting(key)); !s) return s;
    wire::ValidityMembers members;
    auto list = wire::parseModList(doc.Json, &members);
    if (!list) return list.error();
    return wire::checkListValidity(members, now);
  }
};

wire::ModList twoMods() {
  wire::ModList list;
  list.Mods = {{"a.jar", std::string(64, 'a')}, {"模组.jar", std::string(64, 'b')}};
  list.Delete["old.jar"] = std::string(64, 'c');
  return list;
}

TEST_F(SigningTest, ASignedDocumentIsWhatTheClientTakes) {
  auto key = newKey("key.pem");
  ASSERT_TRUE(key);
  const std::int64_t now = 1797482400;  // 2026-12-17T04:40:00Z
  const ListSigning signing = listSigning(key, 7);
  ListDocument doc = listDocument(twoMods(), &signing, now);
  EXPECT_EQ(doc.ListJson, wire::modListJson(twoMods()));
  EXPECT_EQ(doc.Json.rfind(R"({"issued":"2026-12-17T04:40:00Z","expires":"2026-12-24T04:40:00Z","mods":)", 0), 0u)
      << doc.Json;
  EXPECT_EQ(doc.Issued, now);
  EXPECT_EQ(doc.Expires, now + 7 * 86400);
  Status taken = clientCheck(doc, *key, now + 3600);
  EXPECT_TRUE(taken.ok()) << taken.error().message;
  auto parsed = wire::parseModList(doc.Json);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Mods.size(), 2u);

  EXPECT_FALSE(clientCheck(doc, *key, now + 7 * 86400).ok()) << "expired";
  auto other = newKey("other.pem");
  ASSERT_TRUE(other);
  EXPECT_FALSE(clientCheck(doc, *other, now).ok()) << "another key";
  // Unsigned, as without --signing-key.
  ListDocument plain = listDocument(twoMods());
  EXPECT_EQ(plain.Json, plain.ListJson);
  EXPECT_TRUE(plain.Signature.empty());
}

TEST_F(SigningTest, SignedAgainWellBeforeItExpires) {
  struct Case {
    int days;
    std::int64_t resignAfter;
  };
  for (const Case c : {Case{1, 6 * 3600}, Case{3, 18 * 3600}, Case{4, 86400}, Case{7, 86400}, Case{365, 86400}}) {
    EXPECT_EQ(listSigning(nullptr, c.days).ResignAfterSeconds, c.resignAfter) << c.days;
  }
}

TEST_F(SigningTest, AKeyFileIsReadOnlyWhenItFits) {
  auto key = newKey("key.pem");
  ASSERT_TRUE(key);
  const std::string path = (dir() / "key.pem").string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto read = readSigningKey(path);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->publicKeyLine(), key->publicKeyLine());

  auto again = writeNewSigningKey(path);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("该路径已存在"), std::string::npos) << again.error().message;

  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  auto open = readSigningKey(path);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message.rfind("无法使用签名密钥 " + path + " - 同组或其他用户可以访问它（权限 0604）", 0), 0u)
      << open.error().message;
}

TEST_F(SigningTest, TheKeeperSignsEachListAndSignsItAgainAsItAges) {
  auto key = newKey("key.pem");
  ASSERT_TRUE(key);
  // The keeper's folders and clock are the test's own: its signature ages
  // as the clock is let run, without a wait.
  test_support::FakeClock clock(std::int64_t{1'800'000'000} * 1'000'000'000);
  test_support::VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.writeFile("/pub/a.jar", "a");
  auto signing = std::make_shared<ListSigning>(listSigning(key, 1));
  signing->ResignAfterSeconds = 1;
  Published published;
  ListKeeper keeper("/pub", "", 0, {}, published.sink(), signing, nullptr, folders, clock);
  keeper.start();
  auto first = published.await(isReady);
  ASSERT_TRUE(first);
  auto now = [&] { return clock.wallNs() / 1'000'000'000; };
  Status taken = clientCheck(*first, *key, now());
  EXPECT_TRUE(taken.ok()) << taken.error().message;
  // Nothing changed, and yet a newer signature.
  folders.letClockRunTo(clock.wallNs() + 2'000'000'000);
  auto second = published.await(isReady);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ListJson, first->ListJson);
  EXPECT_GT(second->Issued, first->Issued);
  EXPECT_NE(second->Signature, first->Signature);
  taken = clientCheck(*second, *key, now());
  EXPECT_TRUE(taken.ok()) << taken.error().message;
  keeper.stop();
}

}  // namespace
}  // namespace quorvel::server
