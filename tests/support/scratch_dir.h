// scratch_dir.h
//
// A fixture base for tests that need real files: each test gets a fresh
// directory below /tmp, removed with everything in it afterwards. Code that
// works relative to the working directory can be run inside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace quorvel::test_support {

class ScratchDirTest : public ::testing::Test {
 protected:
  enum class Enter { No, Yes };

  // The directory is "/tmp/<prefix>-XXXXXX"; with Enter::Yes each test runs
  // inside it and returns to the previous working directory afterwards.
  explicit ScratchDirTest(std::string prefix, Enter enter = Enter::No)
      : prefix_(std::move(prefix)), enter_(enter == Enter::Yes) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    if (enter_) {
      previous_ = std::filesystem::current_path();
      std::filesystem::current_path(scratch_);
    }
  }
  void TearDown() override {
    if (scratch_.empty()) return;
    if (enter_) std::filesystem::current_path(previous_);
    std::filesystem::remove_all(scratch_);
  }

  const std::string& scratch() const { return scratch_; }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

 private:
  std::string prefix_;
  bool enter_;
  std::string scratch_;
  std::filesystem::path previous_;
};

}  // namespace quorvel::test_support
