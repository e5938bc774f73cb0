// The parallel save: the store document of a large log written with its ops
// turned into text by the store's worker threads.
#include "store/parallel_save.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "store/document_writer.h"
#include "store/parallel.h"

namespace kelvory::store {

namespace {

// The store document as serialize_store writes it, its ops written by
// several threads: one thread alone turns 100k ops into text more slowly
// than the disk takes it, and the save would wait on it.
//
// The log is cut into many short ranges (OpSlices). Helpers take the next
// range in order, write its ops into a text of its own (each op preceded by
// ","), and the calling thread hands the finished texts to the sink in
// order, dropping the comma before the first op. Helpers run at most
// `window` ranges ahead of the sink, so the texts waiting in memory stay a
// small part of the document.
class SliceWriter {
 public:
  SliceWriter(const Store& store, size_t helpers)
      : store_(store), slices_(store.ops, kSlices), texts_(kSlices), done_(kSlices, false),
        window_(8 * helpers) {}

  std::expected<void, std::string> write(json::Sink& sink, size_t helpers) {
    std::expected<void, std::string> result;
    run_parallel(helpers + 1, [&](size_t i) {
      if (i == 0) result = hand_to(sink);
      else help();
    });
    return result;
  }

 private:
  static constexpr size_t kSlices = 256;

  std::string slice_text(size_t i) const {
    json::StringSink text;
    json::Writer w(text);
    for (auto op = slices_.bound(i), end = slices_.bound(i + 1); op != end; ++op) {
      w.raw(',');
      w.string(op->first);
      w.raw(':');
      write_op(w, op->second);
    }
    (void)w.flush();  // a StringSink never refuses
    return std::move(text.out);
  }

  // A helper: takes ranges while there are any and the sink is not too far
  // behind. Wake-ups are costly next to a range's work, so each side wakes
  // the other only when it is known to be waiting.
  void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++helpers_waiting_;
      room_.wait(lock, [this] { return stop_ || next_ >= kSlices || next_ < written_ + window_; });
      --helpers_waiting_;
      if (stop_ || next_ >= kSlices) return;
      size_t i = next_++;
      lock.unlock();
      std::string text;
      try {
        text = slice_text(i);
      } catch (...) {
        lock.lock();
        stop_ = true;  // the sink must not wait for this range
        ready_.notify_all();
        room_.notify_all();
        throw;
      }
      lock.lock();
      texts_[i] = std::move(text);
      done_[i] = true;
      if (sink_waiting_ && i == written_) ready_.notify_one();
    }
  }

  // The calling thread: the document's head, every range in order, the end.
  std::expected<void, std::string> hand_to(json::Sink& sink) {
    // However this ends, no helper may go on waiting for the sink.
    struct StopHelpers {
      SliceWriter& self;
      ~StopHelpers() {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.stop_ = true;
        self.room_.notify_all();
      }
    } stop_helpers{*this};

    json::Writer head(sink);
    write_store_head(head, store_);
    if (auto written = head.flush(); !written) return written;

    bool first = true;
    for (size_t i = 0; i < kSlices; ++i) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (next_ == i) {
        // No helper has taken it (or there is none): write it here.
        ++next_;
        lock.unlock();
        texts_[i] = slice_text(i);
        lock.lock();
        done_[i] = true;
      }
      sink_waiting_ = true;
      ready_.wait(lock, [&] { return done_[i] || stop_; });
      sink_waiting_ = false;
      // A helper failed; run_parallel passes its exception on.
      if (!done_[i]) return std::unexpected(std::string("write failed"));
      std::string text = std::move(texts_[i]);
      written_ = i + 1;
      if (helpers_waiting_ > 0) room_.notify_one();  // one more range may start
      lock.unlock();
      if (text.empty()) continue;
      std::string_view piece = text;
      if (first) piece.remove_prefix(1);  // the comma before the document's first op
      first = false;
      if (auto written = sink.write(piece); !written) return written;
    }
    return sink.write("}}");
  }

  const Store& store_;
  const OpSlices slices_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;  // the sink's thread waits for its next range
  std::condition_variable room_;   // helpers wait for the window to move on
  std::vector<std::string> texts_;
  std::vector<bool> done_;
  size_t next_ = 0;     // the next range to take
  size_t written_ = 0;  // the ranges handed to the sink
  const size_t window_;
  size_t helpers_waiting_ = 0;
  bool sink_waiting_ = false;
  bool stop_ = false;
};

}  // namespace

std::expected<void, std::string> write_store_document(const Store& store, json::Sink& sink) {
  // Up to six threads in all: an edit folds the log beside its save, and
  // the two share the store's workers.
  size_t helpers = walk_threads(store.ops.size(), 6) - 1;
  if (helpers == 0) return serialize_store(store, sink);
  SliceWriter writer(store, helpers);
  return writer.write(sink, helpers);
}

}  // namespace kelvory::store
