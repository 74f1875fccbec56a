// The whole road of a transfer, sender disk to receiver disk, between two installations on
// loopback: the sender queues the send, the receiver's user accepts as soon as the offer shows,
// and the time runs from the queueing to the receiver's job being done with everything in its
// download folder. Against references measured in the same run, each right before the transfer
// it is compared with, so that a machine whose speed drifts (a shared virtual machine) slows both
// alike: `scp` of the same data through an ssh server on loopback that this program starts (the
// single file with aes128-gcm, the folder with `scp -r`), and the raw figure of one QUIC stream,
// the median of bench_p2p's one-stream case (run here as a child program).
//
// Capability levels: the sender's side is capped before its endpoint task starts; level 1 sends
// kind 2, level 3 kind 4 (kind 5 when an image item gives a preview), level 4 the reliable kind 6.
// Data: 1 GiB in one file of 256 KiB blocks alternating between text and random bytes, and a
// folder of 10,000 files of 4 KiB, which the road sends as 10,000 picked files (a picked folder
// would be one more item than a send may hold) and scp copies as the folder. The resume case
// interrupts a level-4 transfer of the 1 GiB file once the receiver's checkpoint holds 900 MiB, by
// stopping the sender's endpoint task, and times the restarted sender until the receiver is done;
// its reference is a full level-4 transfer of the same file on the same road just before.
//
// Counters: MiB_per_s; scp_MiB_per_s and vs_scp, and for the 1 GiB file raw_MiB_per_s and
// vs_raw: the reference of the same repetition and the rate over it; kind, the offer kind the
// link gave; cpu_pct, the CPU time of both sides over the time, in percent of one core. Resume:
// full_s, resume_s and vs_full, the one over the other. Read the medians. Goals (read, not
// asserted): the 1 GiB file at vs_scp >= 1 and vs_raw >= 0.70; the small files at vs_scp >= 3;
// the resume at vs_full < 0.5.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "files/receive.hpp"
#include "model/friends.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/queue_send.hpp"
#include "net/reliable/send.hpp"
#include "support/run_task.hpp"
#include "support/sandbox.hpp"
#include "support/two_installations.hpp"

extern char** environ;

namespace ostrel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Installation;
using testing::TwoInstallations;

constexpr int REPEATS = 3;
constexpr std::uint64_t BIG_SIZE = std::uint64_t{1} << 30;
constexpr std::size_t BLOCK = 262'144;
constexpr int SMALL_FILES = 10'000;
constexpr std::size_t SMALL_SIZE = 4096;
constexpr std::uint64_t INTERRUPT_AT = std::uint64_t{900} << 20;
constexpr auto OFFER_LIMIT = 30s;      // queueing to the offer showing at the receiver
constexpr auto TRANSFER_LIMIT = 300s;  // the answer to the receiver's job ending

// A 1 x 1 GIF: an image item, so that a link with previews sends one.
constexpr unsigned char PIXEL_GIF[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                       0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double mib_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / (1 << 20); }

// CPU seconds of this process (both installations) so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// --- child programs --------------------------------------------------------------------------

// Starts `argv` (looked up in PATH when it has no slash) with stdout and stderr appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

// Runs `argv` to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t pid = spawn(argv, log);
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string last_lines(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 400 ? all.substr(all.size() - 400) : all;
}

// --- the data ----------------------------------------------------------------------------------

// Block `index`: text when even, random bytes when odd.
void fill(std::span<std::uint8_t> block, std::size_t index, std::mt19937_64& random) {
  static constexpr std::string_view LINE = "a line of text that repeats, as logs and documents do, 0123456789\n";
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = index % 2 == 0 ? static_cast<std::uint8_t>(LINE[(i + index) % LINE.size()])
                              : static_cast<std::uint8_t>(random());
  }
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string small_name(int i) { return "file-" + std::to_string(i) + ".bin"; }

struct Data {
  testing::Sandbox dir;
  fs::path big = dir / "big.bin";
  fs::path tree = dir / "many";
  fs::path picture = dir / "pixel.gif";

