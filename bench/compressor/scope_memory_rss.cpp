// Resident memory the tracker keeps for many clients, each sending one large prompt
// of small blocks under a credential of its own. Prints the growth of the process's
// resident set and what the tracker holds afterwards. Arguments are ignored, so the
// bench runner can pass its own.

#include <cstdio>
#include <fstream>
#include <string>

#include "compressor/state_tracker.hpp"

namespace {

constexpr int kScopes = 100;
constexpr std::size_t kPromptBytes = 1'700'000;

// Resident bytes of this process, or 0 where /proc is not there.
std::size_t resident_bytes() {
#ifdef __linux__
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  if (statm >> pages >> resident) return resident * 4096;
#endif
  return 0;
}

// Short numbered lines, each a block of its own; every client's differ.
std::string prompt(int client) {
  std::string text;
  text.reserve(kPromptBytes + 64);
  for (int i = 0; text.size() < kPromptBytes; ++i) {
    text.append(std::to_string(client)).append(":").append(std::to_string(i)).append("\n\n");
  }
  return text;
}

}  // namespace

int main() {
  compressor::StateTracker tracker(0, util::Duration{});
  const auto before = resident_bytes();
  std::size_t prompt_bytes = 0;
  for (int c = 0; c < kScopes; ++c) {
    const auto text = prompt(c);
    prompt_bytes = text.size();
    (void)tracker.compress_message("key", std::to_string(c), text);
  }
  const auto after = resident_bytes();
  const double mib = 1024.0 * 1024.0;
  const double grown = after > before ? static_cast<double>(after - before) : 0.0;
  const auto kept = tracker.scope_count();
  const double per_scope = kept ? grown / static_cast<double>(kept) : 0.0;
  std::printf(
      "%d scopes x %.2f MB prompt of small blocks: resident set grew by %.1f MiB; %zu scopes kept, "
      "%.2f MiB each (%.2f x the prompt), weighing %.1f MiB together\n",
      kScopes, static_cast<double>(prompt_bytes) / 1e6, grown / mib, kept, per_scope / mib,
      per_scope / static_cast<double>(prompt_bytes), static_cast<double>(tracker.remembered_bytes()) / mib);
  return 0;
}
