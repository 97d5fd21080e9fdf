#pragma once
// Failures are values: an Error carries a sentence meant for the user and,
// when a layer added context, the cause it wraps.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lumaq {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The system error code of this error or of the first cause that has one.
  std::error_code code() const;
  // True when this error or any cause in its chain has the given text.
  bool is(std::string_view text) const;

  friend Error wrap(std::string_view context, Error cause);

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", with the cause kept and inspectable.
Error wrap(std::string_view context, Error cause);

// An error from a system error code; its text is the code's message.
Error sysError(std::error_code code);
Error sysError(int errnum);  // errno value

// Several problems as one error: their texts joined by line feeds.
Error join(const std::vector<Error>& errors);

template <class T = void>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace lumaq
