#pragma once
// The check without a window: sealing for this user, the local server's
// launch handshake, and an enrolment that survives a restart, all inside a
// temporary data directory that is removed afterwards.
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/protector.h"

namespace lumaq::cmd {

inline constexpr std::string_view kSelftestDirPrefix = "lumaq-customer-selftest-";

struct SelftestProtector {
  std::shared_ptr<const Protector> protector;
  std::function<void()> cleanup;
};

// The user's own sealing, with a clean-up that does nothing.
SelftestProtector selftestProtector();

// Success or the first failure. The source of the protector can be replaced
// to show how a faulty one is reported.
Status runSelftest(const std::function<SelftestProtector()>& source = selftestProtector);

}  // namespace lumaq::cmd
