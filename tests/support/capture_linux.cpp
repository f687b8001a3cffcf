/*
 * Points descriptor 1 at a fresh temporary file while a StdoutCapture lives, keeping a duplicate
 * of the old descriptor that Take restores once. Take and Peek read the file back, and the
 * destructor removes it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/capture.h"

namespace veyra::testing {

struct StdoutCapture::Impl {
  int saved = -1;
  std::string path;
  bool on = false;
};

StdoutCapture::StdoutCapture() : impl_(std::make_unique<Impl>()) {
  char tmpl[] = "/tmp/veyra-capture-XXXXXX";
  const int fd = mkstemp(tmpl);
  impl_->path = tmpl;
  // Flushing first sends output buffered before the capture to the old target rather than into the
  // file.
  fflush(stdout);
  impl_->saved = dup(1);
  dup2(fd, 1);
  close(fd);
  impl_->on = true;
}

StdoutCapture::~StdoutCapture() {
  Take();
  unlink(impl_->path.c_str());
}

std::string StdoutCapture::Take() {
  if (impl_->on) {
    // Flushing before the switch back keeps bytes still in the stdio buffer in the capture.
    fflush(stdout);
    dup2(impl_->saved, 1);
    close(impl_->saved);
    impl_->on = false;
  }
  std::ifstream in(impl_->path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string StdoutCapture::Peek() {
  fflush(stdout);
  std::ifstream in(impl_->path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FatalExitCode() { return 254; }

void RedirectStdoutToStderr() {
  fflush(stdout);
  dup2(2, 1);
}  // -2 as an 8-bit exit status

}  // namespace veyra::testing
