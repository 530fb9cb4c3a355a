// A trace's writer: the thread that takes the lines handed over by the
// threads that print and writes them in order, the places reserved in that
// order for lines composed later, and the jobs it composes itself (see "The
// writer" in internal/ZRWTraceInternal.h).
#include "internal/ZRWTraceInternal.h"

#include "ZRWFile.h"
#include "ZRWPlatform.h"
#include "ZRWSleep.h"
#include "ZRWString.h"
#include "ZRWThread.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <pthread.h>

namespace zrw_trace {

constinit thread_local PlaceFill t_fill;
constinit thread_local DirectLines* t_direct = nullptr;

bool closedByWriter(const TraceHandle& h) {
  const ZRWTraceWriter* w = load(h.writer, std::memory_order_acquire);
  return w != nullptr && load(w->own.owner) == 0;
}

namespace {

// Appends records to the writer's queue as one hand-over. Under w.m.
void queueRecords(ZRWTraceWriter& w, const char* records, std::size_t bytes) {
  w.queue.insert(w.queue.end(), records, records + bytes);
  ++w.handed;
  w.queued.store(w.queue.size(), std::memory_order_relaxed);
}

// The place numbered id, or places.end(). Under w.m.
std::deque<Place>::iterator placeOf(ZRWTraceWriter& w, uint64_t id) {
  const auto it = std::lower_bound(w.places.begin(), w.places.end(), id,
                                   [](const Place& p, uint64_t wanted) { return p.id < wanted; });
  return it != w.places.end() && it->id == id ? it : w.places.end();
}

// Whether a place's lines are still to be composed (by its thread, or by
// the writer's from its job). Under w.m.
bool anyPlaceOpen(const ZRWTraceWriter& w) {
  return std::any_of(w.places.begin(), w.places.end(),
                     [](const Place& p) { return !p.filled || p.compose != nullptr; });
}

// Writers are never freed but kept for the next open: a thread that still
// hands a line to a trace that another thread is closing (which callers must
// not do) then finds a writer that drops the line, never freed memory.
struct Registry {
  std::mutex m;
  std::vector<ZRWTraceWriter*> writers;  // those of open traces
  std::vector<ZRWTraceWriter*> spare;
};

Registry* g_registry = nullptr;
std::once_flag g_registryOnce;

void flushAllAtExit();

void forkPrepare() { g_registry->m.lock(); }
void forkParent() { g_registry->m.unlock(); }

// In the child only the forking thread lives: the writers' threads are gone,
// and the lines still queued are the parent's.
void forkChild() {
  new (&g_registry->m) std::mutex();
  for (ZRWTraceWriter* w : g_registry->spare) {
    new (&w->m) std::mutex();
    new (&w->drain) std::mutex();
    new (&w->done) std::condition_variable();
  }
  for (ZRWTraceWriter* w : g_registry->writers) {
    new (&w->m) std::mutex();
    new (&w->drain) std::mutex();
    new (&w->done) std::condition_variable();
    (void)w->thread.release();  // not joinable here; its handle is the parent's
    w->queue.clear();
    w->batch.clear();
    w->out.clear();
    w->queued.store(0);
    w->places.clear();
    w->spareRecords.clear();
    w->jobBytes = 0;
    w->handed = 0;
    w->written = 0;
    w->sleeping = false;
    w->stop = false;
    w->noThread = false;
  }
  t_fill = PlaceFill{};
  t_direct = nullptr;
}

Registry& registry() {
  std::call_once(g_registryOnce, [] {
    g_registry = new Registry;  // never destroyed: writers may outlive static destruction
    ::pthread_atfork(forkPrepare, forkParent, forkChild);
    std::atexit(flushAllAtExit);
  });
  return *g_registry;
}

// Takes the ID lines given last (copied when they were given) for the
// drain. Under w.drain.
void readIdLines(ZRWTraceWriter& w) {
  const ZRWLookingGuard guard(w.m);
  w.haveIdLines = w.idLinesGiven;
  w.idLines = w.givenIdLines;
}

void writeIdLines(ZRWTraceWriter& w, const char* extra, uint32_t extraLength, int64_t& size) {
  TraceHandle& h = w.own;
  // Under a named mutex they were read before it was taken; otherwise now,
  // when a new file needs them.
  if (!usesNamed(h)) readIdLines(w);
  if (!w.haveIdLines) return;
  int32_t line = 0;
  const char* source = nullptr;
  const char* idText = nullptr;
  if (extraLength > sizeof line) {
    std::memcpy(&line, extra, sizeof line);
    source = extra + sizeof line;
    idText = source + std::strlen(source) + 1;
  }
  if (effectiveLevel(h) < kIdLineLevel) return;
  const int32_t attribute = effectiveAttribute(h);
  const int32_t printFlags = effectivePrintFlags(h);
  const Moment moment = clockNow();
  const LineSource src{source, line, idText, "ID"};
  for (const std::string& text : w.idLines) {
    if (text.empty()) continue;
    LineBuffer out;
    composeLine(out, h, printFlags, moment, ':', src, kIdLineLevel);
    out.AppendText(text.c_str());
    out.EndAtWholeCharacter();
    if ((attribute & kZRWTraceToStdout) != 0) {
      std::fprintf(stdout, "%s\n", out.Data());
      std::fflush(stdout);
    }
    out.AppendNewline(newline(printFlags));
    w.out.append(out.Data(), out.Length());
    size += static_cast<int64_t>(out.Length());
  }
}

// The lines of a place, once its thread has composed them (or the wait has
// run out: its lines then go to the end of the queue when they come). Under
// w.drain.
std::vector<char> takePlace(ZRWTraceWriter& w, uint64_t id) {
  std::unique_lock lock(w.m);
  const auto deadline = std::chrono::steady_clock::now() + kPlaceWait;
  w.done.wait_until(lock, deadline, [&] {
    const auto it = placeOf(w, id);
    return it == w.places.end() || it->filled;
  });
  std::vector<char> records;
  const auto it = placeOf(w, id);
  if (it == w.places.end()) return records;
  records.swap(it->records);
  w.places.erase(it);
  return records;
}

// Keeps a place's buffer, once written, for a later place.
void givePlaceBack(ZRWTraceWriter& w, std::vector<char>&& records) {
  if (records.capacity() == 0 || records.capacity() > kSparePlaceBufferLimit) return;
  records.clear();
  const std::lock_guard lock(w.m);
  if (w.spareRecords.size() < kSparePlaceBuffers) w.spareRecords.push_back(std::move(records));
}

// A place whose lines the writer composes itself, taken out of the list.
struct PlaceJob {
  ZRWTraceComposeProc compose = nullptr;
  Moment moment;
  std::vector<char> bytes;
};

// The job of place id, when it has one (the place is then gone from the
// list). Under w.drain.
PlaceJob takeJob(ZRWTraceWriter& w, uint64_t id) {
  PlaceJob job;
  const ZRWLookingGuard guard(w.m);
  const auto it = placeOf(w, id);
  if (it == w.places.end() || it->compose == nullptr) return job;
  job.compose = it->compose;
  job.moment = it->moment;
  job.bytes.swap(it->records);
  w.places.erase(it);
  return job;
}

// Composes a place's lines from its job on this (the writer's) thread: they
// carry the place's time and go on to the file where the place stands as
// they are handed over. Then the job's room in the backlog is free again.
// false when the trace was closed under the batch. Under w.drain.
bool runJob(ZRWTraceWriter& w, uint64_t id, PlaceJob&& job,
            const std::function<bool(const char*, std::size_t)>& write) {
  // The job prints to the caller's record, by which its lines are known.
  DirectLines direct{w.trace, &write};
  t_fill = PlaceFill{w.trace, id, job.moment};
  t_direct = &direct;
  job.compose(job.bytes.data(), job.bytes.size());
  t_direct = nullptr;
  t_fill = PlaceFill{};
  {
    const ZRWLookingGuard guard(w.m);
    w.jobBytes -= std::min(w.jobBytes, job.bytes.size());
    ++w.jobsDone;
  }
  w.done.notify_all();  // room for the next job
  givePlaceBack(w, std::move(job.bytes));
  return direct.open;
}

// Calls f(head, line, extra) for each record of records, in order, until f
// gives false. false when f did.
template <typename F>
bool forEachRecord(const char* records, std::size_t bytes, F&& f) {
  std::size_t at = 0;
  while (at + sizeof(RecordHead) <= bytes) {
    RecordHead head{};
    std::memcpy(&head, records + at, sizeof head);
    const char* line = records + at + sizeof head;
    at += sizeof head + head.length + head.extra;
    if (!f(head, line, line + head.length)) return false;
  }
  return true;
}

// Writes the batch into the file, starting new files where a line asks for
// it, and the lines of each place where its number stands. Under w.drain.
void writeBatch(ZRWTraceWriter& w) {
  TraceHandle& h = w.own;
  int fd = load(h.fd, std::memory_order_acquire);
  if (fd <= 0 || load(h.owner) == 0) return;
  const int32_t attribute = effectiveAttribute(h);
  const bool dated = (attribute & kZRWTraceNamingMask) != 0;
  const int32_t limit = load(h.maxSize);
  const bool bySize = (attribute & kZRWTraceNumbered) != 0 && limit > 0;
  int64_t size = bySize ? fileSize(fd) : 0;
  w.out.clear();

  // One line into the file. false when the trace was closed under the batch
  // (the rest is lost with it).
  const auto writeLine = [&](const RecordHead& head, const char* line, const char* extra) {
    if ((head.flags & kRecordMayRotate) != 0) {
      bool next = false;
      if (dated && head.date != load(h.date)) {
        store(h.date, head.date);
        store(h.generation, -1);
        next = true;
      } else if (bySize && size > limit) {
        next = true;
      }
      if (next) {
        ZRWFileWriteAll(fd, w.out.data(), w.out.size());
        w.out.clear();
        if (rotate(h) != 0) return false;
        fd = load(h.fd, std::memory_order_acquire);
        size = fileSize(fd);
        writeIdLines(w, extra, (head.flags & kRecordIdSource) != 0 ? head.extra : 0, size);
      }
    }
    w.out.append(line, head.length);
    size += head.length;
    if (w.out.size() >= kWriteChunk) {
      ZRWFileWriteAll(fd, w.out.data(), w.out.size());
      w.out.clear();
    }
    return true;
  };
  const std::function<bool(const char*, std::size_t)> writeRecords = [&](const char* records,
                                                                          std::size_t bytes) {
    return forEachRecord(records, bytes, writeLine);
  };
  // A place holds lines only (no place is taken while one is filled).
  const bool open = forEachRecord(w.batch.data(), w.batch.size(), [&](const RecordHead& head, const char* line,
                                                                      const char* extra) {
    if ((head.flags & kRecordPlace) == 0) return writeLine(head, line, extra);
    uint64_t id = 0;
    std::memcpy(&id, extra, std::min<std::size_t>(sizeof id, head.extra));
    if (PlaceJob job = takeJob(w, id); job.compose != nullptr) return runJob(w, id, std::move(job), writeRecords);
    std::vector<char> records = takePlace(w, id);
    const bool more = forEachRecord(records.data(), records.size(), writeLine);
    givePlaceBack(w, std::move(records));
    return more;
  });
  if (!open) return;
  ZRWFileWriteAll(fd, w.out.data(), w.out.size());
  w.out.clear();
  if (w.out.capacity() > 4 * kWriteChunk) std::string().swap(w.out);
}

// Takes everything queued and writes it, for a caller that holds w.drain.
void drainHeld(ZRWTraceWriter& w) {
  TraceHandle& h = w.own;
  bool named = false;
  if (usesNamed(h)) {
    // The ID lines are read first, before the named mutex is held.
    readIdLines(w);
    if (w.named.open != 1) {
      char name[kFullPathSize];
      mutexName(h, name, sizeof name);
      ZRWResourceOpen(&w.named, kZRWResourceCreate, name);
    }
    // The queue is taken under the named mutex: a holder of ZRWTraceLock,
    // which holds that mutex too, has handed over all of its lines or none,
    // so no other process writes between them.
    named = lockNamed(h, w.named) == 0;
  }
  uint64_t upTo = 0;
  {
    const ZRWLookingGuard guard(w.m);
    w.batch.swap(w.queue);
    w.queue.clear();
    w.queued.store(0, std::memory_order_relaxed);
    upTo = w.handed;
  }
  w.done.notify_all();  // room again
  writeBatch(w);
  if (named) ZRWResourceUnlock(&w.named, 0);
  w.batch.clear();
  if (w.batch.capacity() > 2 * kQueueLimit) std::vector<char>().swap(w.batch);
  {
    const ZRWLookingGuard guard(w.m);
    w.written = std::max(w.written, upTo);
  }
  w.done.notify_all();
}

// drainHeld for a caller that does not hold w.drain. Any thread may drain;
// the writer thread does unless it could not be started.
void drainOnce(ZRWTraceWriter& w) {
  const std::lock_guard drainGuard(w.drain);
  drainHeld(w);
}

// Waits for lines to write: false when the writer is to end and nothing is
// left. While lines keep coming the thread naps: it looks again after a
// short while without being woken, so a message's lines cost the thread
// that hands them over no wake-up at all, and the writer one per nap
// however many messages go by meanwhile. After a run of naps that found
// nothing it sleeps until it is woken (an idle trace costs no time), and the
// next line wakes it.
//
// It sleeps on a wake-up word rather than a condition variable: a thread
// woken from a condition variable takes its mutex back marked as contended,
// so every wake-up cost one more system call when the writer let go of it.
bool waitForLines(ZRWTraceWriter& w) {
  std::unique_lock lock(w.m);
  int naps = 0;
  while (w.queue.empty()) {
    if (w.stop) return false;
    const bool nap = naps < kNapsBeforeSleep;
    // Only a sleep is ended by a waker: a nap ends by itself.
    w.sleeping = !nap;
    // A waker changes the word after it has seen `sleeping` under the lock,
    // so a wake-up between here and the sleep ends the sleep at once.
    const uint32_t seen = std::atomic_ref<uint32_t>(w.wakeWord).load(std::memory_order_acquire);
    lock.unlock();
    const auto until =
        nap ? std::chrono::steady_clock::now() + kNap : std::chrono::steady_clock::time_point::max();
    if (!ZRWThreadWaitWord(&w.wakeWord, seen, until, false)) {
      ZRWSleepMs(1);  // no such wait on this system: look again shortly rather than spin
    }
    lock.lock();
    if (nap) ++naps;
  }
  w.sleeping = false;
  return true;
}

// Wakes the writer's thread (whoever saw it sleeping, or the close).
void wakeWriter(ZRWTraceWriter& w) {
  std::atomic_ref<uint32_t>(w.wakeWord).fetch_add(1, std::memory_order_release);
  ZRWThreadWakeWord(&w.wakeWord, 1, false);
}

// Whether the writer's backlog is large enough that a nap would let it
// fill (the message path then waits for room): the writer starts on it now.
// Under w.m.
bool heavyBacklog(const ZRWTraceWriter& w) {
  return w.jobBytes + w.queue.size() >= kQueueLimit / 4;
}

// Ends the writer's sleep or nap now, for a caller about to wait for it: a
// nap would otherwise hold the caller for the rest of it. Under w.m.
void hurryWriter(ZRWTraceWriter& w) {
  w.sleeping = false;
  wakeWriter(w);
}

void writerMain(ZRWTraceWriter* w) {
  while (waitForLines(*w)) drainOnce(*w);
}

// Starts the writer's thread when there is none yet. Under w.m.
void startThread(ZRWTraceWriter& w) {
  if (w.thread != nullptr || w.noThread) return;
  try {
    w.thread = std::make_unique<std::thread>(writerMain, &w);
  } catch (const std::exception&) {
    w.noThread = true;  // the callers write themselves
  }
}

}  // namespace

ZRWTraceWriter* newWriter(TraceHandle& h) {
  Registry& r = registry();
  const std::lock_guard guard(r.m);
  ZRWTraceWriter* w = nullptr;
  if (!r.spare.empty()) {
    w = r.spare.back();
    r.spare.pop_back();
  } else {
    w = new (std::nothrow) ZRWTraceWriter;
    if (w == nullptr) return nullptr;
  }
  {
    const std::lock_guard writerGuard(w->m);
    w->trace = &h;
    w->givenIdLines.clear();
    w->idLinesGiven = false;
    w->handed = 0;
    w->written = 0;
    w->sleeping = false;
    w->noThread = false;
    w->stop = false;
  }
  r.writers.push_back(w);
  return w;
}

bool isRegistered(const ZRWTraceWriter* w) {
  if (w == nullptr || g_registry == nullptr) return false;
  const std::lock_guard guard(g_registry->m);
  return std::find(g_registry->writers.begin(), g_registry->writers.end(), w) != g_registry->writers.end();
}

// Waits until everything handed over so far is in the file, or the deadline

namespace {

// has passed. false on the deadline.
bool flushWriter(ZRWTraceWriter& w, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(w.m);
  const uint64_t target = w.handed;
  if (w.thread == nullptr) {
    lock.unlock();
    drainOnce(w);
    return true;
  }
  // Lines whose holder has not let go of the wake-up, or a writer napping.
  if (!w.queue.empty()) hurryWriter(w);
  return w.done.wait_until(lock, deadline, [&] { return w.written >= target; });
}

}  // namespace

int32_t endWriter(ZRWTraceWriter* w) {
  {
    Registry& r = registry();
    const std::lock_guard guard(r.m);
    std::erase(r.writers, w);
  }
  std::unique_ptr<std::thread> thread;
  {
    const ZRWLookingGuard guard(w->m);
    w->stop = true;
    thread = std::move(w->thread);
  }
  wakeWriter(*w);
  if (thread != nullptr) thread->join();
  if (w->queued.load() != 0) drainOnce(*w);  // no thread took them
  {
    const std::lock_guard drainGuard(w->drain);
    if (w->named.open == 1) ZRWResourceClose(&w->named, 0);
    std::vector<char>().swap(w->batch);
    std::string().swap(w->out);
    w->idLines.clear();
  }
  {
    const ZRWLookingGuard guard(w->m);
    std::vector<char>().swap(w->queue);
    w->queued.store(0);
    w->places.clear();
    w->spareRecords.clear();
    w->jobBytes = 0;
  }
  const int32_t fd = load(w->own.fd);
  Registry& r = registry();
  const std::lock_guard guard(r.m);
  r.spare.push_back(w);
  return fd;
}

namespace {

void flushAllAtExit() {
  Registry& r = *g_registry;
  const auto deadline = std::chrono::steady_clock::now() + kExitFlushWait;
  const std::lock_guard guard(r.m);
  for (ZRWTraceWriter* w : r.writers) flushWriter(*w, deadline);
}

// Has the lines a thread handed over while it held the writer's wake-up
// written, now that it has let go: by the writer's thread, which it wakes,
// or with `here` by the calling thread itself when the writer is asleep and
// no other thread is writing. Writing costs the caller one system call where
// a wake-up costs it one and the writer's thread two more and a switch of
// threads each way; a caller whose urgent step is done (the frame sent, the
// message passed on) spends that time better than the machine would. The
// writer's thread is left to wake for a trace shared between processes (its
// lock may wait on another process) and for a caller that holds the trace's
// lock.
void wakeWhenReleased(TraceHandle& h, bool here) {
  ZRWTraceWriter* w = load(h.writer, std::memory_order_acquire);
  if (w == nullptr) return;
  if (here && !usesNamed(h) && !holdsAny(h)) {
    std::unique_lock drainGuard(w->drain, std::try_to_lock);
    if (drainGuard.owns_lock()) {
      bool idle = false;
      {
        // Never wait here for another thread's place: the writer does.
        const ZRWLookingGuard guard(w->m);
        idle = w->sleeping && !w->stop && !anyPlaceOpen(*w);
      }
      // Lines handed over meanwhile by threads without a hold woke the
      // writer, which then waits for this drain and writes what is left.
      if (idle) {
        drainHeld(*w);
        return;
      }
    }
  }
  bool wake = false;
  {
    const ZRWLookingGuard guard(w->m);
    wake = w->sleeping && !w->queue.empty();
    if (wake) w->sleeping = false;
  }
  if (wake) wakeWriter(*w);
}

// The writer of a trace that takes places now (its record in h), or null:
// not for a trace that is not open, shared between processes (its lock may
// wait on another process) or shown on the standard output (lines composed
// later would come out of their order there), nor while the calling thread
// fills a place.
ZRWTraceWriter* placeTaker(ZRWTraceRef trace, TraceHandle*& h) {
  h = findOpen(trace);
  if (h == nullptr || t_fill.trace != nullptr || usesNamed(*h) || load(h->fd) <= 0) return nullptr;
  if ((effectiveAttribute(*h) & kZRWTraceToStdout) != 0) return nullptr;
  return load(h->writer, std::memory_order_acquire);
}

// An emptied place buffer when one is kept. Under w.m.
std::vector<char> spareBuffer(ZRWTraceWriter& w) {
  std::vector<char> buffer;
  if (!w.spareRecords.empty()) {
    buffer = std::move(w.spareRecords.back());
    w.spareRecords.pop_back();
  }
  return buffer;
}
// Takes the next place in the trace's order, stamped where it stands, as
// lines are, and returns its number. Under w.m.
uint64_t queuePlace(ZRWTraceWriter& w, Place&& place) {
  place.id = ++w.lastPlace;
  place.moment = clockNow();
  const uint64_t id = place.id;
  const int32_t date = place.moment.date;
  w.places.push_back(std::move(place));
  // The place's record: no line, its number behind the head.
  const RecordHead head{0, sizeof id, date, kRecordPlace};
  char record[sizeof head + sizeof id];
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + sizeof head, &id, sizeof id);
  queueRecords(w, record, sizeof record);
  return id;
}

// Waits until the writer's backlog of jobs has room for bytes more (a job
// always fits an empty backlog). false, for the caller to compose the lines
// itself, when this thread holds the trace's lock (the writer may be waiting
// for it), when the trace is closing, or when the writer has finished no job
// for a whole place wait (it may be waiting for a lock the caller holds).
// Under w.m, held by lock.
bool waitForJobRoom(const TraceHandle& h, ZRWTraceWriter& w, std::unique_lock<std::mutex>& lock,
                    std::size_t bytes) {
  const auto room = [&] { return w.jobBytes == 0 || w.jobBytes + bytes <= kQueueLimit; };
  if (room()) return true;
  if (holdsLock(h)) return false;
  for (;;) {
    if (w.stop || w.thread == nullptr) return false;
    hurryWriter(w);  // jobs held back by a hold of this thread, or a nap
    const uint64_t seen = w.jobsDone;
    if (!w.done.wait_for(lock, kPlaceWait, [&] { return room() || w.stop || w.jobsDone != seen; })) return false;
    if (room()) return true;
  }
}

// Waits while the queue is over its limit, unless this thread holds the
// trace's lock (the writer may be waiting for it).
void waitForRoom(const TraceHandle& h, ZRWTraceWriter& w) {
  if (w.queued.load(std::memory_order_relaxed) < kQueueLimit || holdsAny(h)) return;
  std::unique_lock lock(w.m);
  if (w.queue.size() >= kQueueLimit) hurryWriter(w);
  while (w.queue.size() >= kQueueLimit && w.thread != nullptr && !w.stop) w.done.wait(lock);
}

// Gives the lines of records that carry the clock's time the time of now,
// read under the writer's queue lock: lines are stamped in the order they
// take their places in the queue, so a file's time never runs backwards
// however the threads that composed them were scheduled. Under w.m.
void stampOnQueueing(char* records, std::size_t bytes) {
  bool any = false;
  Moment now;
  std::size_t at = 0;
  while (at + sizeof(RecordHead) <= bytes) {
    RecordHead head{};
    std::memcpy(&head, records + at, sizeof head);
    if ((head.flags & kRecordClockTime) != 0) {
      if (!any) {
        now = clockNow();
        any = true;
        if (!fixedWidth(now)) return;
      }
      restampLine(records + at + sizeof head, now, (head.flags & kRecordMillis) != 0);
      head.date = now.date;
      std::memcpy(records + at, &head, sizeof head);
    }
    at += sizeof head + head.length + head.extra;
  }
}

}  // namespace

