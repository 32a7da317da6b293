/*
 * Table-driven tests of split_blocks: each case gives an input text and the exact list of blocks
 * it must be cut into, and one parameterized test compares the two. The cases fix where blocks
 * split, at runs of two or more bare line feeds and at tag, fence and rule lines, and where they
 * do not: CRLF or space-only blank lines, tags in mid-line and two backticks. They also fix the
 * trimming of ASCII and Unicode spaces.
 */
#include "compressor/blocks.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace compressor {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> blocks;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitBlocksTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitBlocksTest, CutsAsExpected) {
  const auto& c = GetParam();
  EXPECT_EQ(split_blocks(c.text), c.blocks);
}

// The final lambda names each instance after its case, so every name must be a unique, valid gtest
// identifier. A text of white space alone stays one untrimmed block rather than vanishing.
INSTANTIATE_TEST_SUITE_P(
    Compressor, SplitBlocksTest,
    ::testing::Values(
        SplitCase{"Empty", "", {}}, SplitCase{"OneParagraph", "one\ntwo", {"one\ntwo"}},
        SplitCase{"BlankLinesTrimmedAndCollapsed", "  a  \n\n b \n\n\n\n\nc\n", {"a", "b", "c"}},
        SplitCase{"UnicodeSpaceTrimmed", "\u00a0a\u3000\n\n\u2003b", {"a", "b"}},
        SplitCase{"WideCharactersBeforeTrailingSpace",
                  "\u00e9\U0001F600\u0085 \n\n\u2028b\u00e9",
                  {"\u00e9\U0001F600", "b\u00e9"}},
        SplitCase{"TagLinesOpenBlocks", "intro\n<tag>\nbody\n</tag>", {"intro", "<tag>\nbody", "</tag>"}},
        SplitCase{"TagMidLineDoesNotSplit", "a <b>\nc</b> d", {"a <b>\nc</b> d"}},
        SplitCase{"TagAtTextStart", "<a>\nb", {"<a>\nb"}},
        SplitCase{"TagAfterLeadingLineFeed", "\n<a>", {"<a>"}},
        SplitCase{"TagAlreadyAfterBlankLine", "a\n\n<b>", {"a", "<b>"}},
        SplitCase{"FenceOpeningTextKeepsCode", "```py\ncode\n```", {"```py\ncode", "```"}},
        SplitCase{"FenceAfterProse", "see:\n```\nx\n```\nafter", {"see:", "```\nx", "```\nafter"}},
        SplitCase{"TwoBackticksDoNotOpen", "a\n``b", {"a\n``b"}},
        SplitCase{"RuleLine", "title\n===\nbody", {"title", "===\nbody"}},
        SplitCase{"CrLfBlankLineDoesNotSplit", "a\r\n\r\nb", {"a\r\n\r\nb"}},
        SplitCase{"SpaceOnlyLineDoesNotSplit", "a\n \nb", {"a\n \nb"}},
        SplitCase{"WhiteSpaceOnlyIsOneUntrimmedBlock", " \n\n\t ", {" \n\n\t "}},
        SplitCase{"OddLineFeedRun", "a\n\n\nb", {"a", "b"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace compressor
