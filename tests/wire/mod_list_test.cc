// Tests of the list document and of the download request's target.
#include "wire/mod_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>

namespace quorvel::wire {
namespace {

using ::testing::HasSubstr;

TEST(DownloadTarget, NameAsAFormEncodedQueryComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Mod-1.2.jar", "/download?file=My+Mod-1.2.jar"},
      {"a&b+c.jar", "/download?file=a%26b%2Bc.jar"},
      {"模组.jar", "/download?file=%E6%A8%A1%E7%BB%84.jar"},
      {"", "/download?file="},
  };
  for (const auto& [name, target] : cases) EXPECT_EQ(downloadTarget(name), target) << "name: " << name;
}

struct ParseCase {
  const char* what;
  std::string body;
  ModList want;
};

std::vector<std::tuple<std::string, std::string, std::optional<std::uint64_t>>> pairs(const std::vector<Mod>& mods) {
  std::vector<std::tuple<std::string, std::string, std::optional<std::uint64_t>>> out;
  for (const auto& m : mods) out.emplace_back(m.Name, m.Hash, m.Size);
  return out;
}

void expectList(const ModList& got, const ModList& want, const char* what) {
  EXPECT_EQ(pairs(got.Mods), pairs(want.Mods)) << what;
  EXPECT_EQ(got.Delete, want.Delete) << what;
}

TEST(ParseModList, AcceptedDocuments) {
  const ParseCase cases[] = {
      {"empty object", "{}", {}},
      {"null body", "null", {}},
      {"null with white space", " \r\n\tnull \n", {}},
      {"full document",
       R"({"mods":[{"name":"a.jar","hash":"h1"},{"name":"b.jar","hash":"h2"}],"delete":{"old.jar":"h3"}})",
       {{{"a.jar", "h1"}, {"b.jar", "h2"}}, {{"old.jar", "h3"}}}},
      {"null element gives an empty mod",
       R"({"mods":[null,{"name":"a.jar","hash":"h"}]})",
       {{{"", ""}, {"a.jar", "h"}}, {}}},
      {"empty element gives an empty mod", R"({"mods":[{}]})", {{{"", ""}}, {}}},
      {"delete missing", R"({"mods":[{"name":"a","hash":"h"}]})", {{{"a", "h"}}, {}}},
      {"delete null", R"({"mods":[],"delete":null})", {}},
      {"mods null", R"({"mods":null,"delete":{"x":"h"}})", {{}, {{"x", "h"}}}},
      {"null members leave fields empty",
       R"({"mods":[{"name":null,"hash":"h"},{"name":"n","hash":null}]})",
       {{{"", "h"}, {"n", ""}}, {}}},
      {"null digest in delete", R"({"delete":{"x":null}})", {{}, {{"x", ""}}}},
      {"member names in any case",
       R"({"MODS":[{"Name":"a","HASH":"h"}],"DeLeTe":{"x":"y"}})",
       {{{"a", "h"}}, {{"x", "y"}}}},
      {"last match wins at the top", R"({"mods":[{"name":"a"}],"Mods":[{"name":"b"}]})", {{{"b", ""}}, {}}},
      {"a later null wins", R"({"mods":[{"name":"a"}],"MODS":null,"delete":{"x":"1"},"Delete":null})", {}},
      {"last match wins in an element",
       R"({"mods":[{"name":"a","NAME":"b","hash":"1","Hash":"2"}]})",
       {{{"b", "2"}}, {}}},
      {"exact duplicate names too", R"({"mods":[{"name":"a","name":"b"}]})", {{{"b", ""}}, {}}},
      {"delete names keep their case",
       R"({"delete":{"A.jar":"1","a.jar":"2"}})",
       {{}, {{"A.jar", "1"}, {"a.jar", "2"}}}},
      {"delete duplicate names, last wins", R"({"delete":{"a":"1","a":"2"}})", {{}, {{"a", "2"}}}},
      {"other members ignored at every level",
       R"({"version":3,"extra":{"mods":5,"delete":[1]},"mods":[{"name":"a","bytes":[1,{"x":null}],"hash":"h","meta":{"name":7,"size":"x"}}],"delete":{"x":"y"},"tail":[[[]]],"size":-1})",
       {{{"a", "h"}}, {{"x", "y"}}}},
      {"names that are not ASCII",
       R"({"mods":[{"name":"模组.jar","hash":"h"}],"delete":{"\u65e7.jar":"d"}})",
       {{{"模组.jar", "h"}}, {{"旧.jar", "d"}}}},
      {"escapes in strings", R"({"mods":[{"name":"a\"b\\c\/d","hash":"h"}]})", {{{"a\"b\\c/d", "h"}}, {}}},
      {"sizes, from nothing to the largest",
       R"({"mods":[{"name":"a","hash":"h","size":27},{"name":"e","size":0},{"name":"m","size":18446744073709551615}]})",
       {{{"a", "h", 27}, {"e", "", 0}, {"m", "", 18446744073709551615u}}, {}}},
      {"no size, or null",
       R"({"mods":[{"name":"a","hash":"h"},{"name":"b","size":null}]})",
       {{{"a", "h"}, {"b", ""}}, {}}},
      {"size in any case, last wins",
       R"({"mods":[{"size":1,"SIZE":2},{"Size":3,"size":null}]})",
       {{{"", "", 2}, {"", ""}}, {}}},
  };
  for (const auto& c : cases) {
    auto got = parseModList(c.body);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message;
    expectList(*got, c.want, c.what);
  }
}