void handOver(TraceHandle& h, char* records, std::size_t bytes, int32_t lineFlags) {
  ZRWTraceWriter* w = load(h.writer, std::memory_order_acquire);
  if (w == nullptr || bytes == 0) return;
  if (t_direct != nullptr && t_direct->trace == &h) {
    // Lines of a job the writer's thread composes: on to the file.
    DirectLines& direct = *t_direct;
    if (direct.open) direct.open = (*direct.write)(records, bytes);
    return;
  }
  if (t_fill.trace == &h) {
    // Lines composed for a place: they wait there for the end of the fill,
    // which wakes the writer (a place gone after a long wait takes no more:
    // the lines then go to the end of the queue).
    const ZRWLookingGuard guard(w->m);
    const auto it = placeOf(*w, t_fill.id);
    if (it != w->places.end()) {
      it->records.insert(it->records.end(), records, records + bytes);
      return;
    }
  }
  waitForRoom(h, *w);
  const bool local = usesLock(h) && (lineFlags & kZRWTraceLockHeld) == 0 && ZRWThreadLock(&h.lock, 0) == 0;
  // A holder of the writer's wake-up wakes the writer once, when it lets go:
  // the lines it hands over meanwhile (a message's) cost one wake-up, after
  // the step the hold covers.
  HeldLevels* const holder = wakeHolder(h);
  bool wake = false;
  bool inline_ = false;
  {
    const ZRWLookingGuard guard(w->m);
    if (w->stop) {  // the trace is being closed under this caller
      if (local) ZRWThreadUnlock(&h.lock, 0);
      return;
    }
    stampOnQueueing(records, bytes);
    queueRecords(*w, records, bytes);
    startThread(*w);
    inline_ = w->noThread;
    const bool heavy = heavyBacklog(*w);
    if (holder == nullptr || heavy) {
      wake = w->sleeping || heavy;
      w->sleeping = false;
    }
  }
  if (holder != nullptr) holder->wakeWriter = true;
  if (local) ZRWThreadUnlock(&h.lock, 0);
  if (wake) wakeWriter(*w);
  if (inline_) drainOnce(*w);
}

