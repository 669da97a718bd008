// The replacement of the running program's file on POSIX systems: the new
// build gets the old file's permissions, whatever the umask says.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/file.h"
#include "common/path.h"
#include "local/own_executable.h"
#include "support/scratch_dir.h"

namespace quorvel::local {
namespace {

class OwnExecutablePosixTest : public test_support::ScratchDirTest {
 protected:
  OwnExecutablePosixTest() : ScratchDirTest("quorvel-own-executable") {}
};

TEST_F(OwnExecutablePosixTest, TheNewBuildKeepsThePermissionsOfTheOld) {
  const std::string executable = joinPath(scratch(), "quorvel");
  for (mode_t mode : {mode_t{0755}, mode_t{0710}, mode_t{0700}}) {
    SCOPED_TRACE(mode);
    writeFile(executable, "old");
    ASSERT_EQ(::chmod(executable.c_str(), mode), 0);
    const mode_t umask = ::umask(077);
    auto replacement = createReplacement(executable);
    ::umask(umask);
    ASSERT_TRUE(replacement) << replacement.error().message;
    ASSERT_TRUE(writeAll(replacement->Handle, "new"));
    ASSERT_TRUE(putInPlace(replacement->Path, executable));
    ASSERT_TRUE(closeFile(replacement->Handle));
    struct stat st {};
    ASSERT_EQ(::stat(executable.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(readFile(executable), "new");
  }
}

}  // namespace
}  // namespace quorvel::local
