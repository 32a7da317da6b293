#pragma once
// Structured events written as one compact JSON object per line on standard output:
// "timestamp", "level", "fields" (message first, then the event's fields in order), "target".

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One named field of an event; borrows its text for the duration of the call.
class Value {
 public:
  enum class Kind : std::uint8_t { Text, Bool, Int, Uint, Float };

  Value(std::string_view s) : kind_(Kind::Text), text_(s) {}     // NOLINT
  Value(const char* s) : kind_(Kind::Text), text_(s) {}          // NOLINT
  Value(const std::string& s) : kind_(Kind::Text), text_(s) {}   // NOLINT
  Value(bool b) : kind_(Kind::Bool), b_(b) {}                    // NOLINT
  Value(double d) : kind_(Kind::Float), d_(d) {}                 // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = i;
    } else {
      kind_ = Kind::Uint;
      u_ = i;
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }
  std::uint64_t as_uint() const { return u_; }
  double as_float() const { return d_; }

 private:
  Kind kind_{};
  std::string_view text_;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes the event when it passes the filter.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void emit(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Debug, target, message, fields);
}

// Where lines go; standard output unless replaced (tests capture events this way).
using Writer = void (*)(std::string_view line);
void set_writer(Writer writer);

// Formats one line (without writing it); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields) {
  return format_line(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace logging
