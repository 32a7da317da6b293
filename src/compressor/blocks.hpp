#pragma once
// Cutting a prompt text into blocks: paragraphs, where a tag, a code fence or a
// "===" rule at a line start always opens a block of its own.

#include <string>
#include <string_view>
#include <vector>

namespace compressor {

// The blocks of text in text order: trimmed, never empty. A text of white space only
// is one block, untrimmed; an empty text has none.
std::vector<std::string> split_blocks(std::string_view text);

// The same cut without copies, into `blocks` (cleared first): the views point into text,
// or into scratch when blank lines had to be put in before block-opening lines.
void split_block_views(std::string_view text, std::string& scratch, std::vector<std::string_view>& blocks);

}  // namespace compressor
