#include "core/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <utility>

namespace oxel {

namespace {

ThreadStarter or_std_thread(ThreadStarter start_thread) {
  if (start_thread) return start_thread;
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStarter start_thread)
    : max_threads_(std::max<std::size_t>(1, max_threads)), start_thread_(or_std_thread(std::move(start_thread))) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (idle_ > jobs_.size() || threads_.size() >= max_threads_) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return;
  }
  // The thread first: a job queued for a thread that never started would run
  // whenever another one frees up, long after its caller was told it failed.
  threads_.reserve(threads_.size() + 1);  // a started thread must not be dropped joinable
  threads_.push_back(start_thread_([this] { worker(); }));
  jobs_.push_back(std::move(job));
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // release what the job held before waiting again
    lock.lock();
  }
}

namespace {

std::size_t worker_count(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t max_blocking_threads, ThreadStarter start_thread)
    : workers_(worker_count(workers)),
      background_(max_blocking_threads, start_thread),
      blocking_(max_blocking_threads, std::move(start_thread)) {
  dispatcher_ = std::thread([this] { dispatch_background(); });
}

Runtime::~Runtime() {
  workers_.stop();
  workers_.join();
  background_jobs_.stopping = true;
  background_jobs_.signal.fetch_add(1, std::memory_order_release);
  background_jobs_.signal.notify_one();
  dispatcher_.join();
  // `blocking_` goes first (declared last): running jobs end, queued ones are
  // dropped; then the background pool, then what was handed over too late.
}

Runtime::BackgroundQueue::~BackgroundQueue() {
  for (BackgroundJob* job = take(); job != nullptr;) delete std::exchange(job, job->next);
}

Runtime::BackgroundJob* Runtime::BackgroundQueue::take() {
  return head.exchange(nullptr, std::memory_order_acquire);
}

void Runtime::spawn_background(std::function<void()> job) {
  auto* node = new BackgroundJob{std::move(job), background_jobs_.head.load(std::memory_order_relaxed)};
  while (!background_jobs_.head.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
  }
  background_jobs_.signal.fetch_add(1, std::memory_order_release);
  background_jobs_.signal.notify_one();
}

void Runtime::dispatch_background() {
  // The program's priority, so a busy processor cannot starve a job past its time
  // limit; batch scheduling, so neither this thread when it is woken nor the pool
  // threads it starts (which inherit it) preempt the thread running beside them:
  // the loop that handed the job over keeps its processor.
  const sched_param no_priority{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &no_priority);
  std::uint32_t seen = 0;
  for (;;) {
    background_jobs_.signal.wait(seen, std::memory_order_acquire);
    seen = background_jobs_.signal.load(std::memory_order_acquire);
    if (background_jobs_.stopping) return;
    // The list holds the newest first.
    BackgroundJob* fifo = nullptr;
    for (BackgroundJob* job = background_jobs_.take(); job != nullptr;) {
      BackgroundJob* next = job->next;
      job->next = fifo;
      fifo = job;
      job = next;
    }
    while (fifo != nullptr) {
      // A runtime that ends starts no more: the rest are dropped.
      if (!background_jobs_.stopping) {
        try {
          background_.submit(std::move(fifo->job));
        } catch (...) {
          // No thread for it: the job is dropped.
        }
      }
      delete std::exchange(fifo, fifo->next);
    }
  }
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(workers_, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
    }
  });
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(workers_, std::move(task), [](std::exception_ptr) {});
}

void Runtime::spawn_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

asio::awaitable<void> Runtime::sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace oxel
