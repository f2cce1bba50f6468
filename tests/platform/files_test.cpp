// The program's own small files read without ever waiting, whatever stands in their place, and
// what stands there taken away.
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace vantolo::platform {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "vantolo-files-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

TEST(OwnFile, IsReadOnlyWhenItIsAFileAndNeverWaits) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& at)> make;
    OwnFile::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, OwnFile::Kind::Missing, ""},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "8080\n"; }, OwnFile::Kind::File,
       "8080\n"},
      {"an empty file", [](const fs::path& at) { std::ofstream{at}; }, OwnFile::Kind::File, ""},
      {"a link to a file",
       [](const fs::path& at) {
         std::ofstream(at.string() + ".real") << "x";
         fs::create_symlink(at.string() + ".real", at);
       },
       OwnFile::Kind::File, "x"},
      {"a file over the limit",
       [](const fs::path& at) { std::ofstream(at) << std::string(65, 'x'); },
       OwnFile::Kind::Unreadable, ""},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       OwnFile::Kind::NotAFile, ""},
      {"a folder", [](const fs::path& at) { fs::create_directories(at / "inside"); },
       OwnFile::Kind::NotAFile, ""},
      {"a link to nowhere",
       [](const fs::path& at) { fs::create_symlink(at.string() + ".gone", at); },
       OwnFile::Kind::NotAFile, ""},
      {"a link to a pipe",
       [](const fs::path& at) {
         ASSERT_EQ(::mkfifo((at.string() + ".pipe").c_str(), 0600), 0);
         fs::create_symlink(at.string() + ".pipe", at);
       },
       OwnFile::Kind::NotAFile, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const fs::path at = scratch.path / "serve-port";
    c.make(at);
    const OwnFile got = read_own_file(at, 64);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
    if (c.kind != OwnFile::Kind::NotAFile) continue;
    // Taken away, and only it: what a link led to stays.
    ASSERT_TRUE(remove_not_a_file(at));
    std::error_code ec;
    EXPECT_EQ(fs::symlink_status(at, ec).type(), fs::file_type::not_found);
    if (fs::exists(fs::symlink_status(at.string() + ".pipe", ec)))
      EXPECT_TRUE(fs::is_fifo(at.string() + ".pipe"));
  }
}

}  // namespace
}  // namespace vantolo::platform
