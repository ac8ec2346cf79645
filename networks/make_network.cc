// kestrom-make-network OUTDIR: writes the reference network's
// OUTDIR/init_net.pb and OUTDIR/predict_net.pb (serialized NetDef messages).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "reference_net.h"

namespace {

// Written beside the target and renamed over it, so that a reader (or an
// interrupted build) never sees half a file.
bool write_atomically(const caffe2::NetDef& net, const std::filesystem::path& path) {
  // The process id keeps two concurrent runs from writing the same temporary file, and staying in
  // the target's directory keeps the later rename within one filesystem.
  const std::string temp = path.string() + ".tmp." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "kestrom-make-network: cannot create %s: %s\n", temp.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = net.SerializeToFileDescriptor(fd);
  // Saved at once because close may overwrite errno; the message below uses this copy when the
  // write failed and the current errno when only close did.
  const int write_errno = errno;
  // Closes after a failed write too, so the descriptor is released on either path; close itself
  // can report a delayed write error.
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "kestrom-make-network: cannot write %s: %s\n", temp.c_str(),
                 std::strerror(written ? errno : write_errno));
    std::remove(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "kestrom-make-network: cannot rename %s to %s: %s\n", temp.c_str(),
                 path.c_str(), std::strerror(errno));
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // An empty OUTDIR would otherwise make the joined paths relative to the current directory.
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: kestrom-make-network OUTDIR\n"
                         "Writes OUTDIR/init_net.pb and OUTDIR/predict_net.pb.\n");
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::error_code error;
  // With the error_code overload, a failure is reported below instead of thrown, and a directory
  // that already exists is no error.
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "kestrom-make-network: cannot create %s: %s\n", dir.c_str(), error.message().c_str());
    return 1;
  }

  caffe2::NetDef init, predict;
  networks::build_reference_network(&init, &predict);
  // The || stops at the first failure: init_net.pb is replaced only after predict_net.pb is in
  // place.
  if (!write_atomically(predict, dir / "predict_net.pb") || !write_atomically(init, dir / "init_net.pb")) {
    return 1;
  }
  std::printf("kestrom-make-network: wrote %s (%zu bytes) and %s (%zu bytes)\n",
              (dir / "init_net.pb").c_str(), init.ByteSizeLong(), (dir / "predict_net.pb").c_str(),
              predict.ByteSizeLong());
  return 0;
}
