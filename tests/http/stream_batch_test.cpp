#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/stream_batch.hpp"

namespace http {
namespace {

using runtime::StreamItem;
using Step = StreamBatch::Step;

std::string bytes_of(StreamBatch& batch) {
  std::string out;
  for (const auto& b : batch.buffers()) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

struct BatchCase {
  const char* name;
  bool chunked;
  std::vector<StreamItem> items;
  std::string bytes;
  Step last;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchTable : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchTable, FramesItemsAfterTheHead) {
  const BatchCase& c = GetParam();
  StreamBatch batch(c.chunked);
  batch.add_raw("HEAD\r\n\r\n");
  Step step = Step::More;
  for (const StreamItem& item : c.items) step = batch.add(item);
  EXPECT_EQ(step, c.last);
  EXPECT_EQ(bytes_of(batch), "HEAD\r\n\r\n" + c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Items, BatchTable,
    ::testing::Values(
        BatchCase{"chunked", true,
                  {StreamItem::chunk(std::string(30, 'b')), StreamItem::chunk("data: x\n\n"), StreamItem::end()},
                  "1e\r\n" + std::string(30, 'b') + "\r\n9\r\ndata: x\n\n\r\n0\r\n\r\n", Step::End},
        BatchCase{"plain", false, {StreamItem::chunk("a"), StreamItem::chunk("bc"), StreamItem::end()}, "abc", Step::End},
        // A zero-size chunk would end a chunked body early.
        BatchCase{"empty_chunk_skipped", true, {StreamItem::chunk(""), StreamItem::chunk("z")}, "1\r\nz\r\n", Step::More},
        BatchCase{"error_adds_no_last_chunk", true,
                  {StreamItem::chunk("z"), StreamItem::error("connection reset", "gone")}, "1\r\nz\r\n", Step::Failed}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StreamBatch, IsFullBeforeOneSendCannotTakeIt) {
  StreamBatch many(true);
  int items = 0;
  while (!many.full()) {
    many.add(StreamItem::chunk("x"));
    ++items;
  }
  EXPECT_LE(many.buffers().size(), 64u);
  EXPECT_GT(items, 1);

  StreamBatch big(false);
  big.add(StreamItem::chunk(std::string(300 * 1024, 'x')));
  EXPECT_TRUE(big.full());
  big.clear();
  EXPECT_TRUE(big.empty());
  EXPECT_FALSE(big.full());
  EXPECT_EQ(bytes_of(big), "");
}

}  // namespace
}  // namespace http
