// Runs a fuzz harness over files instead of generated inputs: every file
// named on the command line, and every file inside a directory named there.
// This is how the committed seed corpora run as ordinary tests in builds
// without libFuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int inputs = 0;
  for (int a = 1; a < argc; ++a) {
    struct stat st;
    if (stat(argv[a], &st) != 0) {
      fprintf(stderr, "no such input: %s\n", argv[a]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!run_file(argv[a])) return 1;
      ++inputs;
      continue;
    }
    DIR *dir = opendir(argv[a]);
    if (dir == nullptr) return 1;
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!run_file(std::string(argv[a]) + "/" + name)) return 1;
      ++inputs;
    }
    closedir(dir);
  }
  // The empty input is always a case.
  LLVMFuzzerTestOneInput(nullptr, 0);
  printf("%d inputs replayed\n", inputs + 1);
  return inputs > 0 ? 0 : 1;
}
