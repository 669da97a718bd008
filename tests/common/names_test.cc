// Tests of the plain-name rule: the shared part, and the Windows part as
// text (it is applied only where the platform needs it).
#include "common/names.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(PlainFileName, SharedRuleRefusesNamesThatLeaveTheFolder) {
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("..\\x"), std::string("c:x"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(isPlainFileName(bad)) << testing::PrintToString(bad);
    EXPECT_FALSE(checkPlainFileName(bad)) << testing::PrintToString(bad);
  }
  EXPECT_EQ(checkPlainFileName(std::string("a\0b", 3)).error().message, "\"a\\0b\" is not a plain file name");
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
      EXPECT_EQ(checked.error().message, "\"" + c.name + "\" is not a plain file name: " + *problem);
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

}  // namespace
}  // namespace quorvel