  Data() {
    std::mt19937_64 random(42);
    std::vector<std::uint8_t> block(BLOCK);
    {
      std::ofstream out(big, std::ios::binary);
      for (std::size_t i = 0; i < BIG_SIZE / BLOCK; ++i) {
        fill(block, i, random);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
      }
    }
    fs::create_directories(tree);
    block.resize(SMALL_SIZE);
    for (int i = 0; i < SMALL_FILES; ++i) {
      fill(block, static_cast<std::size_t>(i), random);
      write_bytes(tree / small_name(i), block);
    }
    write_bytes(picture, PIXEL_GIF);
  }
};

const Data& data() {
  static Data the_data;
  return the_data;
}

// --- the ssh server of the references ----------------------------------------------------------

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

std::uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_tcp(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(port);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return connected;
}

// sshd on 127.0.0.1 with a fresh host key, accepting one fresh client key.
class SshServer {
 public:
  SshServer() {
    const fs::path host_key = dir_ / "host_key";
    if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}, log_) ||
        !run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_}, log_)) {
      error_ = "ssh-keygen failed: " + last_lines(log_);
      return;
    }
    fs::copy_file(key_.string() + ".pub", dir_ / "authorized_keys");
    const fs::path config = dir_ / "sshd_config";
    std::ofstream(config) << "ListenAddress 127.0.0.1\n"
                          << "HostKey " << host_key.string() << "\n"
                          << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
                          << "PubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                          << "PermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\nPidFile none\n"
                          << "LogLevel ERROR\nSubsystem sftp internal-sftp\n";
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);
    port_ = free_tcp_port();
    pid_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config, "-p", std::to_string(port_)}, log_);
    if (pid_ < 0 || !TwoInstallations::wait_until([&] { return accepts_tcp(port_); }, 10s)) {
      error_ = "sshd did not start: " + last_lines(log_);
    }
    const passwd* user = getpwuid(getuid());
    user_ = user != nullptr ? user->pw_name : "root";
  }
  ~SshServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& error() const { return error_; }

  // Copies `source` into a fresh folder with scp and `options`; the seconds it took, or a
  // negative value on failure.
  double copy(const fs::path& source, const std::vector<std::string>& options) {
    const fs::path target = dir_ / "received";
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::create_directories(target);
    std::vector<std::string> argv{"scp", "-q", "-B"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                             "LogLevel=ERROR", "-i", key_.string(), "-P", std::to_string(port_), source.string(),
                             user_ + "@127.0.0.1:" + target.string() + "/"});
    ::sync();
    const auto started = Clock::now();
    const bool good = run(argv, log_);
    const double seconds = seconds_since(started);
    fs::remove_all(target, ignored);
    return good ? seconds : -1;
  }
  std::string log() const { return last_lines(log_); }

 private:
  testing::Sandbox dir_;
  fs::path log_ = dir_ / "log";
  fs::path key_ = dir_ / "client_key";
  std::string user_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

std::unique_ptr<SshServer> ssh_server;

// The rate of one scp copy of `source`, or why there is none.
Result<double> scp_rate(const fs::path& source, std::uint64_t bytes, const std::vector<std::string>& options) {
  if (!ssh_server) ssh_server = std::make_unique<SshServer>();
  if (!ssh_server->error().empty()) return fail(ssh_server->error());
  const double seconds = ssh_server->copy(source, options);
  if (seconds < 0) return fail("scp failed: " + ssh_server->log());
  return mib_per_s(bytes, seconds);
}

// --- the raw one-stream figure -----------------------------------------------------------------