struct RejectCase {
  const char* what;
  std::string body;
  std::string saying;  // a piece of the failure text
};

TEST(ParseModList, RejectedDocuments) {
  const RejectCase cases[] = {
      {"number for name", R"({"mods":[{"name":1}]})", "mods[0].name is a number, not a string"},
      {"number for hash in a later element", R"({"mods":[{},{"hash":true}]})",
       "mods[1].hash is a boolean, not a string"},
      {"array for delete", R"({"delete":[]})", "delete is an array, not an object"},
      {"object for mods", R"({"mods":{}})", "mods is an object, not an array"},
      {"string element of mods", R"({"mods":["a.jar"]})", "mods[0] is a string, not an object"},
      {"number in delete", R"({"delete":{"a.jar":5}})", "delete[\"a.jar\"] is a number, not a string"},
      {"wrong type under a case variant", R"({"Mods":"x"})", "mods is a string, not an array"},
      {"wrong type in an earlier duplicate", R"({"mods":1,"mods":[]})", "mods is a number, not an array"},
      {"array document", "[]", "the document is an array, not an object"},
      {"string document", R"("mods")", "the document is a string, not an object"},
      {"number document", "0", "the document is a number, not an object"},
      {"trailing text", R"({"mods":[]} x)", "expected end of input"},
      {"a second value", "{}{}", "expected end of input"},
      {"empty body", "", "unexpected end of input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"cut off", R"({"mods":[{"name":"a")", "unexpected end of input"},
      {"HTML error page", "<html><body><h1>500 Internal Server Error</h1></body></html>",
       "syntax error while parsing value"},
      {"size as text", R"({"mods":[{"name":"a","size":"27"}]})",
       "mods[0].size is a string, not a size in bytes (a whole number of 0 or more)"},
      {"size as an array", R"({"mods":[{},{"size":[27]}]})", "mods[1].size is an array, not a size in bytes"},
      {"size true", R"({"mods":[{"size":true}]})", "mods[0].size is a boolean, not a size in bytes"},
      {"negative size", R"({"mods":[{"name":"a","size":-1}]})",
       "mods[0].size is a negative number, not a size in bytes"},
      {"size with a fraction", R"({"mods":[{"size":27.0}]})", "mods[0].size is a number with a fraction"},
      {"size with an exponent", R"({"mods":[{"size":2e1}]})", "mods[0].size is a number with a fraction, an exponent"},
      {"size past 64 bits", R"({"mods":[{"size":18446744073709551616}]})", "or more than 64 bits"},
      {"a wrong size in an earlier duplicate", R"({"mods":[{"size":"x","size":1}]})", "mods[0].size is a string"},
  };
  for (const auto& c : cases) {
    auto got = parseModList(c.body);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_THAT(got.error().message, HasSubstr(c.saying)) << c.what;
    // The library's internal tag is not part of what the user reads.
    EXPECT_THAT(got.error().message, ::testing::Not(HasSubstr("json.exception"))) << c.what;
  }
}

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A "clients" member around `entries`, beside one mod.
std::string withClients(const std::string& entries) {
  return R"({"mods":[{"name":"a.jar","hash":"h"}],"clients":)" + entries + "}";
}

TEST(ParseModList, ClientsAnnounced) {
  const ClientRelease windows{{1, 0, 1}, kHashA, 1470976, "quorvel.exe"};
  const ClientRelease linux{{2, 10, 0}, kHashB, 0, "quorvel"};
  const struct {
    const char* what;
    std::string entries;
    std::map<std::string, ClientRelease> want;
  } cases[] = {
      {"two platforms",
       R"({"windows-x64":{"version":"1.0.1","hash":")" + kHashA +
           R"(","size":1470976,"name":"quorvel.exe"},)"
           R"("linux-x64":{"version":"2.10.0","hash":")" +
           kHashB + R"(","size":0,"name":"quorvel"}})",
       {{"windows-x64", windows}, {"linux-x64", linux}}},
      {"a platform this client does not know is kept for others to ignore",
       R"({"plan9-mips":{"version":"1.0.1","hash":")" + kHashA + R"(","size":1470976,"name":"quorvel.exe"}})",
       {{"plan9-mips", windows}}},
      {"member names in any case, others ignored, the last match wins",
       R"({"windows-x64":{"VERSION":"9.9.9","Version":"1.0.1","Hash":")" + kHashA +
           R"(","SIZE":1470976,"name":"quorvel.exe","signed-by":{"x":[1]}}})",
       {{"windows-x64", windows}}},
      {"a null entry is none", R"({"windows-x64":null})", {}},
      {"null clients", "null", {}},
      {"no clients at all", "{}", {}},
      {"a later entry for a platform wins",
       R"({"windows-x64":{"version":"0.0.1","hash":")" + kHashB +
           R"(","size":1,"name":"a"},)"
           R"("windows-x64":{"version":"1.0.1","hash":")" +
           kHashA + R"(","size":1470976,"name":"quorvel.exe"}})",
       {{"windows-x64", windows}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parseModList(withClients(c.entries));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Clients, c.want);
    EXPECT_EQ(pairs(got->Mods), pairs({{"a.jar", "h"}}));
  }
}

