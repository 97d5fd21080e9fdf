#pragma once
// The running record and the hand-over: a running instance leaves its
// server's address and a random token in "running.json"; a later start
// posts its link there and ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "winshell/window.h"

namespace lumaq::cmd {

inline constexpr std::string_view kRunningFile = "running.json";
inline constexpr std::string_view kAlreadyOpen = "the app is already open";
inline constexpr std::string_view kNoAnswer = "the app is already open but does not answer; close it and try again";
inline constexpr std::chrono::seconds kHandOverLimit{10};

struct running {
  std::string Base;
  std::string Token;
};

// 64 lowercase hex digits from 32 random bytes.
std::string randomToken();

// {"base":...,"token":...}, compact, nothing else.
std::string encodeRunning(const running& r);
Result<running> decodeRunning(std::string_view text);

// Writes the record, owner-only, in one step. A failed write is logged and tried again in the
// background until it succeeds; the clean-up step ends those tries and removes the record.
std::function<void()> writeRunning(const std::filesystem::path& dir, std::string_view base, std::string_view token);

// {"link":...}, followed by "activation" when this start was given a
// desktop's activation token: an instance that does not know the member
// ignores it.
std::string handOverBody(std::string_view link, std::string_view activation);

// Posts the link (possibly empty) and the activation token (possibly empty)
// to the running instance, once its record is there. Any answer counts as
// delivered; the limit covers the wait for the record, connecting, sending
// and the answer's header. beforeSending runs once the instance is found,
// before anything is sent: the running instance raises its window as soon as
// the request arrives.
Status handOver(const std::filesystem::path& dir, std::string_view link, std::string_view activation = {},
                std::chrono::steady_clock::duration limit = kHandOverLimit,
                const std::function<void()>& beforeSending = winshell::AllowToFront);

}  // namespace lumaq::cmd
