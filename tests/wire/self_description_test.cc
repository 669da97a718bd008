// Tests of a client's version text and of its self-description: the block
// a build writes (at compile time, as the runtime writer does), read back,
// its refusals, and the scan that finds it in a file read piece by piece.
#include "wire/self_description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "wire/client_version.h"

namespace quorvel::wire {
namespace {

using ::testing::HasSubstr;

// Two real keys in the one-line form (P-256, made with openssl).
const char* const kKeyA =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeu66Yhqmtshq281umWUWKFzIclv0hOlkTwIRspiSvxqzE2mugDAOmP8jB5xyA10H01UkUD/Nfw1Q"
    "VJLFgArhLw==";
// Both keys are carried as opaque base64 text: the "two keys" case joins them with one space, and
// they must come back unchanged as two separate entries.
const char* const kKeyB =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWROIgtmo1UeuAMZ09Qoy4TeUauCitL1FpnXCgPWU/ZhARfPA14GfN9mgWEesGe5ujA0bdr7YnKyH"
    "VHoA/dYgVA==";

TEST(ClientVersion, ReadWrittenAndOrderedFieldByField) {
  // The last entry holds the largest field value the tests accept; one more, 4294967296, appears
  // among the refused texts and must fail rather than wrap.
  const std::pair<const char*, ClientVersion> read[] = {{"1.0.1", {1, 0, 1}},
                                                        {"0.0.0", {0, 0, 0}},
                                                        {"10.200.3000", {10, 200, 3000}},
                                                        {"4294967295.0.1", {4294967295u, 0, 1}}};
  for (const auto& [text, version] : read) {
    SCOPED_TRACE(text);
    auto got = parseClientVersion(text);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, version);
    // Each accepted text must round-trip exactly, so clientVersionText gives back the same
    // characters, which is why leading zeros, signs and padding are refused below.
    EXPECT_EQ(clientVersionText(*got), text);
  }
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "1..0", ".1.0", "1.0.", "01.0.0", "1.00.0", "-1.0.0", "+1.0.0",
                           "1.0.0 ", " 1.0.0", "1.0.0a", "v1.0.0", "1.0.4294967296", "1,0,0"}) {
    SCOPED_TRACE(text);
    auto got = parseClientVersion(text);
    ASSERT_FALSE(got.ok());
    // Every refusal has the same wording, with the given text quoted back, so for "1..0" the
    // message is "\"1..0\" is not a version such as 1.0.1".
    EXPECT_EQ(got.error().message, "\"" + std::string(text) + "\" is not a version such as 1.0.1");
  }
  // As numbers, not as text: 1.10.0 is after 1.9.0, and the first field
  // that differs decides.
  const std::pair<ClientVersion, ClientVersion> ordered[] = {
      {{1, 9, 0}, {1, 10, 0}}, {{1, 0, 9}, {1, 1, 0}}, {{0, 99, 99}, {1, 0, 0}}, {{1, 0, 0}, {1, 0, 1}}};
  // Each pair is checked both ways and for inequality, so an order that looks at only one field,
  // or treats equal values as less, fails here.
  for (const auto& [lower, higher] : ordered) {
    SCOPED_TRACE(clientVersionText(lower) + " < " + clientVersionText(higher));
    EXPECT_LT(lower, higher);
    EXPECT_FALSE(higher < lower);
    EXPECT_FALSE(lower == higher);
  }
}

// A block written at compile time, as every client program has its own.
constexpr SelfDescriptionFields kBuilt{"windows-x64", "1.0.1", "mods.example.org", 25555, "KEYS"};
// With a null buffer the writer only reports the size the block needs; that size fixes the array
// length, so the second call fills exactly that many bytes.
constexpr std::size_t kBuiltSize = writeSelfDescriptionBlock(kBuilt, nullptr);
// The lambda runs in constant evaluation, so this only compiles if the writer can build the whole
// block at compile time.
constexpr std::array<char, kBuiltSize> kBuiltBlock = [] {
  std::array<char, kBuiltSize> block{};
  writeSelfDescriptionBlock(kBuilt, block.data());
  return block;
}();

