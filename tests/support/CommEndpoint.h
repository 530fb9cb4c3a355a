// One endpoint of the communication library driven only through its public
// interface (ZRSCommOpen, ZRSCommSendEx, the receive callback, ZRSCommClose),
// for the end-to-end, interoperability and engine tests and the round-trip
// benchmark. Free of GoogleTest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZRSComm.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// The open mode the engine uses: controller thread, states mirrored into the
// block, window program (the controller posts its own S9 messages as notices).
constexpr uint32_t kEngineOpenMode = kZRSOpenThread | kZRSOpenMirror | (2u << kZRSOpenAppShift);

constexpr int32_t kWBit = 0x8000;  // in an SxFy word: the W-bit of the stream byte

// One side of a connection: a control block opened through the public
// interface. Every record the receive callback gets is kept (with a copy of
// its body) until a test takes it; a responder, when set, is called on the
// callback thread for each record, as the engine answers primaries there.
class Endpoint {
 public:
  struct Record {
    int32_t kind = 0;
    int32_t req = 0;
    int32_t rtn = 0;
    int32_t devid = 0;
    int32_t sf = 0;
    uint32_t sysbytes = 0;
    SecsHeader header{};
    std::vector<uint8_t> body;
    bool isMessage(int32_t want) const { return req == 0 && rtn >= 0 && (sf & 0x7FFF) == (want & 0x7FFF); }
  };
  using Responder = std::function<void(Endpoint&, const Record&)>;

  Endpoint() : acb_(new ControlBlock()) {}
  ~Endpoint() { close(); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int32_t open(const std::string& ini, const std::string& section, Responder responder = {},
               bool sendResults = false, uint32_t mode = kEngineOpenMode) {
    responder_ = std::move(responder);
    const int32_t r = ZRSCommOpen(acb_.get(), mode, ini.c_str(), section.c_str(), &Endpoint::onRecv,
                                  reinterpret_cast<intptr_t>(this),
                                  sendResults ? &Endpoint::onSend : nullptr,
                                  reinterpret_cast<intptr_t>(this), nullptr, 0);
    open_ = r == 0;
    return r;
  }

  int32_t close() {
    if (!open_) return 0;
    open_ = false;
    return ZRSCommClose(acb_.get(), 0);
  }

  // Records for which which() is false are not kept (a responder still sees
  // them): for a sender of many messages that waits for few of them.
  void keepOnly(std::function<bool(const Record&)> which) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepOnly_ = std::move(which);
  }
  ControlBlock* acb() { return acb_.get(); }
  int32_t state() const { return ZRSCommGetStatus(acb_.get(), 0); }

  // A data message; returns the send's result (the system bytes or a code).
  int32_t send(uint32_t mode, int32_t devid, int32_t sf, uint32_t sysbytes,
               const std::vector<uint8_t>& body, SecsHeader* header = nullptr) {
    return ZRSCommSendEx(acb_.get(), mode, devid, sf, sysbytes, body.empty() ? nullptr : body.data(),
                         static_cast<int32_t>(body.size()), header, nullptr);
  }
  // A control request by its number (1 connect, 2 select, 8 deselect, 9 separate).
  int32_t request(uint32_t number, int32_t devid) {
    return ZRSCommSendEx(acb_.get(), number << 8, devid, 0, 0, nullptr, 0, nullptr, nullptr);
  }

  bool waitState(int32_t want, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (state() != want) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Takes the first record that match accepts, waiting at most timeout.
  std::optional<Record> take(const std::function<bool(const Record&)>& match,
                             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (match(*it)) {
          Record r = std::move(*it);
          records_.erase(it);
          return r;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (auto it = records_.begin(); it != records_.end(); ++it) {
          if (match(*it)) {
            Record r = std::move(*it);
            records_.erase(it);
            return r;
          }
        }
        return std::nullopt;
      }
    }
  }
  std::optional<Record> takeMessage(int32_t sf, std::chrono::milliseconds timeout) {
    return take([sf](const Record& r) { return r.kind == 1 && r.isMessage(sf); }, timeout);
  }
  std::optional<Record> takeNotice(int32_t req, std::chrono::milliseconds timeout) {
    return take([req](const Record& r) { return r.kind == 1 && r.req == req; }, timeout);
  }
  std::optional<Record> takeResult(int32_t req, std::chrono::milliseconds timeout) {
    return take([req](const Record& r) { return r.kind == 2 && r.req == req; }, timeout);
  }
  // The records not taken yet, for a failure message.
  std::string pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& r : records_) {
      text += "kind=" + std::to_string(r.kind) + " req=" + std::to_string(r.req) +
              " rtn=" + std::to_string(r.rtn) + " sf=" + hex(static_cast<uint32_t>(r.sf)) +
              " sb=" + std::to_string(r.sysbytes) + "\n";
    }
    return text;
  }
  std::size_t count(const std::function<bool(const Record&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += match(r) ? 1 : 0;
    return n;
  }

 private:
  static Record copy(const CallbackRecord* rec) {
    Record r;
    r.kind = rec->kind;
    r.req = rec->req;
    r.rtn = rec->rtn;
    r.devid = rec->devid;
    r.sf = rec->sf;
    r.sysbytes = rec->sysbytes;
    r.header = rec->header;
    if (rec->kind == 1 && rec->body != nullptr && rec->rtn > 0) r.body.assign(rec->body, rec->body + rec->rtn);
    return r;
  }
  void keep(const Record& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keepOnly_ && !keepOnly_(r)) return;
      records_.push_back(r);
    }
    cv_.notify_all();
  }
  static int32_t onRecv(intptr_t argument, CallbackRecord* rec) {
    auto* self = reinterpret_cast<Endpoint*>(argument);
    const Record r = copy(rec);
    self->keep(r);
    if (self->responder_) self->responder_(*self, r);
    return 0;
  }
  static void onSend(intptr_t argument, CallbackRecord* rec) {
    reinterpret_cast<Endpoint*>(argument)->keep(copy(rec));
  }

  std::unique_ptr<ControlBlock> acb_;
  bool open_ = false;
  Responder responder_;
  std::function<bool(const Record&)> keepOnly_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Record> records_;
};

// The answer an equipment gives to S1F1, S1F13 and any other primary with
// the W-bit (the function one higher, the body echoed), sent from the
// receive callback as the engine does.
inline void echoResponder(Endpoint& self, const Endpoint::Record& r) {
  if (r.kind != 1 || r.req != 0 || r.rtn < 0 || (r.sf & kWBit) == 0) return;
  const int32_t reply = (r.sf & 0x7F00) | ((r.sf & 0xFF) + 1);
  self.send(0, r.devid, reply, r.sysbytes, r.body);
}

}  // namespace e2e
