#include "http/hangup.h"

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace lumaq::http {
namespace {

// What a readable socket means for its watch.
enum class Seen { Nothing, Alive, Gone };

Seen look(int socket) {
  char c;
  auto n = platform::peek(socket, &c, 1);
  if (n) return *n == 0 ? Seen::Gone : Seen::Alive;
  return platform::wouldBlock(n.error()) ? Seen::Nothing : Seen::Gone;
}

// The process's one watching thread and the sockets it watches. It starts
// with the first watch and lives as long as the process.
class Watcher {
 public:
  static Watcher* get() {
    static Watcher* w = make();  // never destroyed: its thread may still wait at exit
    return w;
  }

  uint64_t add(int socket, Context gone) {
    std::lock_guard lock(mu_);
    uint64_t id = ++last_;
    if (auto ec = poller_.add(socket, id, platform::Trigger::Readable)) {
      logf("http: cannot watch for a client hanging up: {}", sysError(ec).text());
      return 0;
    }
    watched_.emplace(id, Entry{socket, std::move(gone)});
    return id;
  }

  // Once it returns the socket is not looked at again, and a hang-up already found has been cancelled
  // (unless a cancellation itself asks).
  void remove(uint64_t id) {
    std::unique_lock lock(mu_);
    if (auto it = watched_.find(id); it != watched_.end()) {
      poller_.remove(it->second.socket);
      watched_.erase(it);
    }
    if (std::this_thread::get_id() != thread_) cancelled_.wait(lock, [this] { return !cancelling_; });
  }

 private:
  struct Entry {
    int socket;
    Context gone;
  };

  static Watcher* make() {
    auto poller = platform::Poller::create();
    if (!poller) {
      logf("http: cannot watch for clients hanging up: {}", sysError(poller.error()).text());
      return nullptr;
    }
    auto* w = new Watcher(std::move(*poller));
    try {
      std::thread([w] { w->run(); }).detach();
    } catch (const std::system_error& e) {
      logf("http: cannot watch for clients hanging up: {}", e.what());
      delete w;
      return nullptr;
    }
    return w;
  }

  explicit Watcher(platform::Poller poller) : poller_(std::move(poller)) {}

  void run() {
    {
      std::lock_guard lock(mu_);
      thread_ = std::this_thread::get_id();
    }
    try {
      loop();
    } catch (const std::exception& e) {
      logf("http: watching for clients hanging up: {}", e.what());
    } catch (...) {
      logf("http: watching for clients hanging up: an unknown error");
    }
  }

  void loop() {
    std::array<platform::PollEvent, 64> events;
    std::vector<Context> hungUp;
    for (;;) {
      auto n = poller_.wait(events, -1);
      if (!n) {
        logf("http: watching for clients hanging up: {}", sysError(n.error()).text());
        return;
      }
      {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < *n; ++i) {
          auto it = watched_.find(events[i].tag);
          if (it == watched_.end()) continue;  // stopped meanwhile
          Seen s = look(it->second.socket);
          if (s == Seen::Nothing) continue;
          if (s == Seen::Gone) hungUp.push_back(std::move(it->second.gone));
          poller_.remove(it->second.socket);
          watched_.erase(it);
        }
        cancelling_ = !hungUp.empty();
      }
      if (hungUp.empty()) continue;
      // Outside the lock: a cancellation runs callbacks that may stop other watches.
      for (const auto& c : hungUp) c.cancel();
      hungUp.clear();
      std::lock_guard lock(mu_);
      cancelling_ = false;
      cancelled_.notify_all();
    }
  }

  platform::Poller poller_;
  std::mutex mu_;
  std::map<uint64_t, Entry> watched_;
  uint64_t last_ = 0;
  bool cancelling_ = false;  // hang-ups taken out of watched_ are being cancelled
  std::condition_variable cancelled_;
  std::thread::id thread_;
};

}  // namespace

void HangupWatch::start(int socket) {
  if (id_ != 0) return;
  if (Watcher* w = Watcher::get()) id_ = w->add(socket, gone_);
}

void HangupWatch::stop() {
  if (id_ == 0) return;
  Watcher::get()->remove(std::exchange(id_, 0));
}

}  // namespace lumaq::http