TEST(ParseModList, AMalformedClientsMemberFailsTheWholeList) {
  auto entry = [](const std::string& version, const std::string& hash, const std::string& size,
                  const std::string& name) {
    return R"({"windows-x64":{"version":)" + version + R"(,"hash":)" + hash + R"(,"size":)" + size + R"(,"name":)" +
           name + "}}";
  };
  const std::string hash = "\"" + kHashA + "\"";
  const RejectCase cases[] = {
      {"clients an array", withClients("[]"), "clients is an array, not an object"},
      {"an entry a string", withClients(R"({"windows-x64":"1.0.1"})"),
       "clients[\"windows-x64\"] is a string, not an object"},
      {"no hash", withClients(R"({"windows-x64":{"version":"1.0.1","size":1,"name":"q"}})"),
       "clients[\"windows-x64\"] has no \"hash\""},
      {"a null version is none", withClients(entry("null", hash, "1", "\"q\"")),
       "clients[\"windows-x64\"] has no \"version\""},
      {"an empty entry", withClients(R"({"windows-x64":{}})"), "has no \"version\""},
      {"two parts", withClients(entry("\"1.0\"", hash, "1", "\"q\"")),
       "clients[\"windows-x64\"].version \"1.0\" is not a version such as 1.0.1"},
      {"four parts", withClients(entry("\"1.0.0.1\"", hash, "1", "\"q\"")), "\"1.0.0.1\" is not a version"},
      {"a leading zero", withClients(entry("\"1.01.0\"", hash, "1", "\"q\"")), "\"1.01.0\" is not a version"},
      {"a prefix", withClients(entry("\"v1.0.0\"", hash, "1", "\"q\"")), "\"v1.0.0\" is not a version"},
      {"a sign", withClients(entry("\"1.+0.0\"", hash, "1", "\"q\"")), "\"1.+0.0\" is not a version"},
      {"past 32 bits", withClients(entry("\"1.0.4294967296\"", hash, "1", "\"q\"")), "is not a version"},
      {"a number for the version", withClients(entry("1", hash, "1", "\"q\"")),
       "clients[\"windows-x64\"].version is a number, not a string"},
      {"upper-case hex", withClients(entry("\"1.0.1\"", "\"" + std::string(64, 'A') + "\"", "1", "\"q\"")),
       "clients[\"windows-x64\"].hash is not 64 lower-case hexadecimal digits"},
      {"a short digest", withClients(entry("\"1.0.1\"", "\"abc\"", "1", "\"q\"")),
       "hash is not 64 lower-case hexadecimal digits"},
      {"a negative size", withClients(entry("\"1.0.1\"", hash, "-1", "\"q\"")),
       "clients[\"windows-x64\"].size is not a whole number of bytes"},
      {"a fraction", withClients(entry("\"1.0.1\"", hash, "1.5", "\"q\"")), "size is not a whole number"},
      {"the size as text", withClients(entry("\"1.0.1\"", hash, "\"1\"", "\"q\"")),
       "clients[\"windows-x64\"].size is a string, not a number"},
      {"an empty name", withClients(entry("\"1.0.1\"", hash, "1", "\"\"")),
       "clients[\"windows-x64\"].name \"\" is not a plain file name"},
      {"a name with a folder", withClients(entry("\"1.0.1\"", hash, "1", "\"bin/q\"")), "is not a plain file name"},
      {"a name with a backslash", withClients(entry("\"1.0.1\"", hash, "1", R"("bin\\q.exe")")),
       "is not a plain file name"},
      {"a name of dots", withClients(entry("\"1.0.1\"", hash, "1", "\"..\"")), "is not a plain file name"},
      {"an unknown platform's entry is read as strictly",
       withClients(R"({"plan9-mips":{"version":"1","hash":"x","size":1,"name":"q"}})"), "is not a version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parseModList(c.body);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message, HasSubstr(c.saying));
  }
}

TEST(ModListJson, CompactAndReadBack) {
  ModList list{{{"a.jar", "h1", 27}, {"模组 1.jar", "h2"}, {"e.jar", "h5", 0}}, {{"old.jar", "h3"}, {"q\"uote", "h4"}}};
  EXPECT_EQ(modListJson(list), R"({"mods":[{"name":"a.jar","hash":"h1","size":27},{"name":"模组 1.jar","hash":"h2"},)"
                               R"({"name":"e.jar","hash":"h5","size":0}],"delete":{"old.jar":"h3","q\"uote":"h4"}})");
  auto back = parseModList(modListJson(list));
  ASSERT_TRUE(back.ok()) << back.error().message;
  expectList(*back, list, "round trip");

  EXPECT_EQ(modListJson(ModList{}), R"({"mods":[],"delete":{}})");

  // Clients after the rest, only when there are any.
  list.Clients = {{"windows-x64", {{1, 0, 1}, kHashA, 1470976, "quorvel.exe"}},
                  {"linux-x64", {{1, 2, 3}, kHashB, 7, "q"}}};
  const std::string json = modListJson(list);
  EXPECT_TRUE(json.ends_with(R"("clients":{"linux-x64":{"version":"1.2.3","hash":")" + kHashB +
                             R"(","size":7,"name":"q"},"windows-x64":{"version":"1.0.1","hash":")" + kHashA +
                             R"(","size":1470976,"name":"quorvel.exe"}}})"))
      << json;
  auto withBoth = parseModList(json);
  ASSERT_TRUE(withBoth.ok()) << withBoth.error().message;
  expectList(*withBoth, list, "round trip with clients");
  EXPECT_EQ(withBoth->Clients, list.Clients);
}

}  // namespace
}  // namespace quorvel::wire
