#include "runtime/task.hpp"

#include "log/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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
    if (e.code() == asio::error::operation_aborted) return;
    lv::log::get("ladderview::runtime")->error("task {} ended with error: {}", s.name, e.what());
  } catch (const std::exception& e) {
    lv::log::get("ladderview::runtime")->error("task {} ended with exception: {}", s.name, e.what());
  } catch (...) {
    lv::log::get("ladderview::runtime")->error("task {} ended with an unknown exception", s.name);
  }
}
}  // namespace

TaskHandle spawn(Executor ex, asio::awaitable<void> body, std::string name) {
  auto s = std::make_shared<detail::TaskState>(std::move(ex));
  s->name = std::move(name);
  auto on_done = [s](std::exception_ptr ep) {
    report_exception(*s, ep);
    std::list<detail::WaiterList<std::monostate>::Entry> wake;
    {
      std::lock_guard l(s->mutex);
      s->done = true;
      wake = s->joiners.take_all();
    }
    for (auto& w : wake) detail::complete(std::move(w), {});
  };
  asio::co_spawn(s->strand, std::move(body),
                 asio::bind_cancellation_slot(s->signal.slot(), asio::bind_executor(s->strand, std::move(on_done))));
  return TaskHandle(std::move(s));
}

void TaskHandle::abort() const {
  if (!s_) return;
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
        detail::connect_cancellation<>(slot, s, id, [](auto& st) -> auto& { return st.joiners; });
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
    if (s_->done) return;
    s_->joiners.add(asio::bind_executor(asio::system_executor(), [&](boost::system::error_code) {
      std::lock_guard g(m);
      flag = true;
      cv.notify_all();
    }));
  }
  std::unique_lock l(m);
  cv.wait(l, [&] { return flag; });
}

}  // namespace lv::rt
