#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::puts("palvo-proxy 0.1.0");
      return 0;
    }
  }
  return 0;
}