TEST(SelfDescription, TheBlockABuildWritesIsReadBack) {
  // The compile-time bytes must equal the runtime string byte for byte; the string built from data
  // and size keeps the final NUL.
  EXPECT_EQ(std::string(kBuiltBlock.data(), kBuiltBlock.size()), selfDescriptionBlock(kBuilt));
  // The layout is the marker, then compact JSON with the server as host:port and the keys as an
  // array, then a single NUL.
  EXPECT_EQ(selfDescriptionBlock(kBuilt),
            selfDescriptionMarker() +
                R"({"platform":"windows-x64","version":"1.0.1","server":"mods.example.org:25555","keys":["KEYS"]})" +
                std::string(1, '\0'));

  // The fields take all keys as one space-separated string, and the writer splits it into the
  // "keys" array; an empty string gives an empty array.
  const std::string keys = std::string(kKeyA) + " " + kKeyB;
  // The escaping case needs a quote, backslash, tab and non-ASCII letter in the host to survive
  // the JSON round trip; the IPv6 case shows the port appended after the brackets as they stand.
  const struct {
    const char* what;
    SelfDescriptionFields fields;
    SelfDescription want;
  } cases[] = {
      {"two keys",
       {"linux-x64", "2.3.4", "203.0.113.7", 1, keys},
       {"linux-x64", {2, 3, 4}, "203.0.113.7:1", {kKeyA, kKeyB}}},
      {"no keys", {"windows-x64", "1.0.0", "localhost", 25555, ""}, {"windows-x64", {1, 0, 0}, "localhost:25555", {}}},
      {"a host with what JSON escapes",
       {"linux-arm64", "0.0.1", "a\"b\\c\tä", 65535, kKeyA},
       {"linux-arm64", {0, 0, 1}, "a\"b\\c\tä:65535", {kKeyA}}},
      {"an IPv6 address", {"linux-x64", "1.0.0", "[::1]", 8080, ""}, {"linux-x64", {1, 0, 0}, "[::1]:8080", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string block = selfDescriptionBlock(c.fields);
    ASSERT_TRUE(block.ends_with('\0'));
    EXPECT_EQ(block.find('\0'), block.size() - 1);  // one NUL, at the end: the scan stops there
    // The NUL is cut off before parsing, because the scan hands back blocks without it.
    auto got = parseSelfDescription(std::string_view(block).substr(0, block.size() - 1));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SelfDescription, ABlockThatSaysTooLittleOrTheWrongThingIsRefused) {
  const std::string marker = selfDescriptionMarker();
  // The members are kept without braces, so cases can wrap them, add trailing text or add members.
  const std::string good = R"("platform":"linux-x64","version":"1.0.0","server":"h:1","keys":[])";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"platform":"linux-x64"})", "it has no \"version\""},
      {"{" + good + "} trailing", "it is not JSON"},
      {"[]", "it is array, not an object"},
      {R"({"version":"1.0.0","server":"h:1","keys":[]})", "it has no \"platform\""},
      {R"({"platform":"Linux x64","version":"1.0.0","server":"h:1","keys":[]})",
       "its platform \"Linux x64\" is not a platform name"},
      {R"({"platform":"linux-x64","version":"1.0","server":"h:1","keys":[]})",
       "its version \"1.0\" is not a version such as 1.0.1"},
      {R"({"platform":"linux-x64","version":"1.0.0","server":"","keys":[]})", "its server is empty"},
      {R"({"platform":"linux-x64","version":"1.0.0","server":"h:1"})", "it has no \"keys\""},
      {R"({"platform":"linux-x64","version":"1.0.0","server":"h:1","keys":"k"})",
       "its \"keys\" is string, not an array"},
      {R"({"platform":"linux-x64","version":"1.0.0","server":"h:1","keys":[7]})", "a key is number, not a string"},
      {R"({"platform":"linux-x64","version":"1.0.0","server":"h:1","keys":["QUJD"]})", "a key "},
  };
  for (const auto& [json, saying] : cases) {
    SCOPED_TRACE(json);
    // The marker is put first in every case, so each refusal comes from the JSON and carries the
    // "unreadable" prefix.
    auto got = parseSelfDescription(marker + json);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message, HasSubstr("the self-description is unreadable: " + saying));
  }
  // A member the reader does not know, even a nested object, does not make the block unreadable.
  EXPECT_TRUE(parseSelfDescription(marker + "{" + good + R"(,"later":{"x":1}})").ok());
  // Without the marker the refusal is a separate message, with no "unreadable" prefix.
  auto unmarked = parseSelfDescription("{" + good + "}");
  ASSERT_FALSE(unmarked.ok());
  EXPECT_EQ(unmarked.error().message, "the self-description does not begin with its marker");
}

TEST(SelfDescription, TheScanFindsTheFirstBlockWhereverThePiecesSplitIt) {
  const std::string block = selfDescriptionBlock({"linux-x64", "1.0.1", "h", 1, kKeyA});
  const std::string marker = selfDescriptionMarker();
  // Bytes before that nearly hold a marker, the block, and a second block
  // after it that is not the one to find.
  const std::string file =
      "\x7f"
      "ELF" +
      marker.substr(0, marker.size() - 1) + std::string(300, 'x') + block + "tail" +
      selfDescriptionBlock({"linux-x64", "9.9.9", "other", 2, ""});
  const std::string want = block.substr(0, block.size() - 1);
  // Piece sizes around the marker length place the cuts at every position relative to the marker;
  // the first piece varies from 0 to 39 bytes in steps of 13.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, marker.size() - 1, marker.size(),
                            marker.size() + 1, std::size_t{64}, file.size()}) {
    for (std::size_t first = 0; first < 40 && first <= file.size(); first += 13) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " after " + std::to_string(first));
      SelfDescriptionScan scan;
      // When first is 0 this passes an empty piece, so take must accept empty input.
      scan.take(std::string_view(file).substr(0, first));
      for (std::size_t at = first; at < file.size(); at += piece) scan.take(std::string_view(file).substr(at, piece));
      ASSERT_TRUE(scan.block()) << "not found";
      EXPECT_EQ(*scan.block(), want);
      // The block the scan returns starts with the marker, so it goes straight to
      // parseSelfDescription.
      EXPECT_TRUE(parseSelfDescription(*scan.block()).ok());
    }
  }

  SelfDescriptionScan none;
  // The marker without its first byte is not a marker, so sawMarker stays false.
  none.take("MZ a program of another kind " + marker.substr(1));
  EXPECT_FALSE(none.block());
  EXPECT_FALSE(none.sawMarker());

  SelfDescriptionScan cut;
  // Five bytes short means the NUL never comes: sawMarker tells a block cut short apart from no
  // block at all.
  cut.take("MZ" + block.substr(0, block.size() - 5));
  EXPECT_FALSE(cut.block());
  EXPECT_TRUE(cut.sawMarker());

  SelfDescriptionScan endless;
  endless.take(marker);
  // Over 20 KiB follows the marker before its NUL, and the scan does not return it as a block
  // while still reporting that it saw the marker.
  for (int i = 0; i < 20; ++i) endless.take(std::string(1024, '{'));
  endless.take(std::string(1, '\0'));
  EXPECT_FALSE(endless.block());
  EXPECT_TRUE(endless.sawMarker());
}

}  // namespace
}  // namespace quorvel::wire
