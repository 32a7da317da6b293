/*
 * Renders store errors and their causes as display and debug text. message() puts a per-kind
 * prefix before the cause's display text, and debug() wraps the cause's debug text in the kind's
 * name. Strings in debug text are JSON-quoted, and operating-system errors are named by portable
 * kinds.
 */
#include "cache/store_error.hpp"

#include <cerrno>

#include "json/escape.hpp"

namespace cache {

namespace {

// The string as a JSON string literal, with its quotes and escapes.
std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The portable name of the common error numbers; "Other" for the rest.
std::string_view io_kind(const std::error_code& ec) {
  // Only the system and generic categories hold errno values; a number from another category could
  // equal ENOENT by chance and be misnamed.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return "Other";
  switch (ec.value()) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EMFILE:
    // Running out of file descriptors maps to Uncategorized, not Other.
    case ENFILE:
      return "Uncategorized";
    default:
      return "Other";
  }
}

}  // namespace

std::string entry::JsonError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string entry::JsonError::debug() const {
  return "Error(" + quoted(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

namespace store {

std::string DbError::display() const { return message; }

std::string DbError::debug() const {
  return "DbError { code: " + std::to_string(code) + ", message: " + quoted(message) + " }";
}

std::string IoError::display() const {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::string IoError::debug() const {
  return "Os { code: " + std::to_string(code.value()) + ", kind: " + std::string(io_kind(code)) +
         ", message: " + quoted(code.message()) + " }";
}

std::string_view kind_name(StoreErrorKind kind) noexcept {
  switch (kind) {
    case StoreErrorKind::Open:
      return "Open";
    case StoreErrorKind::Table:
      return "Table";
    case StoreErrorKind::Transaction:
      return "Transaction";
    case StoreErrorKind::Storage:
      return "Storage";
    case StoreErrorKind::Commit:
      return "Commit";
    case StoreErrorKind::Mkdir:
      return "Mkdir";
    case StoreErrorKind::Corrupt:
      return "Corrupt";
  }
  // Reached only for a value outside the enumeration.
  return "Open";
}

namespace {
std::string_view prefix(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Open:
      return "cache: open db: ";
    case StoreErrorKind::Table:
      return "cache: table: ";
    case StoreErrorKind::Transaction:
      return "cache: transaction: ";
    case StoreErrorKind::Storage:
      return "cache: storage: ";
    case StoreErrorKind::Commit:
      return "cache: commit: ";
    case StoreErrorKind::Mkdir:
      return "cache: mkdir: ";
    case StoreErrorKind::Corrupt:
      return "cache: corrupt entry: ";
  }
  // The same fallback, with the bare prefix.
  return "cache: ";
}
}  // namespace

std::string StoreError::message() const {
  std::string out(prefix(kind_));
  // Whichever cause the variant holds supplies its display text, as in "cache: commit: database is
  // locked".
  out += std::visit([](const auto& c) { return c.display(); }, cause_);
  return out;
}

std::string StoreError::debug() const {
  std::string out(kind_name(kind_));
  out.push_back('(');
  out += std::visit([](const auto& c) { return c.debug(); }, cause_);
  out.push_back(')');
  return out;
}

}  // namespace store
}  // namespace cache
