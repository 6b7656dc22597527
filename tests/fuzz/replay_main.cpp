// Replays fuzz inputs through a target's entry point without libFuzzer, so that
// the ordinary host build runs every corpus: each argument is an input file or
// a directory of them. A failing input aborts, as under libFuzzer, after its
// name has been printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) {
    fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file())
          inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg)) {
      inputs.push_back(arg);
    } else {
      fprintf(stderr, "replay: no such input: %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
      fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 2;
    }
    printf("replay: %s (%zu bytes)\n", path.filename().c_str(), data.size());
    fflush(stdout);
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  printf("replay: %zu inputs passed\n", inputs.size());
  return 0;
}
