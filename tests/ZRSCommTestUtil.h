// Shared pieces of the communication-interface tests: a temporary directory
// with a condition file, a control block on the heap, bounded waits, and a
// scripted controller that stands where the protocol controller runs: it
// serves the three queues of the connection from the test.
#pragma once

#include <initializer_list>

#include "TempDir.h"
#include "TraceFile.h"
#include "WaitUntil.h"
#include "ZRSComm.h"
#include "ZRSCommPrivate.h"
#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRSQueueMsg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace commtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits at most timeout for done() to hold, looking every millisecond.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = 10s) {
  return pelmora_test::waitUntil(done, timeout);
}

// A control block on the heap (it is large), closed if still open.
struct BlockDeleter {
  void operator()(ControlBlock* acb) const {
    if (acb->op != 0) ZRSCommClose(acb, 0);
    delete acb;
  }
};
using Block = std::unique_ptr<ControlBlock, BlockDeleter>;

inline Block newBlock() { return Block(new ControlBlock()); }

inline int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

inline int fdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One queue record: the head and the body that follows it.
inline std::vector<uint8_t> encode(const QueueMessage& msg) {
  std::vector<uint8_t> out;
  EXPECT_GE(ZRSQueueMsgEncode(msg, 0, out), 0);
  return out;
}

inline QueueMessage notice(uint8_t code, int16_t result = 0, SecsHeader header = {},
                           std::vector<uint8_t> body = {}) {
  QueueMessage msg;
  msg.code = code;
  msg.result = result;
  msg.header = header;
  msg.length = static_cast<uint32_t>(body.size());
  msg.body = std::move(body);
  return msg;
}

inline SecsHeader header(uint16_t devid, uint8_t stream, uint8_t function, uint16_t srcid = 0,
                         uint16_t xid = 0) {
  SecsHeader h;
  h.devid = devid;
  h.stream = stream;
  h.function = function;
  h.srcid = srcid;
  h.xid = xid;
  return h;
}

// ---------------------------------------------------------------------------
// Scripted controller.
//
// Installed as the entry of the control thread (model 2): it records what
// it was started with, takes the requests of queue s, hands each to the
// test's handler (by default every request that asks for a result gets
// result 0) and answers the terminate request with the close reply, as the
// controller does. A test may also stop it from ending (hold) to stand for a
// controller that does not answer.
class ScriptedController {
 public:
  using Handler = std::function<void(ScriptedController&, const QueueMessage&)>;

  static ScriptedController& instance() {
    static ScriptedController controller;
    return controller;
  }

  void install() {
    reset();
    ZRSCommSetControllerEntry(&ScriptedController::entry);
  }
  void uninstall() { ZRSCommSetControllerEntry(nullptr); }

  void reset() {
    const std::lock_guard guard(lock_);
    handler_ = nullptr;
    onStart_ = nullptr;
    requests_.clear();
    ini_.clear();
    sect_.clear();
    starts_ = 0;
    ends_ = 0;
    hold_ = false;
    api_ = nullptr;
    qr_ = qs_ = qc_ = nullptr;
  }

  void setHandler(Handler handler) {
    const std::lock_guard guard(lock_);
    handler_ = std::move(handler);
  }
  // Runs on the controller's thread as soon as it starts, with the API block.
  void setOnStart(std::function<void(ControlBlock*)> onStart) {
    const std::lock_guard guard(lock_);
    onStart_ = std::move(onStart);
  }
  // While held, the controller answers nothing and does not end.
  void hold(bool on) {
    {
      const std::lock_guard guard(lock_);
      hold_ = on;
    }
    changed_.notify_all();
  }

  // Puts a record into queue r (a message or notice for the interface).
  int putR(const QueueMessage& msg) { return put(qr_.load(), encode(msg)); }
  // Puts a result record into queue c: a head alone, whose length field is
  // that of the request it answers.
  int putC(const QueueMessage& msg) {
    std::vector<uint8_t> head(kQueueMsgHeadSize);
    ZRSQueueMsgPutHead(msg, head.data(), kQueueMsgHeadSize);
    return put(qc_.load(), head);
  }
  // The result of request (its head with the result field).
  int answer(const QueueMessage& request, int32_t result) {
    QueueMessage msg;
    ZRSQueueMsgMakeResult(msg, request, result);
    return putC(msg);
  }

  std::vector<QueueMessage> requests() {
    const std::lock_guard guard(lock_);
    return {requests_.begin(), requests_.end()};
  }
  std::size_t requestCount() {
    const std::lock_guard guard(lock_);
    return requests_.size();
  }
  std::string ini() {
    const std::lock_guard guard(lock_);
    return ini_;
  }
  std::string sect() {
    const std::lock_guard guard(lock_);
    return sect_;
  }
  ControlBlock* api() const { return api_.load(); }
  int starts() const { return starts_.load(); }
  int ends() const { return ends_.load(); }
  bool running() const { return starts_.load() > ends_.load(); }

