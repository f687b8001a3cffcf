/*
 * Swaps the process's standard output handle for a new temporary file while a StdoutCapture lives,
 * saving the previous handle. Take puts that handle back once and closes the file before reading
 * it, and the destructor deletes the file.
 */
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/capture.h"

namespace veyra::testing {

struct StdoutCapture::Impl {
  HANDLE saved = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string path;
  bool on = false;
};

StdoutCapture::StdoutCapture() : impl_(std::make_unique<Impl>()) {
  char dir[MAX_PATH];
  char name[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  // With 0 as the unique number, GetTempFileNameA both picks the name and creates the empty file,
  // which CreateFileA with CREATE_ALWAYS then reopens for writing.
  GetTempFileNameA(dir, "vcp", 0, name);
  impl_->path = name;
  impl_->file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  fflush(stdout);
  impl_->saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, impl_->file);
  impl_->on = true;
}

StdoutCapture::~StdoutCapture() {
  Take();
  DeleteFileA(impl_->path.c_str());
}

std::string StdoutCapture::Take() {
  if (impl_->on) {
    SetStdHandle(STD_OUTPUT_HANDLE, impl_->saved);
    CloseHandle(impl_->file);
    impl_->on = false;
  }
  std::ifstream in(impl_->path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FatalExitCode() { return -2; }

void RedirectStdoutToStderr() {
  fflush(stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace veyra::testing