void appendRecord(std::string& out, const TraceHandle& h, const LineBuffer& line, int32_t date, uint32_t flags,
                  const LineSource& src) {
  const bool mayRotate = (flags & kRecordMayRotate) != 0;
  RecordHead head{static_cast<uint32_t>(line.Length()), 0, date, flags};
  if (!mayRotate || load(h.idLines) == nullptr) {
    // Most lines: the head and the line.
    const std::size_t at = out.size();
    out.resize(at + sizeof head + head.length);
    std::memcpy(out.data() + at, &head, sizeof head);
    std::memcpy(out.data() + at + sizeof head, line.Data(), line.Length());
    return;
  }
  const char* source = src.source != nullptr ? ZRWStringFileName(src.source) : "unknown";
  const char* idText = src.idText != nullptr ? src.idText : "";
  const std::size_t sourceLength = ::strnlen(source, 16);
  const std::size_t idLength = ::strnlen(idText, kZRWTraceLineMax);
  head.flags |= kRecordIdSource;
  head.extra = static_cast<uint32_t>(sizeof(int32_t) + sourceLength + 1 + idLength + 1);
  const std::size_t at = out.size();
  out.resize(at + sizeof head + head.length + head.extra);
  char* p = out.data() + at;
  std::memcpy(p, &head, sizeof head);
  p += sizeof head;
  std::memcpy(p, line.Data(), line.Length());
  p += line.Length();
  std::memcpy(p, &src.line, sizeof src.line);
  p += sizeof src.line;
  std::memcpy(p, source, sourceLength);
  p[sourceLength] = '\0';
  p += sourceLength + 1;
  std::memcpy(p, idText, idLength);
  p[idLength] = '\0';
}

}  // namespace zrw_trace