// The median of bench_p2p's one-stream case (five repetitions), or why there is none.
Result<double> raw_rate() {
  testing::Sandbox dir;
  const fs::path out = dir / "p2p.json";
  if (!run({OSTREL_BENCH_P2P, "--benchmark_filter=^QuicOneStream", "--benchmark_report_aggregates_only=true",
            "--benchmark_out_format=json", "--benchmark_out=" + out.string()},
           dir / "log")) {
    return fail("bench_p2p failed: " + last_lines(dir / "log"));
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  if (auto parsed = json::parse_strict(text.str()); parsed && parsed->contains("benchmarks")) {
    for (const auto& entry : (*parsed)["benchmarks"]) {
      if (entry.value("aggregate_name", "") == "median" && entry.contains("MiB_per_s")) {
        return entry["MiB_per_s"].get<double>();
      }
    }
  }
  return fail("bench_p2p gave no median rate");
}

// --- the road ----------------------------------------------------------------------------------

// Names `side` and makes `other` its friend, saved, so that a restarted side still knows it.
Status befriend(Installation& side, const std::string& name, const Installation& other, const std::string& other_name) {
  return ostrel::testing::run_task(model::edit_profile(*side.core, [&](model::Profile& profile) {
    profile.name = name;
    profile.contacts[other.id] = model::Contact{other_name, model::ContactStatus::Friend, std::nullopt};
    return Status{};
  }));
}

std::string describe(Installation& side, const std::string& id) {
  auto state = side.core->lock();
  const model::Job* job = model::find_job(*state, id);
  if (job == nullptr) return side.label + ": no job";
  return side.label + ": " + std::string(model::phase_name(job->phase())) + (job->view.paused ? " (paused)" : "") +
         (job->view.error ? ", " + *job->view.error : "");
}

bool ended(Installation& side, const std::string& id) {
  auto state = side.core->lock();
  const model::Job* job = model::find_job(*state, id);
  return job != nullptr && !job->active();
}

// Each side on a runtime of its own with the program's thread counts, as two programs would be.
testing::RuntimeThreads road_threads() { return {0, 0, true}; }

// Two friends online, the sender (a) capped at `level`.
struct Road {
  TwoInstallations two{nullptr, road_threads()};
  std::string error;

  explicit Road(int level) {
    if (!befriend(two.a, "Ann", two.b, "Bob") || !befriend(two.b, "Bob", two.a, "Ann")) {
      error = "the friendship was not saved";
      return;
    }
    two.a.core->lock()->hello_level = level;
    two.start(two.a);
    two.start(two.b);
    if (!TwoInstallations::wait_until([&] { return two.a.shows_online(two.b.id) && two.b.shows_online(two.a.id); },
                                      20s)) {
      error = "the friends did not see each other online";
    }
  }

  // The offer kind the sender's link gives for an offer with or without previews.
  int kind(bool previews) {
    auto state = two.a.core->lock();
    auto link = state->links.find(two.b.id);
    if (link == state->links.end()) return 0;
    const model::Capabilities& caps = link->second.caps;
    return reliable::offer_kind(
        {.previews = previews && caps.previews, .compression = caps.compression, .modern = caps.modern});
  }

  struct Jobs {
    std::string sent, offer;
  };

  // Queues `paths` from a to b and accepts the offer once it shows at b.
  Result<Jobs> offer(std::vector<fs::path> paths) {
    auto sent = two.run(queue_send(two.a.core, SendRequest{two.b.id, std::move(paths), "", 12, std::nullopt}));
    if (!sent) return fail("queue_send: " + sent.error().describe());
    std::string offer;
    TwoInstallations::wait_until(
        [&] {
          auto state = two.b.core->lock();
          for (const auto& job : state->jobs) {
            if (job.phase() == model::Phase::Incoming) offer = job.id();
          }
          return !offer.empty();
        },
        OFFER_LIMIT);
    if (offer.empty()) return fail("the offer did not show at the receiver; " + describe(two.a, *sent));
    if (auto answered = model::answer_offer(*two.b.core, offer, true); !answered) {
      return fail("answer_offer: " + answered.error().describe());
    }
    return Jobs{*sent, offer};
  }

  // Waits for b's job to end; its saved path when it is done, else why not.
  Result<fs::path> received(const Jobs& jobs) {
    if (!TwoInstallations::wait_until([&] { return ended(two.b, jobs.offer); }, TRANSFER_LIMIT)) {
      return fail("the transfer did not end in time; " + describe(two.b, jobs.offer) + "; " + describe(two.a, jobs.sent));
    }
    auto state = two.b.core->lock();
    const model::Job* job = model::find_job(*state, jobs.offer);
    if (job->phase() != model::Phase::Done || !job->view.path) {
      state.unlock();
      return fail(describe(two.b, jobs.offer) + "; " + describe(two.a, jobs.sent));
    }
    return *job->view.path;
  }

  // Waits for b's job to end done, then for a's, and removes what b saved: the seconds from
  // `started` to b's job done, or why the transfer did not end well.
  Result<double> finish(const Jobs& jobs, Clock::time_point started) {
    auto saved = received(jobs);
    const double seconds = seconds_since(started);
    if (!saved) return std::unexpected(saved.error());
    const bool sent = TwoInstallations::wait_until([&] { return ended(two.a, jobs.sent); }, 30s);
    std::error_code ignored;
    fs::remove_all(*saved, ignored);
    if (!sent) return fail("the sender's job did not end; " + describe(two.a, jobs.sent));
    return seconds;
  }
};

enum class Payload { File, FileAndPicture, SmallFiles };

struct RoadCase {
  const char* name;
  int level;
  Payload payload;
};

constexpr RoadCase ROAD_CASES[] = {
    {"Road/level1/file", 1, Payload::File},
    {"Road/level1/small_files", 1, Payload::SmallFiles},
    {"Road/level3/file", 3, Payload::File},
    {"Road/level3/file_and_picture", 3, Payload::FileAndPicture},
    {"Road/level3/small_files", 3, Payload::SmallFiles},
    {"Road/level4/file", 4, Payload::File},
    {"Road/level4/small_files", 4, Payload::SmallFiles},
};

void road(benchmark::State& state, const RoadCase& c) {
  const Data& d = data();
  // The small files are picked one by one: a picked folder counts as an item of its own, and a
  // send holds at most 10,000.
  std::vector<fs::path> paths;
  if (c.payload == Payload::SmallFiles) {
    for (int i = 0; i < SMALL_FILES; ++i) paths.push_back(d.tree / small_name(i));
  } else {
    paths.push_back(d.big);
  }
  if (c.payload == Payload::FileAndPicture) paths.push_back(d.picture);
  const std::uint64_t bytes = c.payload == Payload::SmallFiles ? std::uint64_t{SMALL_FILES} * SMALL_SIZE : BIG_SIZE;
  const bool small = c.payload == Payload::SmallFiles;
  const fs::path scp_source = small ? d.tree : d.big;
  const std::vector<std::string> scp_options = small ? std::vector<std::string>{"-r"}
                                                     : std::vector<std::string>{"-c", "aes128-gcm@openssh.com"};
  Road road(c.level);
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return;
  }
  state.counters["kind"] = road.kind(c.payload == Payload::FileAndPicture);
  for (auto _ : state) {
    // This repetition's references, right before it.
    auto scp = scp_rate(scp_source, bytes, scp_options);
    auto raw = small ? Result<double>(0.0) : raw_rate();
    if (!scp || !raw) {
      state.SkipWithError((!scp ? scp : raw).error().describe().c_str());
      return;
    }
    ::sync();  // the writes before are not this transfer's
    const auto started = Clock::now();
    const double cpu_before = cpu_seconds();
    auto jobs = road.offer(paths);
    auto seconds = jobs ? road.finish(*jobs, started) : Result<double>(std::unexpected(jobs.error()));
    if (!seconds) {
      state.SkipWithError(seconds.error().describe().c_str());
      return;
    }
    state.SetIterationTime(*seconds);
    // Cores busy on both sides together (the sender's job ends a little after the timed part).
    state.counters["cpu_pct"] = 100.0 * (cpu_seconds() - cpu_before) / *seconds;
    const double rate = mib_per_s(bytes, *seconds);
    state.counters["MiB_per_s"] = rate;
    state.counters["scp_MiB_per_s"] = *scp;
    state.counters["vs_scp"] = rate / *scp;
    if (!small) {
      state.counters["raw_MiB_per_s"] = *raw;
      state.counters["vs_raw"] = rate / *raw;
    }
  }
}

