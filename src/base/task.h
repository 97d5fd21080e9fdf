#pragma once
// The top of every thread of the program: whatever escapes the task ends
// that task alone, with a line in the log, and never the whole process.
#include <exception>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace lumaq {

template <class F>
void runTask(std::string_view name, F&& task) noexcept {
  try {
    std::forward<F>(task)();
  } catch (const std::exception& e) {
    logf("{}: ended by an error: {}", name, e.what());
  } catch (...) {
    logf("{}: ended by an unknown error", name);
  }
}

}  // namespace lumaq