 private:
  static int entry(ControlBlock* /*own*/, uint32_t /*mode*/, const char* ini, const char* sect,
                   ControlBlock* api, ZRQueueContext* qr, ZRQueueContext* qs,
                   ZRQueueContext* qc, ZRSTraceCallback, intptr_t) {
    return instance().run(ini, sect, api, qr, qs, qc);
  }

  static int put(ZRQueueContext* queue, const std::vector<uint8_t>& entry) {
    if (queue == nullptr) return -9;
    return ZRQSendRecord(queue, 0, entry.data(), static_cast<int32_t>(entry.size()));
  }

  int run(const char* ini, const char* sect, ControlBlock* api, ZRQueueContext* qr,
          ZRQueueContext* qs, ZRQueueContext* qc) {
    std::function<void(ControlBlock*)> onStart;
    {
      const std::lock_guard guard(lock_);
      ini_ = ini;
      sect_ = sect;
      onStart = onStart_;
    }
    if (onStart) onStart(api);
    api_ = api;
    qr_ = qr;
    qs_ = qs;
    qc_ = qc;
    ++starts_;
    std::vector<uint8_t> raw(70000);
    for (;;) {
      const int got = ZRQRecvRecord(qs, 0x8000, raw.data(), static_cast<int32_t>(raw.size()),
                                    nullptr);
      if (got == -120) {
        ZRQRecvWait(qs, 20);
        continue;
      }
      if (got < 0) break;
      QueueMessage request;
      if (ZRSQueueMsgDecode(request, raw.data(), got) < 0) continue;
      Handler handler;
      {
        const std::lock_guard guard(lock_);
        requests_.push_back(request);
        handler = handler_;
      }
      if (request.code == kQueueReqTerminate) break;
      if (request.code == kQueueReqComment || request.code == kQueueReqSeparate) {
        if ((request.mode & kQueueModeEchoResult) == 0) continue;
      }
      if (handler) {
        handler(*this, request);
      } else if ((request.mode & kQueueModeEchoResult) != 0) {
        answer(request, 0);
      }
    }
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return !hold_; });
    }
    QueueMessage reply;
    ZRSQueueMsgMakeCloseReply(reply);
    putC(reply);
    ++ends_;
    return 0;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  Handler handler_;
  std::function<void(ControlBlock*)> onStart_;
  std::deque<QueueMessage> requests_;
  std::string ini_;
  std::string sect_;
  bool hold_ = false;
  std::atomic<int> starts_{0};
  std::atomic<int> ends_{0};
  std::atomic<ControlBlock*> api_{nullptr};
  std::atomic<ZRQueueContext*> qr_{nullptr};
  std::atomic<ZRQueueContext*> qs_{nullptr};
  std::atomic<ZRQueueContext*> qc_{nullptr};
};

// ---------------------------------------------------------------------------
// A test directory with a condition file.

class CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("zrscomm");
    ASSERT_FALSE(dir_.empty());
    ZRSLibPrintReset();
    controller().install();
  }
  void TearDown() override {
    controller().hold(false);
    controller().uninstall();
    pelmora_test::removeTempDir(dir_);
  }

  static ScriptedController& controller() { return ScriptedController::instance(); }

  // Writes the condition file: short timers, the user trace in the test
  // directory, then the keys given (which override these).
  std::string writeIni(const std::string& keys, const std::string& name = "zrs.ini",
                       const std::string& section = "HOST") {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "[DEFAULT]\nINTER0=20\nINTER3=3600\nT3=5\nTRCUOUT=2\nTRCULEVEL=30\n"
        << "TRCDIR=" << dir_.string() << "\nQUEDIR=" << dir_.string() << "\n"
        << "[" << section << "]\n"
        << keys;
    return path.string();
  }

  std::string userTrace(const std::string& name = "th0001u.trc") const {
    return readFile(dir_ / name);
  }
  // The user trace once every text is in it (or at a generous deadline):
  // lines reach the file from the trace's writer thread.
  std::string userTraceWith(std::initializer_list<const char*> texts,
                            const std::string& name = "th0001u.trc") const {
    std::string text;
    pelmora_test::waitUntil(
        [&] {
          text = readFile(dir_ / name);
          return std::all_of(texts.begin(), texts.end(),
                             [&](const char* t) { return text.find(t) != std::string::npos; });
        },
        pelmora_test::kTraceWriterDeadline);
    return text;
  }

  fs::path dir_;
};

}  // namespace commtest