// The size of the largest checkpoint in `side`'s transfers folder.
std::uint64_t checkpoint_size(const Installation& side) {
  std::uint64_t largest = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(side.dir / "data" / model::TRANSFERS_DIR, error)) {
    if (entry.path().extension() == ".part") largest = std::max<std::uint64_t>(largest, entry.file_size(error));
  }
  return largest;
}

// The receiver's progress in `id` (bytes of the files received) and whether it is paused.
std::pair<std::uint64_t, bool> progress(Installation& side, const std::string& id) {
  auto state = side.core->lock();
  const model::Job* job = model::find_job(*state, id);
  return job != nullptr ? std::pair{job->view.progress, job->view.paused} : std::pair{std::uint64_t{0}, false};
}

// The bytes `side` has written of the files it is receiving: the sizes of the files in the staging
// folders of its download folder. Finer than the job's progress, which is published at most every
// 140 ms, some 100 MiB at these speeds. Folders and files may go while this reads them.
std::uint64_t staged_bytes(const Installation& side) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator folder(side.dir / "downloads", error), end; !error && folder != end;
       folder.increment(error)) {
    if (!folder->path().filename().string().starts_with(files::STAGING_PREFIX)) continue;
    std::error_code inner;
    for (fs::recursive_directory_iterator entry(folder->path(), inner), last; !inner && entry != last;
         entry.increment(inner)) {
      std::error_code sized;
      const std::uint64_t size = entry->is_regular_file(sized) ? entry->file_size(sized) : 0;
      if (!sized) total += size;
    }
  }
  return total;
}

