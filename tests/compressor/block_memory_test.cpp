#include "compressor/block_memory.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/blocks.hpp"

namespace compressor {
namespace {

struct Built {
  std::vector<std::string> blocks;
  BlockMemory memory;
};

Built remember(const std::string& text) {
  Built b{split_blocks(text), {}};
  std::vector<std::string_view> views(b.blocks.begin(), b.blocks.end());
  std::vector<util::Digest256> digests;
  for (auto v : views) digests.push_back(util::sha256(v));
  b.memory = BlockMemory(views, digests);
  return b;
}

bool holds(const BlockMemory& memory, std::string_view block) {
  return memory.contains(util::sha256(block), block);
}

std::string numbered_blocks(int count, const std::string& prefix) {
  std::string text;
  for (int i = 0; i < count; ++i) text.append(prefix).append(std::to_string(i)).append("\n\n");
  return text;
}

TEST(BlockMemory, HoldsExactlyTheBlocksOfItsText) {
  const std::string long_block(20000, 'L');  // a length of three bytes in the buffer
  const auto built = remember("a\n\nb\n\na\n\n" + std::string(200, 'm') + "\n\n" + long_block + "\n\n" +
                              numbered_blocks(3000, "n"));
  for (const auto& block : built.blocks) EXPECT_TRUE(holds(built.memory, block)) << block.substr(0, 20);
  for (std::string_view absent : {"c", "", "a\n\nb", "n3000", "n30000", "L"}) {
    EXPECT_FALSE(holds(built.memory, absent)) << absent;
  }
  EXPECT_FALSE(holds(built.memory, std::string(19999, 'L')));
  // The digest only finds the slot: the text must match too.
  EXPECT_FALSE(built.memory.contains(util::sha256("a"), "b"));
  EXPECT_FALSE(BlockMemory().contains(util::sha256("a"), "a"));
}

TEST(BlockMemory, MovingHandsTheBlocksOver) {
  auto built = remember("a\n\nb");
  BlockMemory moved = std::move(built.memory);
  EXPECT_TRUE(holds(moved, "b"));
  EXPECT_TRUE(built.memory.empty());  // NOLINT(bugprone-use-after-move): a moved-from memory is empty
  EXPECT_EQ(built.memory.bytes(), 0u);
  EXPECT_FALSE(holds(built.memory, "b"));
}

struct SizeCase {
  const char* name;
  std::string text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class BlockMemorySize : public ::testing::TestWithParam<SizeCase> {};

// What a memory weighs is its distinct blocks' text and a few bytes per block, never a
// multiple of the text, and repeats within the text cost nothing. A buffer refilled from
// an earlier memory of this thread may be an eighth larger.
TEST_P(BlockMemorySize, StaysNearTheDistinctText) {
  const auto built = remember(GetParam().text);
  const std::set<std::string> distinct(built.blocks.begin(), built.blocks.end());
  std::size_t text_bytes = 0;
  for (const auto& b : distinct) text_bytes += b.size();
  EXPECT_GE(built.memory.bytes(), text_bytes);
  EXPECT_LE(built.memory.bytes(), (text_bytes + 16 * distinct.size() + 64) * 9 / 8);
}

std::string repeated(const std::string& block, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text.append(block).append("\n\n");
  return text;
}

INSTANTIATE_TEST_SUITE_P(Compressor, BlockMemorySize,
                         ::testing::Values(SizeCase{"OneBlock", "x"},
                                           SizeCase{"FewLongBlocks", repeated(std::string(50000, 'a'), 1) +
                                                                         std::string(70000, 'b')},
                                           SizeCase{"ManySmallBlocks", numbered_blocks(50000, "")},
                                           SizeCase{"OneBlockRepeated", repeated("same block", 20000)}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace compressor
