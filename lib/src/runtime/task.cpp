/*
 * Spawns each coroutine on its own strand, with a cancellation signal and a shared TaskState that
 * a TaskHandle uses to abort, await, poll or block on the task's end. Every way a task ends goes
 * through mark_ended: normal return, an exception, or its frame being destroyed at shutdown.
 * mark_ended sets done and wakes all joiners. join_within waits for a list of tasks against one
 * shared deadline, and aborts whatever is still running once the deadline passes.
 */
#include "runtime/task.hpp"

#include "log/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>

namespace lv::rt {

namespace asio = boost::asio;

namespace {
void report_exception(const detail::TaskState& s, std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    // Cancellation is how an aborted task is expected to end, so it is not logged.
    if (e.code() == asio::error::operation_aborted) return;
    lv::log::get("ladderview::runtime")->error("task {} ended with error: {}", s.name, e.what());
  } catch (const std::exception& e) {
    lv::log::get("ladderview::runtime")->error("task {} ended with exception: {}", s.name, e.what());
  } catch (...) {
    lv::log::get("ladderview::runtime")->error("task {} ended with an unknown exception", s.name);
  }
}

void mark_ended(detail::TaskState& s) {
  std::list<detail::WaiterList<std::monostate>::Entry> wake;
  {
    std::lock_guard l(s.mutex);
    // done is set under the same lock that join() and wait_blocking() check it with, so a joiner
    // either sees done or sits in the list taken here; none is missed.
    s.done = true;
    wake = s.joiners.take_all();
  }
  for (auto& w : wake) detail::complete(std::move(w), {});
}

// The completion of a spawned task. When the runtime shuts down under a running task, its frame and this
// handler are destroyed without the handler being called; the task has ended all the same, and its joiners must
// hear so: a joiner parked in the task's list would otherwise keep itself (and all it holds) alive for good.
class TaskEnd {
 public:
  explicit TaskEnd(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
  TaskEnd(TaskEnd&& o) noexcept : s_(std::move(o.s_)) {}
  TaskEnd& operator=(TaskEnd&&) = delete;
  ~TaskEnd() {
    if (s_) mark_ended(*s_);
  }
  void operator()(std::exception_ptr ep) {
    // Moving s_ out leaves the destructor nothing to do, so the joiners are woken only once.
    auto s = std::move(s_);
    report_exception(*s, ep);
    mark_ended(*s);
  }

 private:
  std::shared_ptr<detail::TaskState> s_;
};

}  // namespace

TaskHandle spawn(Executor ex, asio::awaitable<void> body, std::string name) {
  auto s = std::make_shared<detail::TaskState>(std::move(ex));
  s->name = std::move(name);
  // The completion handler carries the task's cancellation slot, which co_spawn uses to cancel the
  // coroutine. It is also bound to the strand, so TaskEnd runs there.
  asio::co_spawn(s->strand, std::move(body),
                 asio::bind_cancellation_slot(s->signal.slot(), asio::bind_executor(s->strand, TaskEnd(s))));
  return TaskHandle(std::move(s));
}

void TaskHandle::abort() const {
  if (!s_) return;
  // The signal is emitted on the task's strand, where the coroutine's own handlers run. A task
  // that has already ended gets no signal.
  asio::dispatch(s_->strand, [s = s_] {
    bool done;
    {
      std::lock_guard l(s->mutex);
      done = s->done;
    }
    if (!done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> TaskHandle::join() const {
  if (!s_) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [self = this](auto handler) {
        auto& s = self->s_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock l(s->mutex);
        if (s->done) {
          l.unlock();
          detail::post_completion(std::move(handler), {});
          return;
        }
        auto id = s->joiners.add(std::move(handler));
        detail::connect_cancellation<>(
            slot, s, id, [](auto& st) -> auto& { return st.joiners; });
      },
      asio::use_awaitable);
}

bool TaskHandle::finished() const {
  if (!s_) return true;
  std::lock_guard l(s_->mutex);
  return s_->done;
}

void TaskHandle::wait_blocking() const {
  if (!s_) return;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  {
    std::unique_lock l(s_->mutex);
    // This is checked under the lock that mark_ended takes, so the task cannot end between this
    // check and the add below.
    if (s_->done) return;
    // The handler runs on the system executor, so the wake-up needs neither this thread nor the
    // runtime's pool. m, cv and flag live in this frame, which stays alive until flag is set.
    s_->joiners.add(asio::bind_executor(asio::system_executor(), [&](boost::system::error_code) {
      std::lock_guard g(m);
      flag = true;
      cv.notify_all();
    }));
  }
  std::unique_lock l(m);
  cv.wait(l, [&] { return flag; });
}

asio::awaitable<std::size_t> join_within(std::vector<TaskHandle> tasks, std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, bound);
  bool expired = false;
  std::size_t aborted = 0;
  for (const auto& t : tasks) {
    // Finished tasks cost no wait and are not counted as aborted.
    if (t.finished()) continue;
    if (!expired) {
      // The timer outlives this wait: a later task gets only what is left of the bound.
      auto first = co_await (t.join() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 0 means join() won and the task ended in time. Otherwise the deadline fired, and
      // every later unfinished task is aborted without waiting.
      if (first.index() == 0) continue;
      expired = true;
    }
    ++aborted;
    co_await t.abort_and_join();
  }
  // With a bound of 5 s and three running tasks: the first ends at 2 s, the second is still
  // running at 5 s and is aborted, and the third is aborted without waiting, so 2 is returned.
  co_return aborted;
}

}  // namespace lv::rt