// A level-4 transfer of the 1 GiB file, interrupted by stopping the sender once the receiver has
// written 900 MiB of the file; the time from the sender's restart to the receiver's job done,
// against a full transfer of the file on the same road just before. The point is what the
// receiver wrote rather than its checkpoint's size: the checkpoint holds the stream, which is
// compressed at level 4, and is larger than the progress it allows.
void ResumeAt900MiB(benchmark::State& state) {
  // When nothing ran before it, the first full transfer took 6-7 s instead of 1.5-2 s, which made
  // the first ratio meaningless; one untimed transfer first keeps most of that out of the
  // reference (the first is then 1.9-2.2 s).
  static bool warmed = false;
  for (auto _ : state) {
    Road road(4);
    if (!road.error.empty()) {
      state.SkipWithError(road.error.c_str());
      return;
    }
    if (!warmed) {
      auto warm_jobs = road.offer({data().big});
      if (warm_jobs) (void)road.finish(*warm_jobs, Clock::now());
      warmed = true;
    }
    ::sync();
    const auto full_started = Clock::now();
    auto full_jobs = road.offer({data().big});
    auto full = full_jobs ? road.finish(*full_jobs, full_started) : Result<double>(std::unexpected(full_jobs.error()));
    if (!full) {
      state.SkipWithError(("the full transfer: " + full.error().describe()).c_str());
      return;
    }
    ::sync();
    auto jobs = road.offer({data().big});
    if (!jobs) {
      state.SkipWithError(jobs.error().describe().c_str());
      return;
    }
    Installation& b = road.two.b;
    const bool reached = TwoInstallations::wait_until(
        [&] { return staged_bytes(b) >= INTERRUPT_AT || ended(b, jobs->offer); }, TRANSFER_LIMIT);
    if (!reached || ended(b, jobs->offer)) {
      state.SkipWithError(("not interrupted at 900 MiB; progress " + std::to_string(progress(b, jobs->offer).first) +
                           " bytes; " + describe(b, jobs->offer) + "; " + describe(road.two.a, jobs->sent))
                              .c_str());
      return;
    }
    const std::uint64_t stopped_at = staged_bytes(b);  // the stop lets a little more through
    road.two.stop(road.two.a);
    ::sync();
    state.counters["stopped_at_MiB"] = static_cast<double>(stopped_at) / (1 << 20);
    state.counters["checkpoint_MiB"] = static_cast<double>(checkpoint_size(b)) / (1 << 20);
    const auto started = Clock::now();
    road.two.restart(road.two.a);
    // Where the time goes: until the receiver's job is receiving again, and the rest.
    if (TwoInstallations::wait_until([&] { return !progress(b, jobs->offer).second; }, OFFER_LIMIT)) {
      state.counters["resumed_after_s"] = seconds_since(started);
    }
    auto seconds = road.finish(*jobs, started);
    if (!seconds) {
      state.SkipWithError(seconds.error().describe().c_str());
      return;
    }
    state.SetIterationTime(*seconds);
    state.counters["full_s"] = *full;
    state.counters["resume_s"] = *seconds;
    state.counters["vs_full"] = *seconds / *full;
  }
}

}  // namespace
}  // namespace ostrel::net

int main(int argc, char** argv) {
  using namespace ostrel::net;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto timed = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Repetitions(REPEATS)->Unit(benchmark::kMillisecond);
  };
  for (const RoadCase& c : ROAD_CASES) {
    timed(benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) { road(state, c); }));
  }
  timed(benchmark::RegisterBenchmark("ResumeAt900MiB/level4", ResumeAt900MiB));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ssh_server.reset();
  return 0;
}
