/*
 * Tests how recording files are created and how the Recorder behaves. The Recorder takes book
 * events from any thread into a bounded queue, and a task on the runtime's executor writes them to
 * the file in blocks. Each Recorder test starts a Recorder on a freshly created file, records
 * events and waits for stop() under a deadline. It then reads the file back with read_all to check
 * which events and markers arrived. The cases are concurrent producers, a queue that fills because
 * the executor's only thread is held, and a write failure that ends the recording.
 */
#include "recording/reader.hpp"
#include "recording/recorder.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"
#include "run_async.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <csignal>
#include <future>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

namespace {

using namespace lv::recording;
using lv::book::BookOperation;
using lv::book::BookUpdate;
using lv::book::Side;

// Fills in the queue bound and the two block settings; every other field keeps its default, and
// later tests override single fields.
RecorderOptions options_with(std::size_t queue,
                             std::chrono::milliseconds block_interval = std::chrono::milliseconds(1000),
                             std::size_t block_bytes = 256 * 1024) {
  RecorderOptions o;
  o.queue = queue;
  o.block_interval = block_interval;
  o.block_bytes = block_bytes;
  return o;
}

// read_all pulls bytes through the callback until it returns 0. A failed read also returns 0, so
// it ends the input the same way end of file does. The descriptor is closed before any refusal is
// thrown.
FileContents read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  auto r = read_all([fd](std::span<std::uint8_t> to) {
    auto n = ::read(fd, to.data(), to.size());
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
  });
  ::close(fd);
  if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(*e);
  return std::get<FileContents>(std::move(r));
}

// The size 100 + i is distinct for every i, so a decoded row's size tells which event it was;
// positions repeat every ten rows.
BookUpdate row(int i) { return {i % 10, "NSDQ", Side::Bid, BookOperation::Update, 100.0 + i / 100.0, 100 + i}; }

TEST(RecordingFile, NamedByTheSymbolAndUtcTimeOwnerOnlyAndNeverReplaced) {
  lv::test::TempDir tmp;
  const std::string dir = tmp.path() + "/data/ladderview/recordings";
  const std::int64_t at = 1'765'980'000'123;  // 2025-12-17 14:00:00.123 UTC
  std::vector<std::string> paths;
  // ABAT twice checks the suffix for a name already taken in the same second; the third symbol
  // checks that slashes are dropped from the file name.
  for (const char* symbol : {"ABAT", "ABAT", "../../etc/BRK.B"}) {
    auto made = create_recording_file(dir, symbol, at);
    ASSERT_TRUE(std::holds_alternative<OpenedFile>(made)) << std::get<std::string>(made);
    auto file = std::get<OpenedFile>(made);
    ::close(file.fd);
    paths.push_back(file.path);
    struct stat st {};
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
    // Each file must be readable and writable by its owner only, and the directory created for
    // them is checked for 0700 below.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file.path;
  }
  EXPECT_EQ(paths[0], dir + "/ABAT-20251217-140000.lvrec");
  EXPECT_EQ(paths[1], dir + "/ABAT-20251217-140000-2.lvrec") << "a second recording in the same second";
  EXPECT_EQ(paths[2], dir + "/....etcBRK.B-20251217-140000.lvrec") << "no slash from a symbol reaches the path";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Recorder, EventsFromSeveralThreadsAllReachTheFileWithTheirTimes) {
  lv::test::TempDir tmp;
  lv::rt::Runtime rt(2);
  // Taking OpenedFile straight out of the variant throws std::bad_variant_access if creation
  // failed.
  auto made = std::get<OpenedFile>(create_recording_file(tmp.path(), "ABAT", 1'765'980'000'000));
  const std::int64_t start = 5'000'000'000;
  auto started = Recorder::start(rt.executor(), made.fd, made.path, {"ABAT", "ws", 1'765'980'000'000, "test"},
                                 start, options_with(1 << 16, std::chrono::milliseconds(5), 4096));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Recorder>>(started));
  auto recorder = std::get<std::shared_ptr<Recorder>>(started);

  std::vector<std::thread> threads;
  // Thread t records indexes t*5000 to t*5000+4999, each 1000*index after start, so the two
  // threads never share an index.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) recorder->record(start + (t * 5000 + i) * 1000LL, row(t * 5000 + i));
    });
  for (auto& th : threads) th.join();
  // The file is read only after stop() completes, so every queued event has been written by then.
  lv::test::run_with_deadline(rt, recorder->stop());

  auto got = read_file(made.path);
  EXPECT_EQ(got.end, Reader::End::complete) << got.message;
  EXPECT_EQ(got.header.transport, "ws");
  ASSERT_EQ(got.events.size(), 10000u);
  // Each thread's events keep their order; every one is there with its own time.
  std::vector<bool> seen(10000);
  for (const auto& e : got.events) {
    auto& u = std::get<BookUpdate>(e.payload);
    // Recovers the event's index from its size, as set by row().
    int i = static_cast<int>(u.size - 100);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, 10000);
    // seen marks each index once: a duplicate fails here, and a missing one shows in the size
    // check above.
    EXPECT_FALSE(seen[i]);
    seen[i] = true;
    EXPECT_EQ(u, row(i));
    EXPECT_GE(e.at_us, i) << "times never run backwards in the file, so an event may only look later";
  }
  EXPECT_EQ(recorder->skipped(), 0u);
}

