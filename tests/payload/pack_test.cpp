// kestrom-pack run as the build runs it: its output, and its failures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "payload/base64.h"
#include "payload/scrambler.h"

namespace fs = std::filesystem;

// AddressSanitizer's shadow memory does not fit under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKIP_UNDER_ADDRESS_SANITIZER() GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit"
#endif
#endif
#ifndef SKIP_UNDER_ADDRESS_SANITIZER
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  do {                                 \
  } while (false)
#endif

namespace {

// A file that cannot be opened gives an empty string, not a failure, so the callers' comparisons
// have to notice it. Where an absent output must be told from an empty one, work_entries() does
// that, since it lists names.
std::string read_file(fs::path const& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a packer started next sees all the bytes. Existing content is truncated.
void write_file(fs::path const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Single quotes keep the shell from splitting or expanding the word. They do not escape a quote
// inside it, so no argument or path passed here may contain one.
std::string quoted(std::string const& word) { return "'" + word + "'"; }

struct PackResult {
  int exit_code;
  std::string error;
};

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrom-pack-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string; afterwards pattern holds the
    // name of the directory that was really created.
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    work_ = dir_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // shell_prefix runs first in the same shell (a ulimit, for instance).
  PackResult pack(std::vector<std::string> const& arguments, std::string const& shell_prefix = "") {
    std::string command = shell_prefix + quoted(KESTROM_PACK);
    for (const auto& a : arguments) command += " " + quoted(a);
    const fs::path error = dir_ / "stderr";
    command += " 2>" + quoted(error.string());
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(error)};
  }

  std::vector<std::string> work_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path work_;  // where outputs go, so that leftovers show
};

// Computes the expected output with the library's own functions: scramble first, then encode. The
// parameter is a copy because encrypt works in place and the caller still needs its plain bytes.
std::string packed(std::string bytes) {
  auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
  internal::encrypt(data, bytes.size());
  return internal::base64_encode(data, static_cast<unsigned>(bytes.size()));
}

TEST_F(PackTest, WritesTheScrambledBase64TextAndNothingElse) {
  std::mt19937 random(11);
  // The sizes cover each remainder modulo 3, which decides the base64 padding: 1000 leaves 1 and
  // 100001 leaves 2.
  for (std::size_t size : {0, 1, 2, 3, 1000, 100001}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
    const fs::path input = dir_ / "net.pb";
    const fs::path output = work_ / "net.b64";
    write_file(input, bytes);
    // These 13 characters are longer than the text for the smallest inputs (3 bytes give 4
    // characters), so writing over them without truncating would leave a visible tail.
    write_file(output, "an older text");

    const PackResult run = pack({input.string(), output.string()});
    ASSERT_EQ(run.exit_code, 0) << run.error;
    EXPECT_EQ(run.error, "");
    // Exactly the text, without a trailing newline, replacing the old one.
    EXPECT_EQ(read_file(output), packed(bytes));
    EXPECT_EQ(work_entries(), std::vector<std::string>{"net.b64"});
  }
}

TEST_F(PackTest, OutputGetsTheUsualPermissions) {
  const fs::path input = dir_ / "net.pb";
  const fs::path output = work_ / "net.b64";
  write_file(input, "abc");
  // The child process inherits this mask, which makes the expected mode exact: 0666 without 022 is
  // 0644. The old mask is put back before any assertion can leave the test.
  const mode_t mask = ::umask(022);
  const PackResult run = pack({input.string(), output.string()});
  ::umask(mask);
  ASSERT_EQ(run.exit_code, 0) << run.error;
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644U);
}

