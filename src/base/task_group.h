#pragma once
// Detached threads that their owner counts, so that it can wait for every
// one of them to end before the things they use go away.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace lumaq {

class TaskGroup {
 public:
  // The name goes in the log lines of tasks that end by an error.
  explicit TaskGroup(std::string name) : name_(std::move(name)) {}
  // Waits for the tasks still running.
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs the task through runTask on a thread of its own. False, with a line
  // in the log, when the system has no thread to give: the task is then
  // dropped without running. The task is destroyed before it counts as ended.
  bool spawn(std::move_only_function<void()> task);

  void wait();

 private:
  void ended();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace lumaq