using namespace zrw_trace;

int ZRWTraceFlush(ZRWTraceRef trace, int32_t milliseconds) {
  TraceHandle* h = findOpen(trace);
  if (h == nullptr) return kBadTrace;
  ZRWTraceWriter* w = load(h->writer, std::memory_order_acquire);
  if (w == nullptr) return 0;  // every line went straight to the file
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  return flushWriter(*w, deadline) ? 0 : -zrw_errno::kETIMEDOUT;
}

// ---- Holds and places -----------------------------------------------------------------------------

int ZRWTraceHoldWake(ZRWTraceRef trace, int hold) {
  if (hold == kZRWTraceHoldTake) {
    TraceHandle* h = findOpen(trace);
    if (h == nullptr) return kBadTrace;
    countHeld(*h, 0, 0, 1);
    return 0;
  }
  // A hold ends even when the trace was closed (or closed and opened again)
  // meanwhile by another thread: it must not outlive its scope.
  TraceHandle* h = find(trace);
  if (h == nullptr) return kBadTrace;
  const bool held = wakeHolder(*h) != nullptr;
  if (held && countHeld(*h, 0, 0, -1) && findOpen(trace) != nullptr) {
    wakeWhenReleased(*h, hold == kZRWTraceHoldEndHere);
  }
  return findOpen(trace) != nullptr ? 0 : kBadTrace;
}

