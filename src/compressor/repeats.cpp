#include "compressor/repeats.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/blocks.hpp"
#include "json/escape.hpp"

namespace compressor {

namespace {

// The blocks of one text and their hashes. The views point into the text, or into
// scratch when blank lines had to be put in.
struct Cut {
  std::string scratch;
  std::vector<std::string_view> blocks;
  std::vector<std::size_t> hashes;

  void take(std::string_view text) {
    split_block_views(text, scratch, blocks);
    hashes.clear();
    for (auto block : blocks) hashes.push_back(std::hash<std::string_view>{}(block));
  }
};

// Buffers a thread reuses from one request to the next. A request is compressed in one
// go, without suspending, so no two requests share them.
struct Workspace {
  Cut cuts[2];
  std::vector<std::uint32_t> slots;  // open addressing over the earlier text's blocks: index + 1, 0 free
  std::vector<std::string_view> kept;
  std::string joined;

  // What a prompt of a few hundred KiB leaves behind is kept; more is given back.
  void trim() {
    constexpr std::size_t kKeptBytes = 256 * 1024;
    constexpr std::size_t kKeptBlocks = 16 * 1024;
    for (Cut& c : cuts) {
      if (c.scratch.capacity() > kKeptBytes) std::string().swap(c.scratch);
      if (c.blocks.capacity() > kKeptBlocks) {
        std::vector<std::string_view>().swap(c.blocks);
        std::vector<std::size_t>().swap(c.hashes);
      }
    }
    if (slots.capacity() > 4 * kKeptBlocks) std::vector<std::uint32_t>().swap(slots);
    if (kept.capacity() > kKeptBlocks) std::vector<std::string_view>().swap(kept);
    if (joined.capacity() > kKeptBytes) std::string().swap(joined);
  }
};

// One request's texts in order. A changed text is written back only once the text after
// it was compared with its blocks, which point into it.
class Pass {
 public:
  explicit Pass(Workspace& w) : w_(w) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() {
    commit();
    w_.trim();
  }

  void text(std::string& text) {
    if (text.empty()) return;  // nothing to compare, and the earlier text stays the one to compare with
    if (earlier_ == nullptr) {
      // Cut only if a later text comes: a request of one text costs nothing.
      earlier_ = &text;
      return;
    }
    Cut& earlier = w_.cuts[side_];
    Cut& current = w_.cuts[side_ ^ 1];
    if (!earlier_cut_) earlier.take(*earlier_);
    current.take(text);
    index(earlier);
    w_.kept.clear();
    for (std::size_t i = 0; i < current.blocks.size(); ++i) {
      if (!holds(earlier, current.hashes[i], current.blocks[i])) w_.kept.push_back(current.blocks[i]);
    }
    commit();
    // Nothing dropped: the text goes as it came. Everything dropped: so does the text,
    // as no text may leave empty.
    if (!w_.kept.empty() && w_.kept.size() != current.blocks.size()) {
      join(w_.kept, w_.joined);
      pending_ = &text;
    }
    earlier_ = &text;
    earlier_cut_ = true;
    side_ ^= 1;
  }

  // How many bytes longer the request's JSON text is for the texts rewritten.
  std::int64_t finish() {
    commit();
    return grown_;
  }

 private:
  void index(const Cut& earlier) {
    const std::size_t size = std::bit_ceil(earlier.blocks.size() * 2);
    w_.slots.assign(size, 0);
    for (std::size_t i = 0; i < earlier.blocks.size(); ++i) {
      std::size_t s = earlier.hashes[i] & (size - 1);
      while (w_.slots[s] != 0) s = (s + 1) & (size - 1);
      w_.slots[s] = static_cast<std::uint32_t>(i + 1);
    }
  }

  bool holds(const Cut& earlier, std::size_t hash, std::string_view block) const {
    const std::size_t mask = w_.slots.size() - 1;
    // At least half the slots are free, so every probe ends.
    for (std::size_t s = hash & mask; w_.slots[s] != 0; s = (s + 1) & mask) {
      const std::size_t i = w_.slots[s] - 1;
      if (earlier.hashes[i] == hash && earlier.blocks[i] == block) return true;
    }
    return false;
  }

  static void join(const std::vector<std::string_view>& blocks, std::string& out) {
    out.clear();
    for (auto block : blocks) {
      if (!out.empty()) out.append("\n\n");
      out.append(block);
    }
  }

  // The swap leaves the old text's buffer to the workspace for the next join.
  void commit() {
    if (pending_ == nullptr) return;
    grown_ += static_cast<std::int64_t>(json::written_size(w_.joined)) -
              static_cast<std::int64_t>(json::written_size(*pending_));
    pending_->swap(w_.joined);
    pending_ = nullptr;
  }

  Workspace& w_;
  std::string* earlier_ = nullptr;  // the text processed last
  bool earlier_cut_ = false;        // its blocks are in w_.cuts[side_]
  unsigned side_ = 0;
  std::string* pending_ = nullptr;  // a changed text whose new form waits in w_.joined
  std::int64_t grown_ = 0;
};

thread_local Workspace t_workspace;

// A text part's text, to be rewritten in place.
std::string* text_of(json::Value& part) {
  return const_cast<std::string*>(models::openai::text_part_text(part));
}

void compress_content(Pass& pass, json::Value& content) {
  if (content.is_string()) {
    pass.text(content.get_ref<std::string&>());
    return;
  }
  if (!content.is_array()) return;
  for (auto& part : content) {
    if (std::string* text = text_of(part)) pass.text(*text);
  }
}

}  // namespace

std::int64_t compress_chat_request(models::openai::ChatCompletionRequest& request) {
  Pass pass(t_workspace);
  for (auto& message : request.messages) {
    if (message.role == "user" || message.role == "system") compress_content(pass, message.content);
  }
  return pass.finish();
}

std::int64_t compress_messages_request(models::anthropic::MessagesRequest& request) {
  Pass pass(t_workspace);
  if (request.system) compress_content(pass, *request.system);
  for (auto& turn : request.messages) {
    if (turn.role == "user") compress_content(pass, turn.content);
  }
  return pass.finish();
}

}  // namespace compressor
