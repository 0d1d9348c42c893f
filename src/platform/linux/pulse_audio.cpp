// PulseAudio (and PipeWire through its Pulse server) behind the audio layer.
// Input devices are the sources that are not monitors of a sink: a monitor
// records what the machine plays, not the pilot.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/audio.h"
#include "platform/linux/pulse_test_hook.h"

namespace oxel::audio {

namespace {

// Set together with g_hook under g_hook_mutex, so that test_hook can skip the lock entirely while
// no hook is installed.
std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mutex;
std::function<void(StreamPoint)> g_hook;

// Copies the hook under the mutex and calls it outside, so a hook may be replaced or removed while
// a copy of the old one is still running.
void test_hook(StreamPoint point) {
  if (!g_hook_set.load(std::memory_order_acquire)) return;
  std::function<void(StreamPoint)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(point);
}

std::string pulse_error(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// A threaded main loop with a connected context. All pa_* calls on it happen
// with the loop locked; callbacks run on the loop's own thread.
class Connection {
 public:
  // The state callback is set before connecting so that no state change is missed.
  // PA_CONTEXT_NOAUTOSPAWN stops a server from being started when none is running. On an early
  // return the Lock, declared after c, is released before c's destructor locks the loop again.
  // Before the loop has started, started_ is false and the destructor only frees.
  static Result<std::unique_ptr<Connection>> open() {
    std::unique_ptr<Connection> c(new Connection());
    if (!c->loop_) return make_error("PulseAudio main loop unavailable");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "OXEL");
    if (!c->ctx_) return make_error("PulseAudio context unavailable");
    pa_context_set_state_callback(c->ctx_, &Connection::on_context_state, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return make_error(pulse_error(c->ctx_));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return make_error("PulseAudio main loop did not start");
    c->started_ = true;
    Lock lock(*c);
    while (true) {
      const pa_context_state_t st = pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return make_error(pulse_error(c->ctx_));
      // pa_threaded_mainloop_wait releases the lock while it waits; on_context_state signals on
      // every state change, so each change is checked here.
      c->wait();
    }
    return c;
  }

  // The state callback is removed under the lock before disconnecting, so a late callback cannot
  // reach this half-destroyed object. Stopping the loop happens after unlocking, because stop
  // joins the loop thread.
  ~Connection() {
    if (started_) {
      pa_threaded_mainloop_lock(loop_);
      if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
      }
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);  // joins the loop thread
    }
    if (ctx_) pa_context_unref(ctx_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Holds the main-loop lock for its own lifetime; each query and each stream call below takes one
  // before touching the context.
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits (loop locked) until an operation has finished; false when it could not
  // start or was cancelled (the connection failed while it ran).
  bool finish(pa_operation* op) {
    if (!op) return false;
    // Leaving the loop early when the context has gone bad keeps a dead connection from waiting
    // forever on an operation that will never complete; the state is then still RUNNING, so done
    // is false.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) break;
      wait();
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Told when the server connection fails after it was ready.
  std::function<void(const std::string&)> on_failure;

 private:
  Connection() : loop_(pa_threaded_mainloop_new()) {}

  static void on_context_state(pa_context* ctx, void* user) {
    auto* self = static_cast<Connection*>(user);
    const pa_context_state_t st = pa_context_get_state(ctx);
    // Only FAILED is passed on, not TERMINATED from a deliberate disconnect. The signal is sent
    // for every state so that waiters in open, finish and connect re-check.
    if (st == PA_CONTEXT_FAILED && self->on_failure) self->on_failure(pulse_error(ctx));
    self->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

struct SourceRecord {
  std::string name;
  std::string description;
  // Keeps a missing description apart from an empty one; PulseDevice::name fails only on a missing
  // one.
  bool has_description = false;
  bool monitor = false;
  pa_sample_spec spec{};
};

struct ServerDefaults {
  std::string source;
  std::string sink;
};

struct Query {
  Connection* conn;
  std::vector<SourceRecord> records;
  // Set when the list callback reports an error (eol < 0), which a finished operation alone would
  // not show.
  bool failed = false;
};

// One info callback for sources and sinks; only a source can be a monitor.
template <typename Info>
void collect(pa_context*, const Info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  // eol > 0 ends the list and eol < 0 reports an error; either way the waiter is woken and no
  // record is read.
  if (eol < 0) q->failed = true;
  if (eol != 0) {
    q->conn->signal();
    return;
  }
  SourceRecord r;
  r.name = info->name ? info->name : "";
  r.has_description = info->description != nullptr;
  if (info->description) r.description = info->description;
  if constexpr (std::is_same_v<Info, pa_source_info>) r.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  r.spec = info->sample_spec;
  q->records.push_back(std::move(r));
}

Result<ServerDefaults> server_defaults(Connection& conn) {
  struct Out {
    Connection* conn;
    ServerDefaults d;
    bool got = false;
  } out{&conn, {}, false};
  Connection::Lock lock(conn);
  auto cb = [](pa_context*, const pa_server_info* info, void* user) {
    auto* o = static_cast<Out*>(user);
    // A null info means the query failed: got stays false and the caller returns the context's
    // error.
    if (info) {
      o->got = true;
      if (info->default_source_name) o->d.source = info->default_source_name;
      if (info->default_sink_name) o->d.sink = info->default_sink_name;
    }
    o->conn->signal();
  };
  if (!conn.finish(pa_context_get_server_info(conn.context(), cb, &out)) || !out.got) {
    return make_error(pulse_error(conn.context()));
  }
  return out.d;
}

Result<std::vector<SourceRecord>> list_sources(Connection& conn) {
  Query q{&conn, {}, false};
  Connection::Lock lock(conn);
  if (!conn.finish(pa_context_get_source_info_list(conn.context(), collect<pa_source_info>, &q)) || q.failed) {
    return make_error(pulse_error(conn.context()));
  }
  return std::move(q.records);
}

std::optional<SourceRecord> find_sink(Connection& conn, const std::string& name) {
  Query q{&conn, {}, false};
  Connection::Lock lock(conn);
  pa_operation* op = pa_context_get_sink_info_by_name(conn.context(), name.c_str(), collect<pa_sink_info>, &q);
  // Any failure or an unknown name gives nullopt, and the reason is dropped.
  if (!conn.finish(op) || q.failed || q.records.empty()) return std::nullopt;
  return q.records.front();
}

// Only the little-endian float and signed 16-bit formats have a matching SampleFormat; any other
// format, big-endian ones included, maps to Other.
SampleFormat format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    default: return SampleFormat::Other;
  }
}

// Owns its own Connection, so each stream has its own loop thread. All state here is touched with
// the loop locked, either by the caller under a Lock or by callbacks on the loop thread.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<Connection> conn, SampleType type, std::uint16_t channels, DataCallback data,
                   ErrorCallback error)
      : conn_(std::move(conn)),
        type_(type),
        frame_bytes_(static_cast<std::size_t>(channels) * (type == SampleType::F32 ? 4 : 2)),
        data_(std::move(data)),
        error_(std::move(error)) {}

  ~PulseInputStream() override {
    {
      Connection::Lock lock(*conn_);
      // dropping_ silences fail(), and clearing on_failure keeps the connection from calling back
      // into this stream while it is torn down.
      dropping_ = true;
      conn_->on_failure = nullptr;
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();  // stops the loop thread: no callback after this
  }

  Result<void> connect(const std::string& device, std::uint32_t rate, std::uint16_t channels) {
    Connection::Lock lock(*conn_);
    pa_sample_spec spec{};
    // Pulse has no unsigned 16-bit format: read signed and shift by 32768.
    spec.format = type_ == SampleType::F32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    spec.rate = rate;
    spec.channels = static_cast<std::uint8_t>(channels);
    // The check uses the 16-bit value, so 256 channels, which would cast to 0, are still rejected.
    if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return make_error("unsupported stream format");
    stream_ = pa_stream_new(conn_->context(), "OXEL capture", &spec, nullptr);
    if (!stream_) return make_error(pulse_error(conn_->context()));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    // Every field set to all ones means the server default, and only fragsize is chosen below.
    std::memset(&attr, 0xff, sizeof attr);
    // Small fragments: the default attributes deliver late, large chunks.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    // The stream starts corked, so no data arrives before play(); DONT_MOVE keeps the server from
    // moving it to another device, so a vanished device ends the stream instead.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                      PA_STREAM_DONT_MOVE);
    test_hook(StreamPoint::BeforeConnect);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return make_error(pulse_error(conn_->context()));
    }
    test_hook(StreamPoint::AfterConnect);
    // Ready is seen by on_state, which may also have seen the stream die since:
    // that counts as a loss (reported there), not as a failure to open.
    while (!ready_) {
      const bool good = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
                        PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_->context()));
      // Before ready_ there is no error callback in place, so a stream or connection that dies
      // here is reported only by this return.
      if (!good) return make_error(pulse_error(conn_->context()));
      conn_->wait();
    }
    check_alive();  // a loss seen here is reported now; play() then refuses
    return {};
  }

