// A file appears whole or not at all, and only what we made goes away.

#include "core/pending_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace bc {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder from mkdtemp, which fills in the XXXXXX in place, and removes it
// with all its contents on destruction; the error_code overload keeps the destructor from
// throwing.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "bc_pending_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Lists the folder's entries so a test can see that no temporary file was left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PendingFile, NothingChangesUntilPublishedAndAnUnpublishedFileGoes) {
  Folder dir;
  std::ofstream(dir / "out.gguf") << "previous";
  {
    auto pending = PendingFile::create(dir / "out.gguf");
    ASSERT_TRUE(pending) << pending.error().message();
    // The pending file is made in the same folder as its destination.
    EXPECT_EQ(pending->path().parent_path(), (dir / "out.gguf").parent_path());
    std::ofstream(pending->path()) << "half a mod";
    EXPECT_EQ(read(dir / "out.gguf"), "previous");
    // Two entries: the old file and the pending one beside it.
    EXPECT_EQ(dir.names().size(), 2u);
  }
  // Leaving the scope without publishing removes the pending file and leaves the old one as it
  // was.
  EXPECT_EQ(dir.names(), std::set<std::string>{"out.gguf"});
  EXPECT_EQ(read(dir / "out.gguf"), "previous");
}

TEST(PendingFile, PublishingReplacesOrLeavesATakenNameAlone) {
  Folder dir;
  std::ofstream(dir / "taken") << "a user's";
  // Replace runs first, so when the NoClobber round starts the name already holds "ours", and the
  // refused publish leaves it unchanged.
  for (Publish mode : {Publish::Replace, Publish::NoClobber}) {
    auto pending = PendingFile::create(dir / "taken");
    ASSERT_TRUE(pending);
    std::ofstream(pending->path()) << "ours";
    auto published = pending->publish(mode);
    if (mode == Publish::NoClobber) {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().message(), "File exists (os error 17)");
      EXPECT_EQ(read(dir / "taken"), "ours");  // from the Replace round
    } else {
      ASSERT_TRUE(published);
      EXPECT_EQ(read(dir / "taken"), "ours");
    }
  }
  // A name nobody holds is published even under NoClobber.
  auto fresh = PendingFile::create(dir / "free");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->publish(Publish::NoClobber));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"free", "taken"}));
}

TEST(PendingFile, AFolderThatCannotHoldItIsAnErrorAndWritesNothing) {
  Folder dir;
  fs::create_directory(dir / "sub");
  struct Case {
    fs::path destination;
    std::string message;
  } cases[] = {
      {dir / "missing" / "f", "No such file or directory (os error 2)"},
      {dir / "sub", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto pending = PendingFile::create(c.destination);
    ASSERT_FALSE(pending) << c.destination;
    EXPECT_EQ(pending.error().message(), c.message);
  }
  // The refused create on a directory put nothing inside it.
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  EXPECT_EQ(write_file_atomically((dir / "missing" / "f").string(), "x").error().message(),
            "No such file or directory (os error 2)");
}

TEST(PendingFile, AnAtomicWriteLeavesTheWholeFileAlone) {
  Folder dir;
  const std::string long_name(250, 'n');  // the temporary name stays within NAME_MAX
  for (const std::string& name : {std::string("cache.json"), long_name}) {
    // Writing twice checks that an existing file is replaced; the set of names afterwards checks
    // that no temporary file remains.
    ASSERT_TRUE(write_file_atomically((dir / name).string(), "first"));
    ASSERT_TRUE(write_file_atomically((dir / name).string(), "second"));
    EXPECT_EQ(read(dir / name), "second");
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"cache.json", long_name}));
}

}  // namespace
}  // namespace bc
