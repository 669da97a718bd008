// The checks of a signed list: its signature header against the body, the
// time form of its validity members, and the validity window against the
// clock. No network; the signature is one made once with openssl (the
// vectors of tests/common/signature_test.cc).
#include "wire/signed_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::wire {
namespace {

// The signature below verifies under kKey; kOtherKey is a second valid key that it does not match.
const std::string kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAErZSpFlm0fl83vJDsSxVhW1gkrVFZJSVEps4AOqkhyL9jY/Y2vyRpO3r+Siwz2hSL8RlJ7L27xqMa2pM1Pwi5Xg==";
const std::string kOtherKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE7qUj8fFGeGyhD2UAVHkL/FhpQ3si+apU7wY3wGfVFgZz16fbzBA70xbhknazq6vQFpLSWHnXqZmHW/YSPmGO2w==";
const std::string kBody = "the list";
// This is base64 of a 64-byte signature over kBody: its first 64 characters hold 48 bytes, and its
// first 84 characters (63 bytes) plus "QUE=" (2 bytes) hold 65.
const std::string kSignature =
    "8Y0SLeUCYOnO1vXux2JiLnU1C1ZYgRDjhGdcnZN9ePVFCGfDakYDe0VeaH0J+tWOU/8JjYrYo4SYpXBKBqgjUA==";

// 2026-12-17T04:40:00Z
constexpr std::int64_t kNow = 1797482400;
// One day in seconds; the cases below show it is also how far ahead an issued time may be.
constexpr std::int64_t kDay = 86400;

TEST(UtcTime, TheOneForm) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  // Good texts include a leap day in 2000, a second before the epoch and year 0000; each must
  // convert to its seconds and back to the same text.
  const Case good[] = {
      {"1970-01-01T00:00:00Z", 0},  {"2026-12-17T04:40:00Z", kNow},         {"2000-02-29T23:59:59Z", 951868799},
      {"1969-12-31T23:59:59Z", -1}, {"9999-12-31T23:59:59Z", 253402300799}, {"0000-01-01T00:00:00Z", -62167219200},
  };
  for (const auto& c : good) {
    EXPECT_EQ(parseUtcTime(c.text), c.seconds) << c.text;
    EXPECT_EQ(utcTimeText(c.seconds), c.text);
  }
  // Only one form passes: a four-digit year, 'T', upper-case 'Z', whole seconds, no offset, and a
  // real date, so February 29 fails in 2026 and in 1900.
  for (const char* bad :
       {"", "2026-12-17T04:40:00", "2026-12-17 04:40:00Z", "2026-12-17t04:40:00z", "2026-12-17T04:40:00.5Z",
        "2026-12-17T04:40:00+00:00", "2026-12-17T04:40Z", "26-12-17T04:40:00Z", "2026-13-17T04:40:00Z",
        "2026-00-17T04:40:00Z", "2026-12-32T04:40:00Z", "2026-02-29T04:40:00Z", "1900-02-29T04:40:00Z",
        "2026-12-17T24:00:00Z", "2026-12-17T04:60:00Z", "2026-12-17T04:40:60Z", "2026-12-17T04:40:0aZ",
        "+026-12-17T04:40:00Z", " 2026-12-17T04:40:00Z"}) {
    EXPECT_FALSE(parseUtcTime(bad).has_value()) << bad;
  }
}

// Builds members with both times present as text, the form every accepting case needs.
ValidityMembers times(const std::string& issued, const std::string& expires) {
  ValidityMembers m;
  m.Issued = {ValidityMember::Text, issued};
  m.Expires = {ValidityMember::Text, expires};
  return m;
}

