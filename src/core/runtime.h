#pragma once
// The asynchronous runtime: one worker pool for tasks (plain functions or C++20
// coroutines) and one pool for blocking jobs (HTTP requests, audio capture).
// Tasks are fire and forget; a coroutine waits for a blocking job with
// `co_await runtime.run_blocking(job)`. A spawned coroutine takes what it needs as
// parameters: a coroutine lambda's captures die with the lambda object.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace oxel {

// Starts one thread running `body`; throws std::system_error when the system
// refuses one (a thread or memory limit). Tests put a refusing one in its place.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Threads for blocking jobs are started on demand, up to a bound, and kept for
// later jobs, so that a slow job never holds up another (the audio capture)
// while the bound is not reached.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads, ThreadStarter start_thread = {});
  ~BlockingPool();  // drops queued jobs, waits for running ones
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // A job that needs a new thread which cannot be started is not kept: the
  // starter's error is thrown, and the job never runs.
  void submit(std::function<void()> job);
  std::size_t thread_count();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  ThreadStarter start_thread_;
  bool stopping_ = false;
};

class Runtime {
 public:
  // Zero workers means one per processor (at least two). `start_thread` starts
  // the threads of blocking and background jobs (none: std::thread).
  explicit Runtime(std::size_t workers = 0, std::size_t max_blocking_threads = 256,
                   ThreadStarter start_thread = {});
  // Stops the workers; waits for running tasks, blocking jobs and background jobs.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool::executor_type executor() { return workers_.get_executor(); }

  // Fire and forget. A task that throws ends there; nothing is reported.
  void spawn(std::function<void()> task);
  void spawn(asio::awaitable<void> task);
  // Throws, and drops the job, when it needs a thread that cannot be started.
  void spawn_blocking(std::function<void()> job);
  // A short job that starts at once on a thread of its own, beside every other
  // (a telemetry request; up to `max_blocking_threads` of them), and must cost
  // its caller nothing but handing it over (the listening loop, between the
  // capture and the keys): no lock the caller could wait on, no thread to start,
  // no thread woken that would take the caller's processor. A job whose thread
  // cannot be started is dropped.
  void spawn_background(std::function<void()> job);

  // Runs `job` on a blocking thread and resumes the awaiting coroutine on its own
  // executor with the job's result, or with nothing when the job threw.
  template <typename F, typename R = std::invoke_result_t<F&>>
  asio::awaitable<std::optional<R>> run_blocking(F job) {
    auto resume_on = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
        [this, resume_on](auto handler, F job) {
          // Pool jobs are copyable functions; the job and the handler may be move-only.
          auto state = std::make_shared<std::pair<F, decltype(handler)>>(std::move(job), std::move(handler));
          blocking_.submit([resume_on, state] {
            std::optional<R> result;
            try {
              result.emplace(state->first());
            } catch (...) {
            }
            asio::dispatch(resume_on, [state, result = std::move(result)]() mutable {
              std::move(state->second)(std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(job));
  }

  // Threads of the blocking and background pools, kept once started (idle ones included).
  std::size_t blocking_thread_count() { return blocking_.thread_count() + background_.thread_count(); }
  // A pause inside a task.
  static asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

 private:
  // Background jobs go from the callers to one dispatching thread through a
  // lock-free list; it hands each to an idle thread of their pool, or starts one.
  // The threads are kept: one that ended would unmap its stack while the loop
  // runs beside it.
  struct BackgroundJob {
    std::function<void()> job;
    BackgroundJob* next = nullptr;
  };
  struct BackgroundQueue {
    ~BackgroundQueue();  // drops the jobs handed over after the dispatcher ended
    BackgroundJob* take();
    std::atomic<BackgroundJob*> head{nullptr};
    std::atomic<std::uint32_t> signal{0};  // bumped by every hand-over and by the stop
    std::atomic<bool> stopping{false};
  };
  void dispatch_background();

  asio::thread_pool workers_;
  BackgroundQueue background_jobs_;
  BlockingPool background_;
  BlockingPool blocking_;
  std::thread dispatcher_;
};

}  // namespace oxel
