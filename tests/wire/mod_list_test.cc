// Tests of the list document and of the download request's target.
#include "wire/mod_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Mod>& mods) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : mods) out.emplace_back(m.Name, m.Hash);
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
       R"({"version":3,"extra":{"mods":5,"delete":[1]},"mods":[{"name":"a","size":[1,{"x":null}],"hash":"h","meta":{"name":7}}],"delete":{"x":"y"},"tail":[[[]]]})",
       {{{"a", "h"}}, {{"x", "y"}}}},
      {"names that are not ASCII",
       R"({"mods":[{"name":"模组.jar","hash":"h"}],"delete":{"\u65e7.jar":"d"}})",
       {{{"模组.jar", "h"}}, {{"旧.jar", "d"}}}},
      {"escapes in strings", R"({"mods":[{"name":"a\"b\\c\/d","hash":"h"}]})", {{{"a\"b\\c/d", "h"}}, {}}},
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
  };
  for (const auto& c : cases) {
    auto got = parseModList(c.body);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_THAT(got.error().message, HasSubstr(c.saying)) << c.what;
    // The library's internal tag is not part of what the user reads.
    EXPECT_THAT(got.error().message, ::testing::Not(HasSubstr("json.exception"))) << c.what;
  }
}

TEST(ModListJson, CompactAndReadBack) {
  ModList list{{{"a.jar", "h1"}, {"模组 1.jar", "h2"}}, {{"old.jar", "h3"}, {"q\"uote", "h4"}}};
  EXPECT_EQ(modListJson(list), R"({"mods":[{"name":"a.jar","hash":"h1"},{"name":"模组 1.jar","hash":"h2"}],)"
                               R"("delete":{"old.jar":"h3","q\"uote":"h4"}})");
  auto back = parseModList(modListJson(list));
  ASSERT_TRUE(back.ok()) << back.error().message;
  expectList(*back, list, "round trip");

  EXPECT_EQ(modListJson(ModList{}), R"({"mods":[],"delete":{}})");
}

}  // namespace
}  // namespace quorvel::wire