uint64_t ZRWTraceReservePlace(ZRWTraceRef trace) {
  TraceHandle* h = nullptr;
  ZRWTraceWriter* w = placeTaker(trace, h);
  if (w == nullptr) return 0;
  const ZRWLookingGuard guard(w->m);
  if (w->stop || w->noThread || w->thread == nullptr) return 0;
  Place place;
  place.records = spareBuffer(*w);
  return queuePlace(*w, std::move(place));
}

uint64_t ZRWTraceReserveComposed(ZRWTraceRef trace, ZRWTraceComposeProc compose, const void* head,
                                 std::size_t headBytes, const void* body, std::size_t bodyBytes) {
  TraceHandle* h = nullptr;
  ZRWTraceWriter* w = compose != nullptr ? placeTaker(trace, h) : nullptr;
  if (w == nullptr) return 0;
  const std::size_t bytes = headBytes + bodyBytes;
  Place place;
  {
    std::unique_lock lock(w->m);
    if (!w->stop) startThread(*w);
    if (w->stop || w->noThread || w->thread == nullptr || !waitForJobRoom(*h, *w, lock, bytes)) return 0;
    w->jobBytes += bytes;
    place.records = spareBuffer(*w);
  }
  // The copy is made outside the queue's lock (and without filling the
  // buffer first); the place is taken after it.
  bool copied = true;
  try {
    place.records.reserve(bytes);
    const auto* headBytesAt = static_cast<const char*>(head);
    const auto* bodyBytesAt = static_cast<const char*>(body);
    if (headBytes > 0) place.records.insert(place.records.end(), headBytesAt, headBytesAt + headBytes);
    if (bodyBytes > 0) place.records.insert(place.records.end(), bodyBytesAt, bodyBytesAt + bodyBytes);
  } catch (const std::bad_alloc&) {
    copied = false;
  }
  place.filled = true;
  place.compose = compose;
  HeldLevels* const holder = wakeHolder(*h);
  uint64_t id = 0;
  bool wake = false;
  {
    const ZRWLookingGuard guard(w->m);
    if (!copied || w->stop || w->thread == nullptr) {
      w->jobBytes -= std::min(w->jobBytes, bytes);
      return 0;
    }
    id = queuePlace(*w, std::move(place));
    // The job is ready: a holder of the wake-up wakes the writer when it lets
    // go, anyone else now; a large backlog is never left for a nap.
    const bool heavy = heavyBacklog(*w);
    if (holder == nullptr || heavy) {
      wake = w->sleeping || heavy;
      w->sleeping = false;
    }
  }
  if (holder != nullptr) holder->wakeWriter = true;
  if (wake) wakeWriter(*w);
  return id;
}

