#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/error.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string refusal(const fs::path& path, std::size_t bound, files::Links links) {
  try {
    files::read_regular(path, bound, links);
  } catch (const ContextError& error) {
    return error.one_line();
  }
  return "(read)";
}

TEST(ReadRegular, RefusesWhatIsNotABoundedRegularFile) {
  ScratchDir dir;
  write_file(dir / "small.txt", "12345");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "small.txt", dir / "link.txt");
  fs::create_directory(dir / "folder");

  struct Case {
    fs::path path;
    std::size_t bound;
    files::Links links;
    std::string want;
  };
  const Case cases[] = {
      {dir / "small.txt", 5, files::Links::follow, "(read)"},
      {dir / "small.txt", 4, files::Links::follow, "File is larger than 4 bytes"},
      {dir / "pipe", 100, files::Links::follow, "Not a regular file"},
      {dir / "zero", 100, files::Links::follow, "Not a regular file"},
      {dir / "folder", 100, files::Links::follow, "Not a regular file"},
      {dir / "link.txt", 100, files::Links::follow, "(read)"},
      {dir / "link.txt", 100, files::Links::refuse, "Is a symbolic link"},
      {dir / "missing", 100, files::Links::follow, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.path, c.bound, c.links), c.want) << c.path;
  }
  EXPECT_EQ(files::read_regular(dir / "link.txt", 100), "12345");
}

TEST(ReadRegular, Utf8FormRefusesInvalidBytes) {
  ScratchDir dir;
  write_file(dir / "bad.txt", "a\xff");
  try {
    files::read_regular_utf8(dir / "bad.txt", 100);
    FAIL() << "read invalid UTF-8";
  } catch (const ContextError& error) {
    EXPECT_EQ(error.one_line(), "stream did not contain valid UTF-8");
  }
}

}  // namespace
}  // namespace korvel
