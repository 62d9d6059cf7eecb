// GoogleTest side of a run's outcome, shared by the tables of refused and
// failing jobs: how an expected text is held against standard output, which
// files must (or must not) exist afterwards and how large, and a small file
// system that runs out of room.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace fixture {

// How the expected text is held against standard output.
enum class Match {
  kWhole,            // standard output is exactly the text
  kEnd,              // standard output ends with the text (a failure line behind marks)
  kContains,         // standard output holds the text
  kLastLine,         // the last line of standard output is exactly the text
  kLastLineStarts,   // standard output ends with a line end, and its last line starts with the text
  kNone,             // standard output is not looked at (it went elsewhere)
};

inline ::testing::AssertionResult OutputMatches(Match match, const std::string& want,
                                                const std::string& out) {
  size_t from = out.size() < 2 ? std::string::npos : out.rfind('\n', out.size() - 2);
  const std::string last = out.substr(from == std::string::npos ? 0 : from + 1);
  bool ok = true;
  const char* how = "to be";
  switch (match) {
    case Match::kWhole:
      ok = out == want;
      break;
    case Match::kEnd:
      ok = out.size() >= want.size() && out.compare(out.size() - want.size(), want.size(), want) == 0;
      how = "to end with";
      break;
    case Match::kContains:
      ok = out.find(want) != std::string::npos;
      how = "to contain";
      break;
    case Match::kLastLine:
      ok = last == want;
      how = "to have as its last line";
      break;
    case Match::kLastLineStarts:
      ok = !out.empty() && out.back() == '\n' && last.rfind(want, 0) == 0;
      how = "to end in a whole line starting with";
      break;
    case Match::kNone:
      break;
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected the output " << how << ":\n"
                                       << want << "\nwhole output:\n" << out;
}

// Sizes in a list of files afterwards, besides a size in bytes.
constexpr int64_t kAbsent = -1;   // the file must not exist
constexpr int64_t kAnySize = -2;  // the file must exist

// Each listed file of dir exists with its size, exists (kAnySize), or does not
// exist (kAbsent, not even as a dangling link).
inline void ExpectFiles(const std::string& dir,
                        const std::vector<std::pair<std::string, int64_t>>& files) {
  for (const auto& [name, size] : files) {
    const std::string path = dir + "/" + name;
    if (size == kAbsent) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
          << name << " exists";
      continue;
    }
    EXPECT_TRUE(FileExists(path)) << name << " missing";
    if (size >= 0) {
      EXPECT_EQ(uint64_t(size), FileSize(path)) << name;
    }
  }
}

// A tmpfs of `bytes` bytes (and 16 inodes) mounted on dir for the object's
// life: a disk that fills. Mounting needs root; mounted() says whether it took.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, uint64_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=16";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace fixture
