/*
 * Pins down compress_message on one scope: a text is split into blocks, blocks found in the
 * scope's previous text are removed, and the result reports whether anything was dropped. The
 * scope then remembers the whole new text, not the shortened output, and only that text. Further
 * tests check that memory stays exact as block sizes vary, that tenant and session together key a
 * scope, and that copies of a tracker share one store.
 */
#include "compressor/state_tracker.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace compressor {
namespace {

StateTracker make_tracker() { return StateTracker(0, util::Duration{}); }

struct MessageCase {
  const char* name;
  std::vector<std::string> earlier;  // processed first, in the same scope
  std::string text;
  std::string expected;
  // True when at least one block was dropped, including when the output becomes empty.
  bool changed;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class CompressMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CompressMessageTest, ComparesWithThePreviousText) {
  const auto& c = GetParam();
  auto tracker = make_tracker();
  // Each earlier text replaces the memory in turn, except an empty one, so only the last non-empty
  // text is compared against.
  for (const auto& e : c.earlier) (void)tracker.compress_message("t", "s", e);
  auto got = tracker.compress_message("t", "s", c.text);
  EXPECT_EQ(got.text, c.expected);
  EXPECT_EQ(got.changed, c.changed);
}

// When nothing matches, the text comes back byte for byte; once a block is dropped, the survivors
// are trimmed and rejoined with one blank line. CRLF blank lines do not separate blocks. A repeat
// inside one text survives unless the previous text also held it, and then both copies go. With
// earlier texts "B" and then "A\n\nB\n\nC", the memory is the full second text, so "A\n\nC\n\nD"
// loses A and C and keeps "D".
INSTANTIATE_TEST_SUITE_P(
    Compressor, CompressMessageTest,
    ::testing::Values(
        MessageCase{"FirstTextOfScopeUntouched", {}, "a\n\nb", "a\n\nb", false},
        MessageCase{"RepeatedParagraphEmptied", {"Hello world"}, "Hello world", "", true},
        MessageCase{"MiddleBlockDropped", {"B"}, "A\n\nB\n\nC", "A\n\nC", true},
        MessageCase{"AllNewKeptByteForByte", {"zzz"}, "a\n<b>\n\n\n\nc  \n", "a\n<b>\n\n\n\nc  \n", false},
        MessageCase{"RejoinedFromTrimmedBlocks",
                    {"B"},
                    "  A\n<t>x</t>\n\n\n\nB\n===\nC ",
                    "A\n\n<t>x</t>\n\n===\nC",
                    true},
        MessageCase{"BareClosingFenceDropped", {"```py\nx\n```"}, "```js\ny\n```", "```js\ny", true},
        MessageCase{
            "CrLfTextIsOneBlock", {"a\r\n\r\nb"}, "a\r\n\r\nb\r\n\r\nc", "a\r\n\r\nb\r\n\r\nc", false},
        MessageCase{"WhiteSpaceOnlyRepeated", {" \t "}, " \t ", "", true},
        MessageCase{"EmptyTextUnchanged", {"A"}, "", "", false},
        MessageCase{"EmptyTextLeavesMemoryAlone", {"A", ""}, "A", "", true},
        MessageCase{"DuplicateWithinTextSurvives", {"X"}, "A\n\nA", "A\n\nA", false},
        MessageCase{"DuplicateAlsoInPreviousDroppedTwice", {"A"}, "A\n\nB\n\nA", "B", true},
        MessageCase{"OnlyTheLastTextIsRemembered", {"A", "B"}, "A\n\nB", "A", true},
        MessageCase{"DroppedBlocksAreRememberedToo", {"B", "A\n\nB\n\nC"}, "A\n\nC\n\nD", "D", true}),
    [](const auto& p) { return std::string(p.param.name); });

// Long blocks of retired memories are refilled for later ones: what a scope remembers
// must still be exactly its last text, whatever sizes came before.
TEST(TrackerScopes, LongBlocksAreRememberedExactlyAsTheTextsChange) {
  auto tracker = make_tracker();
  const std::string a(3000, 'a');
  const std::string b(1500, 'b');
  const std::string a_prefix = a.substr(0, 1500);
  struct Step {
    std::string text;
    bool changed;
  };
  // Blocks match only whole, so a_prefix after a counts as new. Step 6 drops a against a, step 7
  // drops b against a plus b, and step 8 drops a_prefix against b plus a_prefix.
  const std::vector<Step> steps = {
      {a, false}, {b, false}, {b, true}, {a, false}, {a_prefix, false}, {a, false}, {a + "\n\n" + b, true},
      {b + "\n\n" + a_prefix, true}, {a_prefix, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(tracker.compress_message("t", "s", steps[i].text).changed, steps[i].changed) << "step " << i;
  }
}

// A buffer is refilled by a text of the same size two texts later, while its old
// blocks are still there to be found by mistake.
TEST(TrackerScopes, ARefilledMemoryHoldsOnlyItsNewText) {
  auto tracker = make_tracker();
  const std::string x(1500, 'x');
  const std::string y(1500, 'y');
  const std::string z(1500, 'z');
  struct Step {
    const std::string& text;
    bool changed;
  };
  // z right after z is dropped. z two texts after its last use is not, and neither is y, because
  // only the immediately previous text counts.
  const std::vector<Step> steps = {{x, false}, {y, false}, {z, false}, {z, true}, {x, false},
                                   {y, false}, {x, false}, {x, true},  {z, false}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(tracker.compress_message("t", "s", steps[i].text).changed, steps[i].changed) << "step " << i;
  }
}

TEST(TrackerScopes, ScopesAreKeptApart) {
  auto tracker = make_tracker();
  (void)tracker.compress_message("t", "s1", "shared");
  // The same tenant with another session, and another tenant with the same session, are both fresh
  // scopes.
  EXPECT_FALSE(tracker.compress_message("t", "s2", "shared").changed);
  EXPECT_FALSE(tracker.compress_message("u", "s1", "shared").changed);
  EXPECT_TRUE(tracker.compress_message("t", "s1", "shared").changed);
}

// A colon inside a gateway's tenant or session must not let one scope reach another's memory.
TEST(TrackerScopes, ScopesWhosePlainJoinMatchesKeepTheirOwnMemory) {
  auto tracker = make_tracker();
  (void)tracker.compress_message("a:b", "c", "block");
  // Both pairs would join to "a:b:c" with plain colons, yet they stay separate.
  EXPECT_FALSE(tracker.compress_message("a", "b:c", "block").changed);
  EXPECT_TRUE(tracker.compress_message("a:b", "c", "block").changed);
}

TEST(TrackerScopes, CopiesShareOneMemory) {
  auto tracker = make_tracker();
  auto copy = tracker;
  (void)tracker.compress_message("t", "s", "block");
  // The copy sees what the original stored, and the original counts one scope, not two.
  EXPECT_TRUE(copy.compress_message("t", "s", "block").changed);
  EXPECT_EQ(tracker.scope_count(), 1u);
}

}  // namespace
}  // namespace compressor
