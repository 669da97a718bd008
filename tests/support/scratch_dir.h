// scratch_dir.h
//
// A fixture base for tests that need real files: each test gets a fresh
// directory below the system's temporary folder (/tmp on Linux), removed
// with everything in it afterwards. Code that works relative to the working
// directory can be run inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace quorvel::test_support {

class ScratchDirTest : public ::testing::Test {
 protected:
  enum class Enter { No, Yes };

  // The directory is "<temp>/<prefix>-<random number>"; with Enter::Yes each test runs
  // inside it and returns to the previous working directory afterwards.
  explicit ScratchDirTest(std::string prefix, Enter enter = Enter::No)
      : prefix_(std::move(prefix)), enter_(enter == Enter::Yes) {}

  void SetUp() override {
    // A fresh name below the system's temporary folder, made atomically by
    // create_directory (which fails when the name is taken).
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && scratch_.empty(); ++attempt) {
      std::filesystem::path candidate = base / (prefix_ + "-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        std::u8string utf8 = candidate.u8string();
        scratch_.assign(utf8.begin(), utf8.end());
      }
    }
    ASSERT_FALSE(scratch_.empty()) << "no scratch directory below " << base;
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

  // The names directly inside the scratch directory, as UTF-8.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(scratch_))) {
      const std::u8string name = e.path().filename().u8string();
      names.emplace(name.begin(), name.end());
    }
    return names;
  }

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
