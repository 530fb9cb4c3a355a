#include "GuiBridge.h"

#include "TrcView.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The status pane and the device-ID list are brought up to date at most this
// often: a burst of display lines costs one relayout and repaint of the
// status bar per interval (the newest line wins), not one per line.
constexpr int64_t kStatusIntervalMs = 50;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Job {
  bool started = false;
  bool done = false;
  bool abandoned = false;
  int result = 0;
};

struct Bridge {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  QPointer<QObject> receiver;
  CTrcView* trace = nullptr;
  int waiting = 0;
  int writers = 0;  // display writers inside the trace pane's queue
  std::mutex displayOrder;  // one display line after the other
  std::string status;
  bool statusPending = false;
  bool refillPending = false;
  bool updatePosted = false;
  std::function<void(const char*)> statusSink;
  std::function<void()> refillSink;
  int64_t lastUpdateMs = 0;  // the last update applied (GUI thread)
};

Bridge& TheBridge() {
  static Bridge bridge;
  return bridge;
}

bool OnReceiverThread(const Bridge& b) {
  return b.receiver != nullptr && QThread::currentThread() == b.receiver->thread();
}

// GUI thread: applies the coalesced status line and refill.
void ApplyPendingUpdate() {
  Bridge& b = TheBridge();
  std::string status;
  bool statusPending = false;
  bool refill = false;
  std::function<void(const char*)> statusSink;
  std::function<void()> refillSink;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    b.updatePosted = false;
    if (!b.open) return;
    b.lastUpdateMs = NowMs();
    statusPending = b.statusPending;
    refill = b.refillPending;
    status.swap(b.status);
    b.statusPending = false;
    b.refillPending = false;
    statusSink = b.statusSink;
    refillSink = b.refillSink;
  }
  if (statusPending && statusSink) statusSink(status.c_str());
  if (refill && refillSink) refillSink();
}

}  // namespace

void GuiBridgeOpen(QObject* receiver, CTrcView* trace) {
  Bridge& b = TheBridge();
  std::lock_guard<std::mutex> hold(b.lock);
  b.receiver = receiver;
  b.trace = trace;
  b.open = receiver != nullptr;
  b.status.clear();
  b.statusPending = false;
  b.refillPending = false;
  b.updatePosted = false;
}

void GuiBridgeClose() {
  Bridge& b = TheBridge();
  CTrcView* trace = nullptr;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    if (!b.open && b.trace == nullptr) return;
    b.open = false;
    trace = b.trace;
    b.changed.notify_all();
  }
  // Writers blocked on a full queue return at once; then the pane is let go.
  if (trace != nullptr) trace->CloseQueue();
  std::unique_lock<std::mutex> hold(b.lock);
  b.changed.wait(hold, [&b]() { return b.writers == 0; });
  b.trace = nullptr;
  b.statusSink = nullptr;
  b.refillSink = nullptr;
}

bool GuiBridgeIsOpen() {
  Bridge& b = TheBridge();
  std::lock_guard<std::mutex> hold(b.lock);
  return b.open;
}

int GuiBridgeWaiting() {
  Bridge& b = TheBridge();
  std::lock_guard<std::mutex> hold(b.lock);
  return b.waiting;
}

void GuiBridgeSetSinks(std::function<void(const char*)> statusSink, std::function<void()> refillSink) {
  Bridge& b = TheBridge();
  std::lock_guard<std::mutex> hold(b.lock);
  b.statusSink = std::move(statusSink);
  b.refillSink = std::move(refillSink);
}

int GuiBridgeCall(int /*kind*/, const std::function<int()>& work, int closedResult) {
  Bridge& b = TheBridge();
  QObject* receiver = nullptr;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    if (!b.open) return closedResult;
    if (OnReceiverThread(b)) {
      receiver = nullptr;
    } else {
      receiver = b.receiver.data();
      ++b.waiting;
    }
  }
  if (receiver == nullptr) return work();

  auto job = std::make_shared<Job>();
  // The work is run only while its caller still waits for it, so what it
  // refers to on the caller's stack is alive.
  QMetaObject::invokeMethod(
      receiver,
      [job, &work]() {
        Bridge& br = TheBridge();
        {
          std::lock_guard<std::mutex> hold(br.lock);
          if (job->abandoned || !br.open) return;
          job->started = true;
        }
        const int result = work();
        std::lock_guard<std::mutex> hold(br.lock);
        job->result = result;
        job->done = true;
        br.changed.notify_all();
      },
      Qt::QueuedConnection);

  std::unique_lock<std::mutex> hold(b.lock);
  // Once started the work runs to its end (a dialog it shows is closed by the
  // close itself), so the caller stays for it.
  b.changed.wait(hold, [&b, &job]() { return job->done || (!b.open && !job->started); });
  --b.waiting;
  b.changed.notify_all();
  if (job->done) return job->result;
  job->abandoned = true;
  return closedResult;
}

void GuiBridgeDisplay(const char* line) {
  if (line == nullptr) return;
  Bridge& b = TheBridge();
  std::lock_guard<std::mutex> order(b.displayOrder);
  CTrcView* trace = nullptr;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    if (!b.open || b.trace == nullptr) return;
    trace = b.trace;
    ++b.writers;
  }
  trace->OnAppTrace(line);

  const char first = line[0];
  const bool status = first == '!' || first == '#' || first == '<' || first == '>' || first == '@';
  bool post = false;
  QObject* receiver = nullptr;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    --b.writers;
    b.changed.notify_all();
    if (!b.open || !status) return;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    b.status = std::move(text);
    b.statusPending = true;
    if (first == '@') b.refillPending = true;
    if (!b.updatePosted) {
      b.updatePosted = true;
      post = true;
      receiver = b.receiver.data();
    }
  }
  if (post && receiver != nullptr) {
    QMetaObject::invokeMethod(
        receiver,
        [receiver]() {
          int64_t last = 0;
          {
            Bridge& br = TheBridge();
            std::lock_guard<std::mutex> hold(br.lock);
            last = br.lastUpdateMs;
          }
          const int64_t since = NowMs() - last;
          if (since >= kStatusIntervalMs || since < 0) {
            ApplyPendingUpdate();
          } else {
            QTimer::singleShot(static_cast<int>(kStatusIntervalMs - since), receiver, []() { ApplyPendingUpdate(); });
          }
        },
        Qt::QueuedConnection);
  }
}
