// Tests of the plain-name rule: the shared part, and the Windows part as
// text (it is applied only where the platform needs it).
#include "common/names.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/log_escape.h"

namespace quorvel {
namespace {

TEST(PlainFileName, SharedRuleRefusesNamesThatLeaveTheFolder) {
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("..\\x"), std::string("c:x"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(isPlainFileName(bad)) << testing::PrintToString(bad);
    EXPECT_FALSE(checkPlainFileName(bad)) << testing::PrintToString(bad);
  }
  // The name is shown with its control characters escaped: it may come
  // from the network.
  EXPECT_EQ(checkPlainFileName(std::string("a\0b", 3)).error().message, "\"a\\x00b\" is not a plain file name");
  EXPECT_EQ(checkPlainFileName("x/\x1B]0;title\x07").error().message,
            "\"x/\\x1B]0;title\\x07\" is not a plain file name");
  for (const char* good : {"a.jar", "模组.jar", ".hidden", "a..b"}) {
    EXPECT_TRUE(isPlainFileName(good)) << good;
  }
}

struct WindowsCase {
  std::string name;
  const char* problem;  // nullptr: Windows keeps the name as it is
};

const WindowsCase kWindowsCases[] = {
    {"CON", "it is a device name on Windows"},
    {"prn", "it is a device name on Windows"},
    {"Aux.jar", "it is a device name on Windows"},
    {"NUL.jar", "it is a device name on Windows"},
    {"nul.tar.gz", "it is a device name on Windows"},
    {"NUL .txt", "it is a device name on Windows"},
    {"com1.txt", "it is a device name on Windows"},
    {"COM9", "it is a device name on Windows"},
    {"lpt5.jar", "it is a device name on Windows"},
    {"COM\u00B9.jar", "it is a device name on Windows"},
    {"lpt\u00B3", "it is a device name on Windows"},
    // The console's two: CreateFile opens them by name, and Windows 10 and
    // earlier also before an extension.
    {"CONIN$", "it is a device name on Windows"},
    {"conout$", "it is a device name on Windows"},
    {"conin$.jar", "it is a device name on Windows"},
    {"CONOUT$ .txt", "it is a device name on Windows"},
    {"a.jar.", "it ends in a dot"},
    {"b.jar ", "it ends in a space"},
    {"a<b.jar", "it holds the character <"},
    {"a>b", "it holds the character >"},
    {"say\"hi\".jar", "it holds the character \""},
    {"a|b", "it holds the character |"},
    {"what?.jar", "it holds the character ?"},
    {"*.jar", "it holds the character *"},
    {"tab\there.jar", "it holds a control character"},
    {"bell\x07.jar", "it holds a control character"},
    {"del\x7F.jar", "it holds a control character"},
    // Close to a device name, but not one.
    {"COM10", nullptr},
    {"COM0", nullptr},
    {"LPT", nullptr},
    {"CONSOLE.jar", nullptr},
    {"CONIN.jar", nullptr},
    {"CONIN$$.jar", nullptr},
    {"xconout$.jar", nullptr},
    {"nullmod.jar", nullptr},
    {"my-con.jar", nullptr},
    {"COM\u2074", nullptr},
    {"模组.jar", nullptr},
    {" leading space.jar", nullptr},
    {".hidden", nullptr},
};

TEST(PlainFileName, WindowsRuleTable) {
  for (const auto& c : kWindowsCases) {
    auto problem = windowsNameProblem(c.name);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << c.name << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << c.name;
      EXPECT_EQ(*problem, c.problem) << c.name;
    }
  }
}

// The platform's own rule is part of the plain-name rule and of its text.
TEST(PlainFileName, PlatformRuleIsApplied) {
  for (const auto& c : kWindowsCases) {
    auto problem = platformNameProblem(c.name);
    EXPECT_EQ(isPlainFileName(c.name), !problem) << c.name;
    Status checked = checkPlainFileName(c.name);
    ASSERT_EQ(checked.ok(), !problem) << c.name;
    if (problem) {
      EXPECT_EQ(checked.error().message,
                "\"" + logEscaped(c.name, LogEscape::Console) + "\" is not a plain file name: " + *problem);
    }
  }
}

TEST(PlainFileName, WindowsRuleOnlyOnWindows) {
#ifdef _WIN32
  EXPECT_EQ(platformNameProblem("NUL.jar"), windowsNameProblem("NUL.jar"));
  EXPECT_FALSE(isPlainFileName("a.jar."));
#else
  // The POSIX rule stays as it was: these are ordinary names there.
  EXPECT_FALSE(platformNameProblem("NUL.jar"));
  EXPECT_TRUE(isPlainFileName("a.jar."));
#endif
}

TEST(WindowsCase, KeyFoldsLettersOfEveryScriptAsWindowsDoes) {
  struct Case {
    std::string name;
    std::string key;
  };
  const Case cases[] = {
      {"Mod.jar", "MOD.JAR"},
      {"mod-1.2_x+y.jar", "MOD-1.2_X+Y.JAR"},
      {"\u00E9t\u00E9.jar", "\u00C9T\u00C9.JAR"},                // été: Latin-1
      {"\u0151\u0161\u017E", "\u0150\u0160\u017D"},              // őšž: Latin Extended-A, every other code point
      {"\u00FF\u0131\u017F", "\u0178IS"},                        // ÿ ı ſ: letters whose capital lies elsewhere
      {"\u03B1\u03C2\u03C3\u03CE", "\u0391\u03A3\u03A3\u038F"},  // Greek, final sigma included
      {"\u043C\u043E\u0434\u0451", "\u041C\u041E\u0414\u0401"},  // Cyrillic мод and ё
      {"\u0561\u10D0\u2C30", "\u0531\u1C90\u2C00"},              // Armenian, Georgian, Glagolitic
      {"\uFF41\U00010428", "\uFF21\U00010400"},                  // full-width a, Deseret
      // Unchanged: capitals, Chinese, digits, signs, and what has no
      // one-character capital (ß is SS only in the full mapping).
      {"\u6A21\u7EC4 A1.jar", "\u6A21\u7EC4 A1.JAR"},
      {"\u00DF\u212A\u2126", "\u00DF\u212A\u2126"},
      {"bad\xFF\xE6.jar", "BAD\xFF\xE6.JAR"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(windowsCaseKey(c.name), c.key);
  }
}

TEST(WindowsCase, EveryNameEqualToAnotherClashes) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::map<std::string, std::string> clashes;
  };
  const Case cases[] = {
      {"distinct names", {"a.jar", "b.jar", "\u6A21\u7EC4.jar"}, {}},
      {"a pair", {"Mod.jar", "x.jar", "mod.jar"}, {{"Mod.jar", "mod.jar"}, {"mod.jar", "Mod.jar"}}},
      {"three at once", {"a.jar", "A.JAR", "A.jar"}, {{"a.jar", "A.JAR"}, {"A.JAR", "a.jar"}, {"A.jar", "a.jar"}}},
      {"beyond ASCII",
       {"\u00C9t\u00E9.jar", "\u00E9t\u00E9.jar"},
       {{"\u00C9t\u00E9.jar", "\u00E9t\u00E9.jar"}, {"\u00E9t\u00E9.jar", "\u00C9t\u00E9.jar"}}},
      {"Cyrillic",
       {"\u041C\u043E\u0434.jar", "\u043C\u043E\u0434.jar"},
       {{"\u041C\u043E\u0434.jar", "\u043C\u043E\u0434.jar"}, {"\u043C\u043E\u0434.jar", "\u041C\u043E\u0434.jar"}}},
      // The same name twice is one file either way.
      {"listed twice", {"a.jar", "a.jar"}, {}},
      {"listed twice beside its pair", {"a.jar", "a.jar", "A.jar"}, {{"a.jar", "A.jar"}, {"A.jar", "a.jar"}}},
      // Forms that differ otherwise stay apart, as Windows keeps them.
      {"composed and decomposed", {"\u00E9.jar", "e\u0301.jar"}, {}},
      {"Kelvin sign", {"\u212A.jar", "k.jar"}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(windowsCaseClashes(c.names), c.clashes);
  }
}

}  // namespace
}  // namespace quorvel
