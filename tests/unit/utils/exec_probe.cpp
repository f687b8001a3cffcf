// A child program for the command runner's tests.
//   exec_probe exit N            exits with status N
//   exec_probe spam N            writes N bytes to standard output and N to standard error
//   exec_probe args FILE a b...  writes the arguments after FILE to FILE, each ended by a
//                                zero byte
//   exec_probe stdin FILE        reads standard input to its end, writes the byte count
//   exec_probe abort             ends itself with SIGABRT
// and the modes of the OS's own file (exec_probe_<os>.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The OS's own modes; -1 when mode is none of them.
int platformMode(const std::string& mode, int argc, char** argv);

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "spam" && argc == 3) {
    const long n = std::atol(argv[2]);
    std::string chunk(4096, 'x');
    for (long done = 0; done < n; done += static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    return 0;
  }
  if (mode == "args" && argc >= 3) {
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) return 65;
    for (int i = 3; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, f);
    std::fclose(f);
    return 0;
  }
  if (mode == "stdin" && argc == 3) {
    long count = 0;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) count += static_cast<long>(n);
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) return 65;
    std::fprintf(f, "%ld", count);
    std::fclose(f);
    return 0;
  }
  if (mode == "abort") std::abort();
  const int rc = platformMode(mode, argc, argv);
  return rc >= 0 ? rc : 64;
}