TEST(ListValidity, WindowAgainstTheClock) {
  const std::string now = utcTimeText(kNow);
  struct Case {
    std::string what;
    ValidityMembers members;
    // Each string in says must occur somewhere in the message; newestTaken is the issued time of
    // the newest list accepted before, if any.
    std::vector<std::string> says;  // empty: accepted
    std::optional<std::int64_t> newestTaken = std::nullopt;
  };
  ValidityMembers missingIssued = times(now, utcTimeText(kNow + kDay));
  // Resetting Issued to its default is how the test produces a missing member.
  missingIssued.Issued = {};
  ValidityMembers numberExpires = times(now, "");
  numberExpires.Expires = {ValidityMember::NotText, "a number"};
  // Edges from these cases: an expiry equal to the clock is already expired while one second left
  // passes; issued exactly a day ahead passes, one second more fails; with nothing present only
  // the "issued" complaint is required.
  const std::vector<Case> cases = {
      {"inside", times(utcTimeText(kNow - kDay), utcTimeText(kNow + kDay)), {}},
      {"a second left", times(utcTimeText(kNow - kDay), utcTimeText(kNow + 1)), {}},
      {"issued a day ahead", times(utcTimeText(kNow + kDay), utcTimeText(kNow + 7 * kDay)), {}},
      {"expired this second",
       times(utcTimeText(kNow - kDay), now),
       {"has expired", "issued 2026-12-16T04:40:00Z, expires 2026-12-17T04:40:00Z",
        "this computer's clock says 2026-12-17T04:40:00Z (UTC)"}},
      {"expired long ago",
       times("2025-01-01T00:00:00Z", "2025-01-08T00:00:00Z"),
       {"has expired", "issued 2025-01-01T00:00:00Z, expires 2025-01-08T00:00:00Z", "clock says 2026-12-17T04:40:00Z"}},
      {"issued days ahead",
       times(utcTimeText(kNow + 3 * kDay), utcTimeText(kNow + 10 * kDay)),
       {"more than a day ahead", "issued 2026-12-20T04:40:00Z, expires 2026-12-27T04:40:00Z",
        "clock says 2026-12-17T04:40:00Z"}},
      {"issued a day and a second ahead",
       times(utcTimeText(kNow + kDay + 1), utcTimeText(kNow + 7 * kDay)),
       {"more than a day ahead"}},
      {"no issued", missingIssued, {"no \"issued\" time"}},
      {"no expires", ValidityMembers{{ValidityMember::Text, now}, {}}, {"no \"expires\" time"}},
      {"nothing", ValidityMembers{}, {"no \"issued\" time"}},
      {"expires a number", numberExpires, {"\"expires\" member is a number, not a time"}},
      {"issued malformed",
       times("2026-12-17 04:40:00", utcTimeText(kNow + kDay)),
       {"\"issued\" member is not a time such as 2026-12-17T04:40:00Z"}},
      {"expires with an offset", times(now, "2026-12-18T12:40:00+08:00"), {"\"expires\" member is not a time"}},
      // Against the newest list taken before: an older one is one sent again.
      {"issued after the newest taken", times(utcTimeText(kNow - 9), utcTimeText(kNow + kDay)), {}, kNow - 10},
      {"issued with the newest taken", times(utcTimeText(kNow - 9), utcTimeText(kNow + kDay)), {}, kNow - 9},
      {"issued before the newest taken",
       times(utcTimeText(kNow - 9), utcTimeText(kNow + kDay)),
       {"the list was issued 2026-12-17T04:39:51Z, before the newest list this computer has taken (issued "
        "2026-12-17T04:40:00Z)",
        "an older list sent again is refused"},
       kNow},
      {"expired and older: the clock's word first",
       times(utcTimeText(kNow - 8 * kDay), utcTimeText(kNow - kDay)),
       {"has expired"},
       kNow},
  };
  for (const auto& c : cases) {
    // The clock is passed in, so every case is judged against the fixed kNow.
    Status got = checkListValidity(c.members, kNow, c.newestTaken);
    if (c.says.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.what;
    for (const auto& part : c.says)
      EXPECT_NE(got.error().message.find(part), std::string::npos) << c.what << ": " << got.error().message;
  }
}

TEST(ListSignature, HeaderAgainstTheBody) {
  // The signing key is second in the list, so acceptance requires every key to be tried, not just
  // the first.
  auto keys = parseListKeys({kOtherKey, kKey});
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  auto onlyOther = parseListKeys({kOtherKey});
  ASSERT_TRUE(onlyOther.ok());
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::string> header;
    const std::vector<P256PublicKey>* keys;
    std::string says;  // empty: accepted
  };
  // The messages count keys: "any of the 2 keys" with two, and "the key this program trusts" with
  // only one.
  const std::vector<Case> cases = {
      {"by the second key", kBody, kSignature, &*keys, ""},
      {"one byte changed", "the List", kSignature, &*keys, "does not match the list with any of the 2 keys"},
      {"a byte added", kBody + " ", kSignature, &*keys, "does not match"},
      {"by another key", kBody, kSignature, &*onlyOther, "does not match the list with the key this program trusts"},
      {"no header", kBody, std::nullopt, &*keys, "has no Quorvel-Signature header"},
      {"empty header", kBody, "", &*keys, "holds 0 bytes, not the 64 of a signature"},
      {"not base64", kBody, kSignature.substr(1), &*keys, "is not base64"},
      {"url-safe alphabet", kBody,
       "8Y0SLeUCYOnO1vXux2JiLnU1C1ZYgRDjhGdcnZN9ePVFCGfDakYDe0VeaH0J-tWOU_8JjYrYo4SYpXBKBqgjUA==", &*keys,
       "is not base64"},
      {"48 bytes", kBody, kSignature.substr(0, 64), &*keys, "holds 48 bytes, not the 64"},
      {"65 bytes", kBody, kSignature.substr(0, 84) + "QUE=", &*keys, "holds 65 bytes"},
  };
  for (const auto& c : cases) {
    // The key pointers refer to keys and onlyOther, which live for the whole test.
    Status got = checkListSignature(c.body, c.header, *c.keys);
    if (c.says.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << c.what << ": " << got.error().message;
  }
}

TEST(ListSignature, KeysNameTheOneThatIsNone) {
  auto got = parseListKeys({kKey, "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACrZSpFlm0fl83vJDsSxVhW1gkrVFZJSVEps4AOqkhyL8="});
  ASSERT_FALSE(got.ok());
  // Keys are numbered from 1 in the message, and the key's opening characters are quoted so the
  // bad entry can be found.
  EXPECT_NE(got.error().message.find("list key 2 (MDkw"), std::string::npos) << got.error().message;
}

TEST(ListValidityMembers, ReadBesideTheListNeverFailingIt) {
  struct Case {
    std::string body;
    ValidityMember::State issued;
    std::string issuedValue;
    ValidityMember::State expires;
  };
  // Only top-level members are read: null counts as missing, any other non-string counts as
  // NotText with a type name as its value, and a member inside a mods entry is ignored.
  const std::vector<Case> cases = {
      {R"({"issued":"a","expires":"b","mods":[]})", ValidityMember::Text, "a", ValidityMember::Text},
      {R"({"ISSUED":"a","Issued":"c","mods":[]})", ValidityMember::Text, "c", ValidityMember::Missing},
      {R"({"issued":null,"expires":7})", ValidityMember::Missing, "", ValidityMember::NotText},
      {R"({"issued":{"x":"2026-12-17T04:40:00Z"},"expires":["b"]})", ValidityMember::NotText, "an object",
       ValidityMember::NotText},
      {R"({"mods":[{"name":"a","hash":"h","issued":"x"}]})", ValidityMember::Missing, "", ValidityMember::Missing},
      {"null", ValidityMember::Missing, "", ValidityMember::Missing},
  };
  for (const auto& c : cases) {
    ValidityMembers got;
    // Every case, even a body of plain null, must parse as a list; the validity members are a
    // by-product that never make it fail.
    auto list = parseModList(c.body, &got);
    ASSERT_TRUE(list.ok()) << c.body << ": " << list.error().message;
    EXPECT_EQ(got.Issued.Is, c.issued) << c.body;
    EXPECT_EQ(got.Issued.Value, c.issuedValue) << c.body;
    EXPECT_EQ(got.Expires.Is, c.expires) << c.body;
  }
  // The validity pointer is left out here, so reading the members is optional; the mod entry is
  // still counted.
  auto list = parseModList(R"({"issued":"a","mods":[{"name":"a.jar","hash":"h"}],"expires":"b"})");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Mods.size(), 1u);
  // The writer puts the given issued and expires first, then mods, then an empty "delete" object.
  EXPECT_EQ(modListJson(*list, "I", "E"),
            R"({"issued":"I","expires":"E","mods":[{"name":"a.jar","hash":"h"}],"delete":{}})");
}

}  // namespace
}  // namespace quorvel::wire
