// kestrom-pack INPUT OUTPUT: scrambles a serialized net and writes its base64
// text, the form in which the module embeds it. OUTPUT appears whole or not
// at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
  // Read to the end whatever the size said: pipes have none, and files grow.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<std::size_t>(status.st_size) + kChunk);
  std::size_t size = 0;
  for (;;) {
    bytes.resize(size + kChunk);
    const ssize_t got = ::read(file.get(), bytes.data() + size, kChunk);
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

// Writes beside the output and renames over it, so that a failure at any
// step leaves no partial output (and an older output untouched).
bool write_output(std::string const& path, std::string const& text) {
  std::string temporary = path + ".partial-XXXXXX";
  FileDescriptor file(::mkstemp(&temporary[0]));
  if (file.get() < 0) {
    complain("cannot create output beside", path, errno);
    return false;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error = 0;
  if (::fchmod(file.get(), 0666 & ~mask) != 0 || !write_all(file.get(), text.data(), text.size())) {
    error = errno;
  }
  if (!file.close() && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    complain("cannot write output", path, error);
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
  std::vector<unsigned char> bytes;
  if (!read_input(argv[1], bytes)) return 1;
  internal::encrypt(bytes.data(), bytes.size());
  const std::string text =
      internal::base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
  bytes = {};
  return write_output(argv[2], text) ? 0 : 1;
}
