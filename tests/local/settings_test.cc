// The settings file's written form and the rules it is read by, and the
// search for mods folders on real folders in a scratch directory: walk
// order, the exact name, links never followed, and the file written whole.
#include "local/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/scratch_dir.h"

namespace quorvel::local {
namespace {

namespace fs = std::filesystem;

TEST(ConfigBytes, ExactWrittenForm) {
  auto plain = configBytes(Config{"a/mods"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"mods_folder":"a/mods"})");

  auto escaped = configBytes(Config{"a\\b\"c<d>e&f\u2028g\u2029h\ni\x01j\u00e9模组"});
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, R"({"mods_folder":"a\\b\"c\u003cd\u003ee\u0026f\u2028g\u2029h\ni\u0001j)"
                      "\u00e9模组\"}");
}

TEST(ConfigBytes, RoundTripsThroughTheReader) {
  const std::string path = "x\\<&>\u2028\u2029\"\t模组/mods";
  auto bytes = configBytes(Config{path});
  ASSERT_TRUE(bytes);
  auto back = parseConfig(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->ModsFolder, path);
}

TEST(ConfigBytes, PathThatIsNotUtf8Fails) {
  auto bytes = configBytes(Config{"\xFF/mods"});
  ASSERT_FALSE(bytes);
  EXPECT_FALSE(bytes.error().message.empty());
}

struct ReadCase {
  const char* name;
  std::string bytes;
  bool ok;
  std::string folder;
};

TEST(ParseConfig, ReadRules) {
  const std::vector<ReadCase> cases = {
      {"plain", R"({"mods_folder":"a/mods"})", true, "a/mods"},
      {"member name in another case", R"({"Mods_Folder":"a"})", true, "a"},
      {"upper case and extra members", R"({"x":1,"MODS_FOLDER":"a","y":{"mods_folder":2}})", true, "a"},
      {"last of several spellings counts", R"({"mods_folder":"a","Mods_Folder":"b","mods_folder":"c"})", true, "c"},
      {"escaped member name", R"({"\u006dods_folder":"a"})", true, "a"},
      {"whitespace around", " \n{ \"mods_folder\" : \"a\" }\r\n ", true, "a"},
      {"near miss name ignored", R"({"mods_folders":"a","modsfolder":"b"})", true, ""},
      {"no member", "{}", true, ""},
      {"null member", R"({"mods_folder":null})", true, ""},
      {"only null", "null", true, ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"mods_folder\":\"a\"}", false, ""},
      {"byte-order mark before null", "\xEF\xBB\xBFnull", false, ""},
      {"empty file", "", false, ""},
      {"only whitespace", " \n", false, ""},
      {"number member", R"({"mods_folder":1})", false, ""},
      {"array member", R"({"mods_folder":["a"]})", false, ""},
      {"object member", R"({"mods_folder":{"mods_folder":"a"}})", false, ""},
      {"wrong type in another case", R"({"mods_folder":"a","MODS_folder":true})", false, ""},
      {"array", R"(["a"])", false, ""},
      {"string", R"("a/mods")", false, ""},
      {"trailing text", R"({"mods_folder":"a"}x)", false, ""},
      {"second value", R"({"mods_folder":"a"}{})", false, ""},
      {"unfinished", R"({"mods_folder":"a")", false, ""},
  };
  for (const auto& c : cases) {
    auto config = parseConfig(c.bytes);
    ASSERT_EQ(config.ok(), c.ok) << c.name;
    if (config) {
      EXPECT_EQ(config->ModsFolder, c.folder) << c.name;
    } else {
      EXPECT_FALSE(config.error().message.empty()) << c.name;
      // Only the cause: the library's "[json.exception...]" tag is dropped.
      EXPECT_NE(config.error().message.front(), '[') << c.name << ": " << config.error().message;
    }
  }
}

// A scratch directory, entered for the test's duration.
class FolderSearch : public test_support::ScratchDirTest {
 protected:
  FolderSearch() : ScratchDirTest("quorvel-settings", Enter::Yes) {}
};

TEST_F(FolderSearch, WalkOrderExactNameNoLinks) {
  fs::create_directories("Mods/mods");  // upper case sorts first; not listed itself
  fs::create_directories("a/mods");
  fs::create_directories("b");
  std::ofstream("b/mods") << "a file named mods";
  fs::create_directories("l");
  fs::create_directories("target/mods");
  fs::create_directory_symlink("../target", "l/mods");  // a link named mods
  fs::create_directory_symlink("../target", "l/x");     // a link that would lead to a mods folder
  fs::create_directories("mods/mods");
  fs::create_directories("mods/MODS");
  auto found = findModsFolders(".");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (std::vector<std::string>{"Mods/mods", "a/mods", "mods", "mods/mods", "target/mods"}));
}

TEST_F(FolderSearch, SubtreeBeforeNextSiblingAndRootNamedMods) {
  fs::create_directories("mods/a/mods");
  fs::create_directories("mods/b");
  fs::create_directories("mods-x/mods");
  fs::create_directories("mods/mods");
  auto found = findModsFolders(".");
  ASSERT_TRUE(found);
  // "mods" < "mods-x": the whole of mods comes first.
  EXPECT_EQ(*found, (std::vector<std::string>{"mods", "mods/a/mods", "mods/mods", "mods-x/mods"}));

  // A root that is itself a mods folder is listed, with paths below it.
  auto fromRoot = findModsFolders("mods");
  ASSERT_TRUE(fromRoot);
  EXPECT_EQ(*fromRoot, (std::vector<std::string>{"mods", "mods/a/mods", "mods/mods"}));
}

TEST_F(FolderSearch, EmptyTreeAndMissingRoot) {
  auto none = findModsFolders(".");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto missing = findModsFolders("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "lstat nowhere: No such file or directory");
}

TEST_F(FolderSearch, SettingsFileWrittenWholeAs0644) {
  ::umask(022);
  std::ofstream("s.json") << "an older, longer content";
  ASSERT_TRUE(writeSettingsFile("s.json", R"({"mods_folder":"mods"})"));
  auto bytes = readSettingsFile("s.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"mods_folder":"mods"})");
  ASSERT_TRUE(writeSettingsFile("new.json", "{}"));
  EXPECT_EQ(fs::status("new.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace quorvel::local