  Result<void> play() override {
    Connection::Lock lock(*conn_);
    struct Out {
      Connection* conn;
      int success = 0;
    } out{conn_.get()};
    test_hook(StreamPoint::BeforeUncork);
    if (!check_alive()) return make_error(pulse_error(conn_->context()));
    auto cb = [](pa_stream*, int success, void* user) {
      test_hook(StreamPoint::Uncorked);
      auto* o = static_cast<Out*>(user);
      o->success = success;
      o->conn->signal();
    };
    const bool uncorked = conn_->finish(pa_stream_cork(stream_, 0, cb, &out)) && out.success;
    // The server may have killed the stream right after the uncork, and the loop
    // thread handled both before we got the lock back: never report a dead
    // stream as playing.
    if (!check_alive() || !uncorked) return make_error(pulse_error(conn_->context()));
    return {};
  }

 private:
  // Reports at most once per stream and never while it is being destroyed.
  void fail(const std::string& why) {
    if (dropping_ || failed_) return;
    failed_ = true;
    if (error_) error_(why);
  }

  // Loop locked, stream ready: reports a stream or connection that is no longer
  // good (once); false when it is gone.
  bool check_alive() {
    const bool alive = !failed_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
                       PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_->context()));
    if (!alive) fail(pulse_error(conn_->context()));
    return alive;
  }

  // A stream counts as lost from the moment it is ready: the connection's
  // failure is watched from then on too, both set in this one callback.
  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // The ready_ check makes sure the connection's failure handler is installed only once, even if
    // the server reports READY again.
    if (st == PA_STREAM_READY && !self->ready_) {
      self->ready_ = true;
      self->conn_->on_failure = [self](const std::string& why) { self->fail(why); };
      test_hook(StreamPoint::Ready);
    }
    // Before ready, a bad state is left to connect's wait loop, which returns it as an error.
    if (!PA_STREAM_IS_GOOD(st) && self->ready_) self->fail(pulse_error(self->conn_->context()));
    self->conn_->signal();
  }

  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      // A null data with a nonzero size is a hole in the stream: it is dropped without delivery. A
      // size of 0 means nothing is left, and nothing must be dropped then.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data) self->deliver(static_cast<const char*>(data), n);
      pa_stream_drop(s);
    }
  }

  // Hands whole frames to the data callback; a partial frame waits for the next read.
  void deliver(const char* bytes, size_t n) {
    pending_.append(bytes, n);
    // For example, with 4-byte frames and 6 bytes pending, whole is 4: two samples are handed on
    // and 2 bytes wait for the next read.
    const size_t whole = pending_.size() - pending_.size() % frame_bytes_;
    if (whole == 0) return;
    switch (type_) {
      case SampleType::F32: {
        f32_.resize(whole / 4);
        std::memcpy(f32_.data(), pending_.data(), whole);
        std::get<F32Callback>(data_)(f32_);
        break;
      }
      case SampleType::I16: {
        i16_.resize(whole / 2);
        std::memcpy(i16_.data(), pending_.data(), whole);
        std::get<I16Callback>(data_)(i16_);
        break;
      }
      case SampleType::U16: {
        u16_.resize(whole / 2);
        std::memcpy(u16_.data(), pending_.data(), whole);
        // Flipping the top bit is the same as adding 32768: -32768 becomes 0, 0 becomes 32768 and
        // 32767 becomes 65535.
        for (auto& v : u16_) v ^= 0x8000;  // signed -> offset binary
        std::get<U16Callback>(data_)(u16_);
        break;
      }
    }
    // Only the delivered bytes are removed, so a partial frame stays at the front for the next
    // read.
    pending_.erase(0, whole);
  }

  std::unique_ptr<Connection> conn_;
  SampleType type_;
  std::size_t frame_bytes_;
  DataCallback data_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool dropping_ = false;
  bool failed_ = false;
  std::string pending_;
  std::vector<float> f32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
};

