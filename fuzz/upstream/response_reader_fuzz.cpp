// An upstream answer read whole and read cut in two must come out the same: same
// head, same body, same end. The first byte chooses the cut and whether the HEAD
// rules apply; a crash or an abort names the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upstream/response_reader.hpp"

namespace {

using upstream::detail::ResponseReader;
using Progress = ResponseReader::Progress;

struct Outcome {
  std::string error;
  std::uint16_t status = 0;
  std::string fields;
  std::string body;
  bool done = false;
  bool reusable = false;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view bytes, std::size_t cut, bool head_request) {
  ResponseReader reader(head_request);
  Outcome out;
  std::string unread;
  bool head_done = false;
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    unread += piece;
    std::size_t used = 0;
    if (!head_done) {
      const Progress p = reader.read_head(unread, used);
      unread.erase(0, used);
      if (p == Progress::Failed) return {reader.error()};
      if (p == Progress::More) continue;
      head_done = true;
      out.status = reader.status();
      for (const auto& h : reader.headers()) out.fields += h.name + ':' + h.value + '\n';
    }
    const Progress p = reader.read_body(unread, used, out.body);
    if (used > unread.size()) std::abort();
    unread.erase(0, used);
    if (p == Progress::Failed) return {reader.error()};
    out.done = p == Progress::Done;
  }
  if (!out.done) {
    if (reader.read_eof() == Progress::Failed) return {reader.error()};
    out.done = true;
  }
  out.reusable = reader.reusable();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  if (!(read(bytes, bytes.size(), head_request) == read(bytes, cut, head_request))) std::abort();
  return 0;
}
