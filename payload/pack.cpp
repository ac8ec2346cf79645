// kestrom-pack INPUT OUTPUT: scrambles a serialized net and writes its base64
// text, the form in which the module embeds it. OUTPUT appears whole or not
// at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "payload/base64.h"
#include "payload/scrambler.h"

namespace {

// The loader parses a net of at most this many bytes.
constexpr unsigned long long kMaxInputBytes = 1073741824ULL;

void complain(char const* what, std::string const& path, int error) {
  std::fprintf(stderr, "kestrom-pack: %s '%s': %s\n", what, path.c_str(), std::strerror(error));
}

void complain_too_large(std::string const& path) {
  std::fprintf(stderr, "kestrom-pack: input '%s' is larger than %llu bytes\n", path.c_str(),
               kMaxInputBytes);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor const&) = delete;
  FileDescriptor& operator=(FileDescriptor const&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failed close can be reported.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool read_input(std::string const& path, std::vector<unsigned char>& bytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    complain("cannot open input", path, errno);
    return false;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    complain("cannot read input", path, errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    complain("cannot read input", path, EISDIR);
    return false;
  }
  if (S_ISREG(status.st_mode) && static_cast<unsigned long long>(status.st_size) > kMaxInputBytes) {
    complain_too_large(path);
    return false;
  }
  // Read to the end whatever the size said: pipes and devices have none, and
  // files grow. One byte past the limit shows that it was passed, so the
  // buffer never grows beyond that, and a growth that would reach the limit
  // goes there at once (one copy of at most half the limit).
  constexpr std::size_t kMostBytes = kMaxInputBytes + 1;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.capacity()) {
      const std::size_t grown = std::max(2 * size, kChunk);
      bytes.reserve(grown >= kMaxInputBytes ? kMostBytes : grown);
    }
    bytes.resize(std::min(bytes.capacity(), size + kChunk));
    const ssize_t got = ::read(file.get(), bytes.data() + size, bytes.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      complain("cannot read input", path, errno);
      return false;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (size > kMaxInputBytes) {
      complain_too_large(path);
      return false;
    }
  }
  bytes.resize(size);
  return true;
}

bool write_all(int fd, char const* data, std::size_t size) {
  while (size != 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

char const* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

// Looks at what stands at path, without following a symbolic link. Only a
// regular file (whose permission bits go to *mode) or nothing may be
// replaced.
bool replaceable(std::string const& path, bool* exists, mode_t* mode) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      *exists = false;
      return true;
    }
    complain("cannot write output", path, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    std::fprintf(stderr, "kestrom-pack: cannot write output '%s': it is %s, not a regular file\n",
                 path.c_str(), kind_of(status.st_mode));
    return false;
  }
  *exists = true;
  *mode = status.st_mode & 07777;
  return true;
}

// Writes a new file beside the output and renames it over the output, so
// that a failure at any step leaves no partial output (and an older output
// untouched). The temporary name is short, so that any output name fits
// beside it.
bool write_output(std::string const& path, std::string const& text) {
  bool exists = false;
  mode_t mode = 0;
  if (!replaceable(path, &exists, &mode)) return false;
  const std::size_t slash = path.rfind('/');
  std::string temporary =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "kestrom-pack-XXXXXX";
  FileDescriptor file(::mkstemp(&temporary[0]));
  if (file.get() < 0) {
    complain("cannot create output beside", path, errno);
    return false;
  }
  int error = 0;
  if (!write_all(file.get(), text.data(), text.size())) error = errno;
  // Looked at again right before the rename: the output may have been
  // replaced while the text was written.
  bool refused = false;
  if (error == 0) {
    refused = !replaceable(path, &exists, &mode);
    if (!refused) {
      if (!exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
      }
      if (::fchmod(file.get(), mode) != 0) error = errno;
    }
  }
  if (!file.close() && error == 0) error = errno;
  if (!refused && error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (refused || error != 0) {
    ::unlink(temporary.c_str());
    if (error != 0) complain("cannot write output", path, error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: kestrom-pack INPUT OUTPUT\n"
                 "Scrambles the serialized net INPUT and writes its base64 text to OUTPUT.\n");
    return 2;
  }
  try {
    std::vector<unsigned char> bytes;
    if (!read_input(argv[1], bytes)) return 1;
    internal::encrypt(bytes.data(), bytes.size());
    const std::string text =
        internal::base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
    bytes = {};
    return write_output(argv[2], text) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    // Memory runs out before any output is made: there is nothing to undo.
    std::fprintf(stderr, "kestrom-pack: out of memory packing '%s'\n", argv[1]);
    return 1;
  }
}