// Wraps one source or sink record as the audio layer's device; the record is copied at listing
// time and is not refreshed.
class PulseDevice final : public Device {
 public:
  explicit PulseDevice(SourceRecord r) : record_(std::move(r)) {}

  Result<std::string> name() const override {
    if (!record_.has_description) return make_error("device has no name");
    return record_.description;
  }

  Result<InputConfig> default_input_config() const override {
    if (!pa_sample_spec_valid(&record_.spec)) return make_error("invalid sample specification");
    return InputConfig{record_.spec.rate, record_.spec.channels, format_of(record_.spec.format)};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels, std::uint32_t sample_rate,
                                                          SampleType type, DataCallback data,
                                                          ErrorCallback error) override {
    // The sample type must match the callback variant, because deliver reads the callback for
    // type_ with std::get.
    const bool matches = (type == SampleType::F32 && std::holds_alternative<F32Callback>(data)) ||
                         (type == SampleType::I16 && std::holds_alternative<I16Callback>(data)) ||
                         (type == SampleType::U16 && std::holds_alternative<U16Callback>(data));
    if (!matches || channels == 0) return make_error("unsupported stream configuration");
    auto conn = Connection::open();
    if (!conn) return conn.error();
    auto stream = std::make_unique<PulseInputStream>(std::move(*conn), type, channels, std::move(data),
                                                     std::move(error));
    // If connecting fails, the stream is destroyed here, which disconnects it and stops its loop.
    if (auto r = stream->connect(record_.name, sample_rate, channels); !r) return r.error();
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  SourceRecord record_;
};

class PulseHost final : public Host {
 public:
  // Each query opens a fresh connection that closes when the call returns. Monitors of sinks are
  // left out of the list.
  Result<std::vector<DevicePtr>> input_devices() override {
    auto conn = Connection::open();
    if (!conn) return conn.error();
    auto sources = list_sources(**conn);
    if (!sources) return sources.error();
    std::vector<DevicePtr> out;
    for (auto& s : *sources)
      if (!s.monitor) out.push_back(std::make_shared<PulseDevice>(std::move(s)));
    return out;
  }

