#include "core/worker/left_running.h"

#include <mutex>
#include <utility>
#include <vector>

namespace korvel::worker {
namespace {

// Never destroyed: should nobody join them, the threads left running may outlive static data.
struct LeftList {
  std::mutex mu;  // guards work
  std::vector<std::unique_ptr<LeftRunning>> work;
};

LeftList& left_list() {
  static auto* list = new LeftList;
  return *list;
}

}  // namespace

void leave_running(std::unique_ptr<LeftRunning> work) {
  std::vector<std::unique_ptr<LeftRunning>> finished;  // destroyed after the lock, without waiting
  LeftList& list = left_list();
  std::lock_guard lock(list.mu);
  for (auto it = list.work.begin(); it != list.work.end();) {
    if ((*it)->finished()) {
      finished.push_back(std::move(*it));
      it = list.work.erase(it);
    } else {
      ++it;
    }
  }
  list.work.push_back(std::move(work));
}

void join_left_running() {
  std::vector<std::unique_ptr<LeftRunning>> work;
  {
    LeftList& list = left_list();
    std::lock_guard lock(list.mu);
    work.swap(list.work);
  }
  work.clear();
}

}  // namespace korvel::worker