int ZRWTraceFillPlace(ZRWTraceRef trace, uint64_t place, int fill) {
  TraceHandle* h = find(trace);
  if (h == nullptr || place == 0) return kBadTrace;
  if (fill != 0) {
    if (t_fill.trace != nullptr) return kBadTrace;  // one place at a time
    ZRWTraceWriter* w = load(h->writer, std::memory_order_acquire);
    if (w == nullptr) return kBadTrace;
    const ZRWLookingGuard guard(w->m);
    const auto it = placeOf(*w, place);
    // A place gone (the drain waited too long for it) takes no lines: they
    // are composed as any others.
    if (it == w->places.end() || it->filled) return 0;
    t_fill = PlaceFill{h, place, it->moment};
    return 0;
  }
  // The end holds even when the trace was closed meanwhile.
  if (t_fill.trace == h && t_fill.id == place) t_fill = PlaceFill{};
  ZRWTraceWriter* w = load(h->writer, std::memory_order_acquire);
  if (w == nullptr) return kBadTrace;
  bool wake = false;
  {
    const ZRWLookingGuard guard(w->m);
    const auto it = placeOf(*w, place);
    if (it != w->places.end()) it->filled = true;
    // The place's lines are the writer's now: a holder of the wake-up wakes
    // it when it lets go, anyone else now.
    if (HeldLevels* const holder = wakeHolder(*h); holder != nullptr) {
      holder->wakeWriter = true;
    } else {
      wake = w->sleeping;
      w->sleeping = false;
    }
  }
  w->done.notify_all();  // a drain waiting for the place
  if (wake) wakeWriter(*w);
  return findOpen(trace) != nullptr ? 0 : kBadTrace;
}
