// The program's own small files read without ever waiting, whatever stands in their place, and
// what stands there taken away.
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace vantolo::platform {
namespace {

namespace fs = std::filesystem;

// Sets up each kind of thing that can stand at a path, from a plain file to a pipe or a dangling
// link, and runs the reading, removing and writing of small files against it. A Scratch folder
// holds what a test makes and goes with it at the end of its scope. The read test sorts each thing
// into a kind and removes those that are no file; the write tests check that the path ends as a
// regular file and that leftovers are recognised.
struct Scratch {
  fs::path path;
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own. On failure the
    // path stays empty, and the destructor then removes nothing.
    std::string tmpl = (fs::temp_directory_path() / "vantolo-files-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other is still in use.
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
  // A link counts as what it leads to, but a link to nowhere is NotAFile and not Missing:
  // something does stand at the path, and it has to be removable.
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
    // The limit is 64 bytes: "8080\n" has 5 and is returned whole, while the 65 x's give
    // Unreadable with no text, not their first 64.
    const OwnFile got = read_own_file(at, 64);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
    if (c.kind != OwnFile::Kind::NotAFile) continue;
    // Taken away, and only it: what a link led to stays.
    ASSERT_TRUE(remove_not_a_file(at));
    std::error_code ec;
    // symlink_status looks at the entry itself. A plain exists would follow a dangling link and
    // report it gone while it still stood there.
    EXPECT_EQ(fs::symlink_status(at, ec).type(), fs::file_type::not_found);
    if (fs::exists(fs::symlink_status(at.string() + ".pipe", ec)))
      EXPECT_TRUE(fs::is_fifo(at.string() + ".pipe"));
  }
}

// Gives an empty string when the file can't be opened.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whatever stands where a run file belongs, the write neither waits nor writes anywhere else: a
// regular file of the folder holds the bytes, and no temporary file stays.
TEST(RunFile, IsWrittenAsANewFileWhateverStandsInItsPlace) {
  Scratch scratch;
  // Kept beside the data folder, not in it, so that it outlives the clearing before each case and
  // stays out of the final listing.
  const fs::path elsewhere = scratch.path / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string name;
    std::function<void(const fs::path& at)> make;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "old"; }},
      {"a pipe no one reads", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder with files",
       [](const fs::path& at) {
         fs::create_directories(at / "inner");
         std::ofstream(at / "inner" / "f") << "x";
       }},
      {"a link to a file elsewhere",
       [&](const fs::path& at) {
         std::ofstream(elsewhere / "target") << "theirs";
         fs::create_symlink(elsewhere / "target", at);
       }},
      {"a link to a folder elsewhere",
       [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
      {"a link to nowhere",
       [&](const fs::path& at) { fs::create_symlink(elsewhere / "none", at); }},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
  };
  // All eight cases run once for each value of secret, 16 writes in all.
  for (bool secret : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (secret ? " (secret)" : ""));
      const fs::path folder = scratch.path / "data";
      // Clears what the last case left. remove_all deletes a link without following it, so the
      // folder elsewhere is untouched.
      fs::remove_all(folder);
      fs::create_directories(folder);
      const fs::path at = folder / "serve-port";
      c.make(at);
      const auto before = std::chrono::steady_clock::now();
      ASSERT_TRUE(write_run_file(at, "8080\n", secret));
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
      struct stat st {};
      // lstat, because stat would follow a link left in place and could report its target as the
      // regular file.
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The mask drops the file type bits and leaves the permissions: owner read and write only.
      if (secret) EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(text_of(at), "8080\n");
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
      // A temporary file left behind would show up here as a second name.
      EXPECT_EQ(names, std::vector<std::string>{"serve-port"});
      if (fs::exists(elsewhere / "target")) EXPECT_EQ(text_of(elsewhere / "target"), "theirs");
      // Removed so the next case starts with elsewhere empty; when there is no target this does
      // nothing.
      fs::remove(elsewhere / "target");
    }
  }
}

TEST(RunFile, LeftoversOfACutOffWriteAreKnownByName) {
  Scratch scratch;
  // The unnamed stream closes at the end of its statement, so the file is complete before the
  // clean-up runs.
  std::ofstream(scratch.path / ".running.new-0123456789abcdef") << "half";
  std::ofstream(scratch.path / "running") << "whole";
  // Differs from a leftover in lacking the leading dot, so the ending .new- and 16 hex digits
  // alone must not get a file deleted.
  std::ofstream(scratch.path / "mine.new-0123456789abcdef") << "the user's";
  remove_run_file_leftovers(scratch.path);
  EXPECT_FALSE(fs::exists(scratch.path / ".running.new-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(scratch.path / "running"));
  EXPECT_TRUE(fs::exists(scratch.path / "mine.new-0123456789abcdef"));
}

}  // namespace
}  // namespace vantolo::platform