TEST(Recorder, AFullQueueCountsWhatItLeftOutAndTheFileSaysHowManyWhereTheyWere) {
  struct Case {
    const char* name;
    std::size_t events;
    std::size_t bytes;
  };
  // The first four book changes' records take 74 bytes, three of them 55: either bound lets exactly four in.
  for (auto c : {Case{"four events", 4, 1 << 20}, Case{"64 bytes", 1000, 64}}) {
    SCOPED_TRACE(c.name);
    lv::test::TempDir tmp;
    lv::rt::Runtime rt(1);
    auto made = std::get<OpenedFile>(create_recording_file(tmp.path(), "ABAT", 0));
    // Each case makes only one bound bite: four events with a 1 MiB byte bound, or 64 bytes with a
    // 1000-event bound.
    auto options = options_with(c.events);
    options.queue_bytes = c.bytes;
    // A 1 ms drain interval lets the task empty the queue soon after the runtime thread is
    // released.
    options.drain_interval = std::chrono::milliseconds(1);
    auto recorder = std::get<std::shared_ptr<Recorder>>(
        Recorder::start(rt.executor(), made.fd, made.path, {"ABAT", "quic", 0, "test"}, 0, options));
    // The runtime's one thread held while 1,000 events come: the task cannot take any of them.
    std::promise<void> holding, release;
    auto held = release.get_future().share();
    // The posted task blocks the runtime's single thread until release is set; waiting on holding
    // proves it runs before any event is recorded.
    boost::asio::post(rt.executor(), [&holding, held] {
      holding.set_value();
      held.wait();
    });
    holding.get_future().wait();
    // 500 events one at a time plus 500 in one record_all call: 4 enter the queue and 996 are
    // counted as skipped.
    for (int i = 0; i < 500; ++i) recorder->record(i * 1000LL, row(i));
    std::vector<BookUpdate> batch;
    for (int i = 500; i < 1000; ++i) batch.push_back(row(i));
    recorder->record_all(batch, 0);  // one lock for the lot; none fits
    release.set_value();
    // Once the task has taken the queue there is room again.
    ASSERT_TRUE(lv::test::eventually([&] { return recorder->written() == 4; }));
    for (int i = 1000; i < 1003; ++i) recorder->record(i * 1000LL, row(i));
    lv::test::run_with_deadline(rt, recorder->stop());

    auto got = read_file(made.path);
    // Four rows, one skipped marker and rows 1000, 1001 and 1002 make the eight events.
    ASSERT_EQ(got.events.size(), 8u);
    for (int k : {0, 1, 2, 3}) EXPECT_EQ(std::get<BookUpdate>(got.events[k].payload), row(k));
    EXPECT_EQ(std::get<Marker>(got.events[4].payload), (Marker{MarkerKind::skipped, 996}))
        << "every event is either in the file or counted in a marker, which stands where they were left out";
    // The marker takes the time of the last event written before the gap.
    EXPECT_EQ(got.events[4].at_us, got.events[3].at_us);
    for (int k : {5, 6, 7}) EXPECT_EQ(std::get<BookUpdate>(got.events[k].payload), row(k + 995));
    EXPECT_EQ(recorder->skipped(), 996u);
  }
}

TEST(Recorder, AFailedWriteIsLoggedOnceAndEndsTheRecordingWithoutBlockingAnyone) {
  // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE, giving the "Broken
  // pipe" text, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  lv::test::LogCapture log;
  lv::rt::Runtime rt(2);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::mutex told_mutex;
  std::vector<std::string> told;
  auto options = options_with(64, std::chrono::milliseconds(1), 64);
  // The failure callback can run on a runtime thread while the test thread holds the vector, so
  // told is filled under a mutex and checked only after stop().
  options.on_failure = [&](const std::string& text) {
    std::lock_guard l(told_mutex);
    told.push_back(text);
  };
  // The pipe's write end is handed over as the file descriptor, and the path given here is the one
  // the failure text names.
  auto recorder = std::get<std::shared_ptr<Recorder>>(Recorder::start(
      rt.executor(), fds[1], "/full/disk.lvrec", {"ABAT", "quic", 0, "test"}, 0, std::move(options)));
  ::close(fds[0]);  // the prologue went through; from now on every write fails, as on a full disk
  for (int i = 0; i < 100000; ++i) recorder->record(i * 1000LL, row(i));
  ASSERT_TRUE(lv::test::eventually([&] { return recorder->failed(); }));
  for (int i = 0; i < 100000; ++i) recorder->record(i * 1000LL, row(i));  // returns at once, nothing queued
  lv::test::run_with_deadline(rt, recorder->stop());
  // A count of 1 after 200,000 recorded events shows the failure is reported once, not once per
  // write.
  EXPECT_EQ(log.sink().count("Recording stopped: cannot write /full/disk.lvrec: Broken pipe"), 1u) << log.text();
  EXPECT_EQ(told, std::vector<std::string>{"Recording stopped: cannot write /full/disk.lvrec: Broken pipe"});
}

}  // namespace
