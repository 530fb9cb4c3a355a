// Console front-end of the simulator.
//
// Until the engine stands, it runs the libraries' main job on a pair of
// condition-file sections: it opens the equipment side and the host side in
// one process, connects and selects them over the line the file names, sends
// the named messages from the host's definitions and lets the equipment
// answer every primary automatically from its own definitions. Every line of
// the communication trace of both sides is printed, prefixed "H" or "E".
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"
#include "ZRSTrace.h"

namespace {

constexpr int32_t kDevice = 1;
constexpr uint32_t kWBit = 0x8000;
constexpr int kWaitSeconds = 15;

std::mutex g_lock;
std::condition_variable g_changed;
int g_replies = 0;
bool g_hostSelected = false;
bool g_equipSelected = false;

void onTrace(intptr_t side, TraceLineRecord* line) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::printf("%c %06d.%03d %s\n", static_cast<char>(side), line->time, line->ms, line->text);
  std::fflush(stdout);
}

void noteSelected(bool host, const CallbackRecord* r) {
  if (r->req == 92) {
    std::lock_guard<std::mutex> hold(g_lock);
    (host ? g_hostSelected : g_equipSelected) = true;
    g_changed.notify_all();
  }
}

// The equipment answers every primary that expects a reply from its
// definitions: the reply that matches, SxF0 when the function has none, or
// the S9 message the definitions call for.
int32_t onEquipReceive(intptr_t arg, CallbackRecord* r) {
  auto* acb = reinterpret_cast<ControlBlock*>(arg);
  noteSelected(false, r);
  if (r->kind != 1 || r->req != 0 || r->rtn < 0 || (r->sf & kWBit) == 0) return 0;
  std::vector<uint8_t> buffer(static_cast<std::size_t>(acb->xmsgsize) + 64);
  const int32_t length = r->rtn;
  if (length > 0 && r->body != nullptr) std::memcpy(buffer.data(), r->body, static_cast<std::size_t>(length));
  char received[32] = {};
  char reply[32] = {};
  int32_t replySf = 0;
  const int32_t n = ZRSMDMssgAutoRes(&acb->mdt[0], 0, &r->header, buffer.data(), length,
                                     static_cast<int32_t>(buffer.size()), received, reply, &replySf);
  if (n < 0) return 0;  // not a primary to answer
  const int32_t sf = n == 0 ? (r->sf & 0x7F00) : replySf;  // SxF0 when no reply is defined
  ZRSCommSendEx(acb, 0, r->devid, sf, r->sysbytes, buffer.data(), n, nullptr, nullptr);
  return 0;
}

int32_t onHostReceive(intptr_t, CallbackRecord* r) {
  noteSelected(true, r);
  if (r->kind == 1 && r->req == 0 && (r->sf & kWBit) == 0 && (r->sf & 1) == 0) {
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_replies;
    g_changed.notify_all();
  }
  return 0;
}

template <typename Pred>
bool waitFor(Pred pred) {
  std::unique_lock<std::mutex> hold(g_lock);
  return g_changed.wait_for(hold, std::chrono::seconds(kWaitSeconds), pred);
}

// Builds the named message from the host's definitions and sends it.
int32_t sendDefined(ControlBlock* host, const char* name) {
  MDTable* table = &host->mdt[0];
  std::vector<uint8_t> body(static_cast<std::size_t>(host->xmsgsize));
  int32_t rc = ZRSMDMssgCreate(table, 0, nullptr, static_cast<int32_t>(body.size()), name);
  if (rc < 0) return rc;
  const MDMssgDef def = table->bmsg;
  const int32_t length = ZRSMDMssgBuild(table, 0, body.data());
  if (length < 0) return length;
  const int32_t sf = def.sf | ((def.at & 8) != 0 ? static_cast<int32_t>(kWBit) : 0);
  return ZRSCommSendEx(host, 0, kDevice, sf, 0, body.data(), length, nullptr, nullptr);
}

int usage() {
  std::fprintf(stderr,
               "usage: pelmora-console [condition-file [host-section equipment-section [message ...]]]\n"
               "  defaults: samples/zrs.ini HOST EQUIP S1F1 S1F13 S1F3\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) return usage();
  const std::string ini = argc > 1 ? argv[1] : "samples/zrs.ini";
  const std::string hostSection = argc > 3 ? argv[2] : "HOST";
  const std::string equipSection = argc > 3 ? argv[3] : "EQUIP";
  std::vector<std::string> messages;
  for (int i = 4; i < argc; ++i) messages.emplace_back(argv[i]);
  if (messages.empty()) messages = {"S1F1", "S1F13", "S1F3"};

  auto equip = std::make_unique<ControlBlock>();
  auto host = std::make_unique<ControlBlock>();
  const uint32_t mode = kZRSOpenThread | kZRSOpenMirror;
  int32_t rc = ZRSCommOpen(equip.get(), mode, ini.c_str(), equipSection.c_str(), onEquipReceive,
                           reinterpret_cast<intptr_t>(equip.get()), nullptr, 0, onTrace, 'E');
  if (rc < 0) {
    std::fprintf(stderr, "equipment side [%s] of %s did not open (%d)\n", equipSection.c_str(), ini.c_str(), rc);
    return 1;
  }
  rc = ZRSCommOpen(host.get(), mode, ini.c_str(), hostSection.c_str(), onHostReceive, 0, nullptr, 0,
                   onTrace, 'H');
  if (rc < 0) {
    std::fprintf(stderr, "host side [%s] of %s did not open (%d)\n", hostSection.c_str(), ini.c_str(), rc);
    ZRSCommClose(equip.get(), 0);
    return 1;
  }
  ZRSCommLoadMDTable(equip.get(), 0);
  ZRSCommLoadMDTable(host.get(), 0);

  int failures = 0;
  const bool hsms = (host->secsmode & 1) != 0;
  if (hsms) {
    ZRSCommSendEx(host.get(), kZRSSendConnect, kDevice, 0, 0, nullptr, 0, nullptr, nullptr);
    rc = ZRSCommSendEx(host.get(), kZRSSendSelect, kDevice, 0, 0, nullptr, 0, nullptr, nullptr);
    if (rc < 0 || !waitFor([] { return g_hostSelected && g_equipSelected; })) {
      std::fprintf(stderr, "the host could not select the equipment (%d)\n", rc);
      ++failures;
    }
  }
  if (failures == 0) {
    int sent = 0;
    for (const std::string& name : messages) {
      rc = sendDefined(host.get(), name.c_str());
      if (rc < 0) {
        std::fprintf(stderr, "%s was not sent (%d)\n", name.c_str(), rc);
        ++failures;
        continue;
      }
      ++sent;
      if (!waitFor([sent] { return g_replies >= sent; })) {
        std::fprintf(stderr, "no reply to %s\n", name.c_str());
        ++failures;
      }
    }
    if (hsms) ZRSCommSendEx(host.get(), kZRSSendSeparate, kDevice, 0, 0, nullptr, 0, nullptr, nullptr);
  }
  ZRSCommClose(host.get(), 0);
  ZRSCommClose(equip.get(), 0);
  std::printf("%d message(s) answered, %d failure(s)\n", g_replies, failures);
  return failures == 0 ? 0 : 1;
}
