#pragma once
// The store's error kinds. Each carries the error of the component that failed,
// which is also its cause for callers that walk error chains.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "cache/json_error.hpp"

namespace cache::store {

// An error reported by the embedded database: its (extended) result code and text.
struct DbError {
  int code = 0;
  std::string message;

  std::string display() const;  // the message
  std::string debug() const;    // DbError { code: 26, message: "file is not a database" }
};

// An operating-system error.
struct IoError {
  std::error_code code;

  std::string display() const;  // "Permission denied (os error 13)"
  std::string debug() const;    // Os { code: 13, kind: PermissionDenied, message: "Permission denied" }
};

enum class StoreErrorKind : std::uint8_t { Open, Table, Transaction, Storage, Commit, Mkdir, Corrupt };

// "Open", "Table", ...
std::string_view kind_name(StoreErrorKind kind) noexcept;

using StoreErrorCause = std::variant<DbError, IoError, entry::JsonError>;

class StoreError {
 public:
  StoreError(StoreErrorKind kind, StoreErrorCause cause) : kind_(kind), cause_(std::move(cause)) {}

  StoreErrorKind kind() const noexcept { return kind_; }
  const StoreErrorCause& cause() const noexcept { return cause_; }

  // Display text: "cache: open db: {}" and its siblings, with the cause's display text.
  std::string message() const;
  // Debug text: the kind's name and the cause's debug text in parentheses.
  std::string debug() const;

 private:
  StoreErrorKind kind_;
  StoreErrorCause cause_;
};

}  // namespace cache::store