  DevicePtr default_input_device() override {
    auto conn = Connection::open();
    if (!conn) return nullptr;
    auto defaults = server_defaults(**conn);
    if (!defaults || defaults->source.empty()) return nullptr;
    auto sources = list_sources(**conn);
    if (!sources) return nullptr;
    for (auto& s : *sources)
      if (s.name == defaults->source) return s.monitor ? nullptr : std::make_shared<PulseDevice>(std::move(s));
    return nullptr;
  }

  DevicePtr default_output_device() override {
    auto conn = Connection::open();
    if (!conn) return nullptr;
    auto defaults = server_defaults(**conn);
    if (!defaults || defaults->sink.empty()) return nullptr;
    auto sink = find_sink(**conn, defaults->sink);
    if (!sink) return nullptr;
    // The sink is wrapped as a PulseDevice like a source, with monitor false.
    return std::make_shared<PulseDevice>(std::move(*sink));
  }
};

}  // namespace

std::shared_ptr<Host> default_host() { return std::make_shared<PulseHost>(); }

void set_stream_test_hook(std::function<void(StreamPoint)> hook) {
  std::lock_guard lock(g_hook_mutex);
  // The flag is stored before the function is swapped, both under the mutex, so test_hook sees
  // either no hook or a complete one.
  g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

}  // namespace oxel::audio