TEST_F(PackTest, ExistingOutputKeepsItsPermissionBits) {
  const fs::path input = dir_ / "net.pb";
  const fs::path output = work_ / "net.b64";
  write_file(input, "abc");
  for (mode_t mode : {0600, 0640, 0755, 0444}) {
    SCOPED_TRACE(mode);
    write_file(output, "an older text");
    ASSERT_EQ(::chmod(output.c_str(), mode), 0);
    const mode_t mask = ::umask(022);
    const PackResult run = pack({input.string(), output.string()});
    ::umask(mask);
    ASSERT_EQ(run.exit_code, 0) << run.error;
    EXPECT_EQ(read_file(output), packed("abc"));
    struct stat status {};
    ASSERT_EQ(::lstat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    ASSERT_EQ(::chmod(output.c_str(), 0644), 0);
  }
}

TEST_F(PackTest, OutputNamesUpToTheLongestAllowed) {
  const fs::path input = dir_ / "net.pb";
  write_file(input, "abcdef");
  for (std::size_t length : {241, 255}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    for (bool older : {false, true}) {
      if (older) write_file(work_ / name, "an older text");
      const PackResult run = pack({input.string(), (work_ / name).string()});
      ASSERT_EQ(run.exit_code, 0) << run.error;
      EXPECT_EQ(read_file(work_ / name), packed("abcdef"));
      EXPECT_EQ(work_entries(), std::vector<std::string>{name});
    }
    fs::remove(work_ / name);
  }
}

// What stands at the output path, as far as the packer may notice it.
struct Entry {
  mode_t mode;
  ino_t inode;
  dev_t device;
  std::string link;
};

Entry entry_at(fs::path const& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  Entry entry{status.st_mode, status.st_ino, status.st_rdev, ""};
  if (S_ISLNK(status.st_mode)) entry.link = fs::read_symlink(path).string();
  return entry;
}

TEST_F(PackTest, OutputThatIsNotARegularFileIsRefusedAndLeftAsItWas) {
  const fs::path input = dir_ / "net.pb";
  write_file(input, "abcdef");
  const fs::path target = dir_ / "target.b64";
  const fs::path output = work_ / "out.b64";

  struct Case {
    std::string name;
    std::string kind;  // as the message names it
    std::function<bool()> make;  // false: cannot be made here
  };
  const Case cases[] = {
      {"symbolic link to a file", "a symbolic link",
       [&] {
         write_file(target, "the link's target");
         fs::create_symlink(target, output);
         return true;
       }},
      {"dangling symbolic link", "a symbolic link",
       [&] {
         fs::create_symlink(dir_ / "nothing-here", output);
         return true;
       }},
      {"symbolic link to a directory", "a symbolic link",
       [&] {
         fs::create_directory_symlink(dir_, output);
         return true;
       }},
      {"directory", "a directory", [&] { return fs::create_directory(output); }},
      {"FIFO", "a FIFO", [&] { return ::mkfifo(output.c_str(), 0644) == 0; }},
      {"socket", "a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, output.c_str(), sizeof address.sun_path - 1);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
      // Needs the right to make device nodes; the node is the kernel's null device.
      {"character device", "a character device",
       [&] { return ::mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) {
      std::printf("skipped %s: %s\n", c.name.c_str(), std::strerror(errno));
      continue;
    }
    const Entry before = entry_at(output);
    const PackResult run = pack({input.string(), output.string()});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.error.find("cannot write output '" + output.string() + "': it is " + c.kind +
                             ", not a regular file"),
              std::string::npos)
        << run.error;
    const Entry after = entry_at(output);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.device, before.device);
    EXPECT_EQ(after.link, before.link);
    EXPECT_EQ(work_entries(), std::vector<std::string>{"out.b64"});
    if (fs::exists(target)) {
      EXPECT_EQ(read_file(target), "the link's target");
    }
    fs::remove(output);
    fs::remove(target);
  }
}

TEST_F(PackTest, EndlessInputIsRefusedOnceItPassesTheLimit) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // 1.75 GiB of address space: room for the limit's worth of input and one
  // growth of its buffer, not for reading on past the limit.
  const PackResult run = pack({"/dev/zero", (work_ / "out.b64").string()}, "ulimit -v 1835008; ");
  EXPECT_EQ(run.exit_code, 1) << run.error;
  EXPECT_NE(run.error.find("input '/dev/zero' is larger than 1073741824 bytes"), std::string::npos)
      << run.error;
  EXPECT_TRUE(work_entries().empty());
}

TEST_F(PackTest, RunningOutOfMemoryIsReportedAndLeavesNoOutput) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // 96 MiB of input under 160 MiB of address space: the input may fit, its
  // text does not.
  const fs::path input = dir_ / "big.pb";
  write_file(input, std::string(96u << 20, 'x'));
  const PackResult run = pack({input.string(), (work_ / "out.b64").string()}, "ulimit -v 163840; ");
  EXPECT_EQ(run.exit_code, 1) << run.error;
  EXPECT_NE(run.error.find("kestrom-pack: out of memory"), std::string::npos) << run.error;
  EXPECT_TRUE(work_entries().empty());
}

TEST_F(PackTest, WrongArgumentCountShowsUsage) {
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{}, {"one"}, {"one", "two", "three"}}) {
    const PackResult run = pack(arguments);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.error.find("usage: kestrom-pack INPUT OUTPUT"), std::string::npos) << run.error;
  }
  EXPECT_TRUE(work_entries().empty());
}

TEST_F(PackTest, FailuresSayWhyAndLeaveNoOutput) {
  const fs::path good_input = dir_ / "net.pb";
  write_file(good_input, "abcdef");
  const fs::path huge_input = dir_ / "huge.pb";
  write_file(huge_input, "");
  // Sparse: one byte over the loader's limit, without the disk space.
  fs::resize_file(huge_input, 1073741824ULL + 1);
  const fs::path a_directory = work_ / "a-directory";
  // This directory exists before the first run, so it is the one entry work_ may hold after each
  // failure.
  fs::create_directory(a_directory);

  struct Case {
    std::string name;
    fs::path input;
    fs::path output;
    std::string message;
  };
  const Case cases[] = {
      {"missing input", dir_ / "missing.pb", work_ / "out.b64", "cannot open input"},
      {"input is a directory", dir_, work_ / "out.b64", "cannot read input"},
      {"input too large", huge_input, work_ / "out.b64", "is larger than 1073741824 bytes"},
      {"output directory missing", good_input, work_ / "missing" / "out.b64",
       "cannot create output"},
      // Creating the file beside it works; only the last step fails.
      {"output is a directory", good_input, a_directory, "cannot write output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackResult run = pack({c.input.string(), c.output.string()});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.error.find(c.message), std::string::npos) << run.error;
    // The message must also name the path at fault: the output when the input is the good one,
    // otherwise the input.
    EXPECT_NE(run.error.find(c.input == good_input ? c.output.string() : c.input.string()),
              std::string::npos)
        << run.error;
    EXPECT_EQ(work_entries(), std::vector<std::string>{"a-directory"});
    // Catches a file that was moved into the directory instead of replacing it.
    EXPECT_TRUE(fs::is_empty(a_directory));
  }
}

// The input is what fails here, so the packer must not truncate or remove an existing output
// before it has read its input.
TEST_F(PackTest, FailureLeavesAnOlderOutputAlone) {
  const fs::path output = work_ / "net.b64";
  write_file(output, "an older text");
  const PackResult run = pack({(dir_ / "missing.pb").string(), output.string()});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(read_file(output), "an older text");
}

}  // namespace
