// Runs a libFuzzer-style target over files instead of under a fuzzer: each argument is
// a file or a folder whose files are fed to the target one by one, in name order. A
// crash or a failed check inside the target ends the run; finding no input at all is a
// failure too, so a mislaid corpus cannot pass unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot open %s\n", file.string().c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; i++) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        ok = Replay(f) && ok;
        replayed++;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      ok = Replay(arg) && ok;
      replayed++;
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      ok = false;
    }
  }
  std::printf("replay: %zu inputs\n", replayed);
  return ok && replayed > 0 ? 0 : 1;
}
