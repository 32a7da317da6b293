// Child process of the store tests.
//   hold PATH   exit 0 when opening the store fails with Open, 1 when it opens, 2 otherwise
//   write PATH  put numbered entries one after another, printing each number once stored

#include <cstdio>
#include <cstring>

#include "cache/numbered_entry.hpp"
#include "cache/store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  using cache::store::Store;
  using cache::store::StoreErrorKind;
  if (std::strcmp(argv[1], "hold") == 0) {
    auto s = Store::open(argv[2], {});
    if (s) return 1;
    std::fprintf(stderr, "%s\n", s.error().debug().c_str());
    return s.error().kind() == StoreErrorKind::Open ? 0 : 2;
  }
  if (std::strcmp(argv[1], "write") == 0) {
    auto s = Store::open(argv[2], {util::Duration::from_secs(86400), true});
    if (!s) return 3;
    for (int i = 0; i < 1'000'000; ++i) {
      if (!s->put(cache::testing::numbered_entry(i))) return 4;
      std::printf("%d\n", i);
      std::fflush(stdout);
    }
    return 0;
  }
  return 64;
}
