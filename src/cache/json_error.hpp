#pragma once
// The error of the entry's JSON reader: its message and where in the text it stopped.

#include <cstddef>
#include <string>

namespace cache::entry {

struct JsonError {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the error has no position
  std::size_t column = 0;  // 1-based byte column within the line

  // "missing field `Key` at line 1 column 2"
  std::string display() const;
  // Error("missing field `Key`", line: 1, column: 2)
  std::string debug() const;
};

}  // namespace cache::entry
