/*
 * Errors form a chain of causes: wrap() adds an outer link whose text already includes its
 * cause's, and code() and is() walk from the outermost link inwards.
 */
#include "base/error.h"

#include "platform/error_text.h"

namespace lumaq {

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(std::string_view text) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Whole texts are compared, so "dial: refused" matches "refused" only through its cause.
    if (e->text_ == text) return true;
  }
  return false;
}

Error wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.text());
  // Moved only now, since the line above still reads the cause's text.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error sysError(std::error_code code) { return Error(platform::errorText(code), code); }

Error sysError(int errnum) { return sysError(std::error_code(errnum, std::generic_category())); }

// Only the texts survive: "a" and "b" become "a\nb", on which is("a") is false.
Error join(const std::vector<Error>& errors) {
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error(std::move(text));
}

}  // namespace lumaq
