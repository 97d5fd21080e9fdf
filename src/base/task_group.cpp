#include "base/task_group.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/task.h"

namespace lumaq {

bool TaskGroup::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    std::thread([this, task = std::move(task)]() mutable {
      runTask(name_, task);
      task = nullptr;
      ended();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // No thread, so nobody else will count this task out, and wait() would never return.
    logf("{}: cannot start: {}", name_, e.what());
    ended();
    return false;
  }
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

// Notified under the lock: the waiter may destroy the group as soon as it sees zero.
void TaskGroup::ended() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace lumaq
