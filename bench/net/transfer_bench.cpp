// The whole road of a transfer, sender disk to receiver disk, between two installations on
// loopback: the sender queues the send, the receiver's user accepts as soon as the offer shows,
// and the time runs until the receiver's job is done with everything in its download folder.
//
// The road is timed twice in each repetition: cold, from the send request with no connection
// open (the sender's endpoint starts with the request: its bind, the dial, the handshake, the
// hello and the offer are all in the time), and warm, from the next send request on the
// connection the cold one left. The references, measured in the same repetition:
// - the single file: `scp -c aes128-gcm@openssh.com` through an ssh server on loopback that this
//   program starts (its time holds its own start, connection and login), and the one-stream
//   figure, one 1 GiB copy of `bench_p2p --quic-once` (a child program);
// - the small files: `tar c | ssh -c aes128-gcm@openssh.com tar x`, connection included.
// Reference and road take turns: even repetitions measure the references first, odd ones the
// road. Every measurement starts alike: what the one before wrote is removed and flushed
// (`sync`), and each repetition makes data of its own, so none reads what another left cached.
// After each timed part what arrived is compared byte for byte with what was sent; a difference
// fails the case.
//
// Capability levels: the sender's side is capped before its endpoint task starts; level 1 sends
// kind 2, level 3 kind 4 (kind 5 when an image item gives a preview), level 4 the reliable kind 6.
// Data, fresh for each repetition: 1 GiB in one file, incompressible (random bytes, the headline) or
// mixed (256 KiB blocks alternating between text and random bytes, which levels 3 and 4 send
// compressed), and a folder of 10,000 random files of 4 KiB, which the road sends as 10,000 picked
// files (a picked folder would be one more item than a send may hold). The resume case interrupts
// a level-4 transfer of the 1 GiB file once the receiver has written 900 MiB, by stopping the
// sender's endpoint task, and times the restarted sender until the receiver is done; its
// reference is a full level-4 transfer of the same file on the same road just before.
//
// Counters (read the medians beside min and max): MiB_per_s (cold) and warm_MiB_per_s; for the
// file scp_MiB_per_s, raw_MiB_per_s, vs_scp (cold over scp) and warm_vs_raw; for the small files
// tar_MiB_per_s, vs_tar (cold over tar) and warm_vs_tar; cpu_s_per_GiB and warm_cpu_s_per_GiB, the
// CPU time of both sides together, and scp_cpu_s_per_GiB or tar_cpu_s_per_GiB, the reference's
// client and server together; peak_MiB, the peak resident memory of both sides during the cold
// transfer (they share this process); kind, the offer kind the link gave. Resume: full_s,
// resume_s and vs_full, the one over the other. Goals (read, not asserted): vs_scp >= 1.2,
// warm_vs_raw >= 0.8, vs_tar >= 1.5, vs_full < 0.2, cpu_s_per_GiB <= scp_cpu_s_per_GiB.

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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/receive.hpp"
#include "model/friends.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/queue_send.hpp"
#include "net/reliable/send.hpp"
#include "spread.hpp"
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

constexpr int REPEATS = 5;
constexpr std::uint64_t BIG_SIZE = std::uint64_t{1} << 30;
constexpr std::size_t BLOCK = 262'144;
constexpr int SMALL_FILES = 10'000;
constexpr std::size_t SMALL_SIZE = 4096;
constexpr std::uint64_t INTERRUPT_AT = std::uint64_t{900} << 20;
constexpr auto OFFER_LIMIT = 30s;      // queueing to the offer showing at the receiver
constexpr auto TRANSFER_LIMIT = 300s;  // the answer to the receiver's job ending
const std::vector<std::string> SSH_CIPHER{"-c", "aes128-gcm@openssh.com"};

// A 1 x 1 GIF: an image item, so that a link with previews sends one.
constexpr unsigned char PIXEL_GIF[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                       0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double mib_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / (1 << 20); }
double per_gib(double seconds, std::uint64_t bytes) { return seconds / (static_cast<double>(bytes) / (1 << 30)); }

double to_seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds of this process (both installations) so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
}

// CPU seconds of the child programs this process has waited for.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
}

// Peak resident memory since the last reset_peak_memory, in MiB.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// What one timed copy took.
struct Measure {
  double seconds = 0;
  double cpu = 0;   // CPU seconds of both sides
  double peak = 0;  // MiB, where known
};

// --- child programs --------------------------------------------------------------------------

// Starts `argv` (looked up in PATH when it has no slash) with stderr, and stdout unless `out` is
// given, appended to `log`; `in` and `out`, when given, become its stdin and stdout.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, int in = -1, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  for (int fd : {in, out}) {
    if (fd > 2) posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

bool exited_well(pid_t pid) {
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `argv` to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv, const fs::path& log) { return exited_well(spawn(argv, log)); }

std::string last_lines(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 400 ? all.substr(all.size() - 400) : all;
}

// --- the data ----------------------------------------------------------------------------------

enum class Content { Incompressible, Mixed };

// Block `index`: random bytes, or for mixed data text when even.
void fill(std::span<std::uint8_t> block, std::size_t index, Content content, std::mt19937_64& random) {
  static constexpr std::string_view LINE = "a line of text that repeats, as logs and documents do, 0123456789\n";
  if (content == Content::Mixed && index % 2 == 0) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(LINE[(i + index) % LINE.size()]);
    return;
  }
  for (std::size_t i = 0; i < block.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(block.data() + i, &word, std::min<std::size_t>(8, block.size() - i));
  }
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string small_name(int i) { return "file-" + std::to_string(i) + ".bin"; }

// One case's data, made for it alone and flushed to disk; removed with it.
struct Data {
  testing::Sandbox dir;
  fs::path big = dir / "big.bin";
  fs::path tree = dir / "many";
  fs::path picture = dir / "pixel.gif";

  static std::unique_ptr<Data> file(Content content, unsigned seed) {
    auto data = std::make_unique<Data>();
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> block(BLOCK);
    std::ofstream out(data->big, std::ios::binary);
    for (std::size_t i = 0; i < BIG_SIZE / BLOCK; ++i) {
      fill(block, i, content, random);
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
    out.close();
    write_bytes(data->picture, PIXEL_GIF);
    ::sync();
    return data;
  }

  static std::unique_ptr<Data> small_files(unsigned seed) {
    auto data = std::make_unique<Data>();
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> block(SMALL_SIZE);
    fs::create_directories(data->tree);
    for (int i = 0; i < SMALL_FILES; ++i) {
      fill(block, static_cast<std::size_t>(i), Content::Incompressible, random);
      write_bytes(data->tree / small_name(i), block);
    }
    ::sync();
    return data;
  }
};

// Whether two files hold the same bytes.
bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
    if (!x || !y) return !x && !y;
  }
}

// Whether `got` holds what `sent` holds: the same bytes for a file; for a folder, every file of
// it at the same relative path (other files beside them are not looked at).
Status check_arrived(const fs::path& sent, const fs::path& got) {
  if (!fs::is_directory(sent)) {
    if (!same_file(sent, got)) return fail("what arrived differs from what was sent: " + got.string());
    return {};
  }
  for (const auto& entry : fs::recursive_directory_iterator(sent)) {
    if (!entry.is_regular_file()) continue;
    const fs::path there = got / fs::relative(entry.path(), sent);
    if (!same_file(entry.path(), there)) return fail("what arrived differs from what was sent: " + there.string());
  }
  return {};
}

// Removes what is in `folder`, keeping the folder, and flushes the writes before: the next
// measurement starts with nothing of this one in flight.
void clear_folder(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove_all(entry.path(), ignored);
  ::sync();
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

// The CPU seconds of `pid` and of the children it has waited for, from /proc.
double process_tree_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime, stime, cutime and cstime are fields 14 to 17.
  for (int number = 3; number <= 17 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether `pid` has children still running (or not yet waited for).
bool has_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string any;
  return static_cast<bool>(in >> any);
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
    // The probes above were connections too: their sessions end before the first measurement.
    TwoInstallations::wait_until([&] { return !has_children(pid_); }, 5s);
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

  // Copies `source` into a fresh folder with scp and `options`, checks what arrived and removes
  // it.
  Result<Measure> scp(const fs::path& source, const std::vector<std::string>& options) {
    std::vector<std::string> argv{"scp", "-q", "-B"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), client_options().begin(), client_options().end());
    argv.insert(argv.end(), {"-P", std::to_string(port_), source.string(), login() + ":" + target().string() + "/"});
    return timed(source, target() / source.filename(), [&] { return run(argv, log_); });
  }

  // `tar c` of `folder` piped into `ssh ... tar x` in a fresh folder; checks and removes it.
  Result<Measure> tar_pipe(const fs::path& folder) {
    std::vector<std::string> ssh{"ssh"};
    ssh.insert(ssh.end(), SSH_CIPHER.begin(), SSH_CIPHER.end());
    ssh.insert(ssh.end(), client_options().begin(), client_options().end());
    ssh.insert(ssh.end(), {"-p", std::to_string(port_), login(), "tar x -C " + target().string()});
    const std::vector<std::string> tar{"tar", "c", "-C", folder.parent_path().string(), folder.filename().string()};
    return timed(folder, target() / folder.filename(), [&] {
      int fds[2];
      if (pipe(fds) != 0) return false;
      const pid_t writer = spawn(tar, log_, -1, fds[1]);
      const pid_t reader = spawn(ssh, log_, fds[0], -1);
      close(fds[0]);
      close(fds[1]);
      const bool wrote = exited_well(writer);
      return exited_well(reader) && wrote;
    });
  }

  std::string log() const { return last_lines(log_); }

 private:
  fs::path target() const { return dir_ / "received"; }
  std::string login() const { return user_ + "@127.0.0.1"; }
  const std::vector<std::string>& client_options() const {
    static const std::vector<std::string> options{"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                                  "-o", "LogLevel=ERROR",           "-o", "BatchMode=yes",
                                                  "-i", key_.string()};
    return options;
  }

  // Times `copy` into a fresh target folder, with the CPU of the client programs and of the
  // server's sessions, then compares `sent` with `got` and removes the target.
  Result<Measure> timed(const fs::path& sent, const fs::path& got, const std::function<bool()>& copy) {
    std::error_code ignored;
    fs::remove_all(target(), ignored);
    fs::create_directories(target());
    ::sync();
    const double cpu_before = children_cpu_seconds() + process_tree_cpu_seconds(pid_);
    const auto started = Clock::now();
    const bool good = copy();
    Measure measure;
    measure.seconds = seconds_since(started);
    // The session's processes end a moment after the client's: their CPU counts once sshd has
    // waited for them.
    TwoInstallations::wait_until([&] { return !has_children(pid_); }, 5s);
    measure.cpu = children_cpu_seconds() + process_tree_cpu_seconds(pid_) - cpu_before;
    Status same = good ? check_arrived(sent, got) : Status{};
    fs::remove_all(target(), ignored);
    ::sync();
    if (!good) return fail("the reference copy failed: " + log());
    if (!same) return std::unexpected(same.error());
    return measure;
  }

  testing::Sandbox dir_;
  fs::path log_ = dir_ / "log";
  fs::path key_ = dir_ / "client_key";
  std::string user_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

std::unique_ptr<SshServer> ssh_server;

Result<SshServer*> the_ssh_server() {
  if (!ssh_server) ssh_server = std::make_unique<SshServer>();
  if (!ssh_server->error().empty()) return fail(ssh_server->error());
  return ssh_server.get();
}

// --- the one-stream figure ---------------------------------------------------------------------

// One 1 GiB copy over one QUIC stream by bench_p2p: its rate, or why there is none.
Result<double> raw_rate() {
  testing::Sandbox dir;
  const fs::path out = dir / "rate";
  std::ofstream(out).close();
  const int fd = open(out.c_str(), O_WRONLY);
  const bool good = exited_well(spawn({OSTREL_BENCH_P2P, "--quic-once"}, dir / "log", -1, fd));
  close(fd);
  if (!good) return fail("bench_p2p failed: " + last_lines(dir / "log"));
  std::ifstream in(out);
  double rate = 0;
  if (!(in >> rate) || rate <= 0) return fail("bench_p2p gave no rate");
  return rate;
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

// Two friends, the sender (a) capped at `level`. The receiver's endpoint runs; the sender's
// starts with the first send (cold) or at once, waiting until both see each other online.
struct Road {
  TwoInstallations two{nullptr, road_threads()};
  std::string error;

  Road(int level, bool cold) {
    if (!befriend(two.a, "Ann", two.b, "Bob") || !befriend(two.b, "Bob", two.a, "Ann")) {
      error = "the friendship was not saved";
      return;
    }
    two.a.core->lock()->hello_level = level;
    two.start(two.b);
    if (!cold && !start_sender()) error = "the friends did not see each other online";
  }

  bool start_sender() {
    two.start(two.a);
    return TwoInstallations::wait_until(
        [&] { return two.a.shows_online(two.b.id) && two.b.shows_online(two.a.id); }, 20s);
  }

  fs::path downloads() const { return two.b.dir / "downloads"; }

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

  // Where b saved what the last finish received: the file, or the folder of several items.
  fs::path saved;

  // Waits for b's job to end done, then for a's: the seconds from `started` to b's job done, or
  // why the transfer did not end well.
  Result<double> finish(const Jobs& jobs, Clock::time_point started) {
    auto path = received(jobs);
    const double seconds = seconds_since(started);
    if (!path) return std::unexpected(path.error());
    saved = *path;
    if (!TwoInstallations::wait_until([&] { return ended(two.a, jobs.sent); }, 30s)) {
      return fail("the sender's job did not end; " + describe(two.a, jobs.sent));
    }
    return seconds;
  }

  // Whether what the last finish saved holds `sent`, a file or a folder's files; then empties the
  // download folder.
  Status check_and_clear(const fs::path& sent) {
    const bool in_folder = fs::is_directory(saved) && !fs::is_directory(sent);
    Status same = check_arrived(sent, in_folder ? saved / sent.filename() : saved);
    clear_folder(downloads());
    return same;
  }

  // One timed send of `paths`, starting the sender's endpoint first when it is not running; then
  // checks what arrived against `sent`.
  Result<Measure> timed_send(const std::vector<fs::path>& paths, const fs::path& sent) {
    ::sync();
    reset_peak_memory();
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    if (!two.a.task.valid() && !start_sender()) return fail("the friends did not see each other online");
    auto jobs = offer(paths);
    if (!jobs) return std::unexpected(jobs.error());
    auto seconds = finish(*jobs, started);
    if (!seconds) return std::unexpected(seconds.error());
    Measure measure{*seconds, cpu_seconds() - cpu_before, peak_memory_mib()};
    if (Status same = check_and_clear(sent); !same) return std::unexpected(same.error());
    return measure;
  }
};

Status skip(benchmark::State& state, const Error& error) {
  state.SkipWithError(error.describe().c_str());
  return fail(error.describe());
}

// The road cold (a fresh pair of installations, no connection) and warm (the next send on the
// connection the cold one left).
struct RoadPair {
  Measure cold, warm;
  int kind = 0;
};

Result<RoadPair> road_pair(int level, const std::vector<fs::path>& paths, const fs::path& sent, bool previews) {
  Road road(level, true);
  if (!road.error.empty()) return fail(road.error);
  auto cold = road.timed_send(paths, sent);
  if (!cold) return fail("cold: " + cold.error().describe());
  auto warm = road.timed_send(paths, sent);
  if (!warm) return fail("warm: " + warm.error().describe());
  return RoadPair{*cold, *warm, road.kind(previews)};
}

void road_counters(benchmark::State& state, const RoadPair& road, std::uint64_t bytes) {
  state.SetIterationTime(road.cold.seconds);
  state.counters["kind"] = road.kind;
  state.counters["MiB_per_s"] = mib_per_s(bytes, road.cold.seconds);
  state.counters["warm_MiB_per_s"] = mib_per_s(bytes, road.warm.seconds);
  state.counters["cpu_s_per_GiB"] = per_gib(road.cold.cpu, bytes);
  state.counters["warm_cpu_s_per_GiB"] = per_gib(road.warm.cpu, bytes);
  state.counters["peak_MiB"] = road.cold.peak;
}

struct FileCase {
  const char* name;
  int level;
  Content content;
  bool picture;
};

constexpr FileCase FILE_CASES[] = {
    {"File/incompressible/level1", 1, Content::Incompressible, false},
    {"File/incompressible/level4", 4, Content::Incompressible, false},
    {"File/mixed/level1", 1, Content::Mixed, false},
    {"File/mixed/level4", 4, Content::Mixed, false},
    {"File/mixed/level3", 3, Content::Mixed, false},
    {"File/mixed_and_picture/level3", 3, Content::Mixed, true},
};

void file_case(benchmark::State& state, const FileCase& c, unsigned seed, int& repetition) {
  auto server = the_ssh_server();
  if (!server) return (void)skip(state, server.error());
  const auto d = Data::file(c.content, seed + 1000 * static_cast<unsigned>(repetition));
  std::vector<fs::path> paths{d->big};
  if (c.picture) paths.push_back(d->picture);
  for (auto _ : state) {
    Result<Measure> scp = fail("not run");
    Result<double> raw = fail("not run");
    Result<RoadPair> road = fail("not run");
    const bool road_first = repetition++ % 2 == 1;
    if (road_first) road = road_pair(c.level, paths, d->big, c.picture);
    scp = (*server)->scp(d->big, SSH_CIPHER);
    raw = raw_rate();
    if (!road_first) road = road_pair(c.level, paths, d->big, c.picture);
    if (!scp) return (void)skip(state, scp.error());
    if (!raw) return (void)skip(state, raw.error());
    if (!road) return (void)skip(state, road.error());
    road_counters(state, *road, BIG_SIZE);
    const double scp_rate = mib_per_s(BIG_SIZE, scp->seconds);
    state.counters["scp_MiB_per_s"] = scp_rate;
    state.counters["scp_cpu_s_per_GiB"] = per_gib(scp->cpu, BIG_SIZE);
    state.counters["raw_MiB_per_s"] = *raw;
    state.counters["vs_scp"] = mib_per_s(BIG_SIZE, road->cold.seconds) / scp_rate;
    state.counters["warm_vs_raw"] = mib_per_s(BIG_SIZE, road->warm.seconds) / *raw;
  }
}

void small_files_case(benchmark::State& state, int level, unsigned seed, int& repetition) {
  auto server = the_ssh_server();
  if (!server) return (void)skip(state, server.error());
  const auto d = Data::small_files(seed + 1000 * static_cast<unsigned>(repetition));
  // The small files are picked one by one: a picked folder counts as an item of its own, and a
  // send holds at most 10,000.
  std::vector<fs::path> paths;
  for (int i = 0; i < SMALL_FILES; ++i) paths.push_back(d->tree / small_name(i));
  constexpr std::uint64_t bytes = std::uint64_t{SMALL_FILES} * SMALL_SIZE;
  for (auto _ : state) {
    Result<Measure> tar = fail("not run");
    Result<RoadPair> road = fail("not run");
    const bool road_first = repetition++ % 2 == 1;
    if (road_first) road = road_pair(level, paths, d->tree, false);
    tar = (*server)->tar_pipe(d->tree);
    if (!road_first) road = road_pair(level, paths, d->tree, false);
    if (!tar) return (void)skip(state, tar.error());
    if (!road) return (void)skip(state, road.error());
    road_counters(state, *road, bytes);
    state.counters["tar_MiB_per_s"] = mib_per_s(bytes, tar->seconds);
    state.counters["tar_cpu_s_per_GiB"] = per_gib(tar->cpu, bytes);
    state.counters["vs_tar"] = tar->seconds / road->cold.seconds;
    state.counters["warm_vs_tar"] = tar->seconds / road->warm.seconds;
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

// A level-4 transfer of the 1 GiB incompressible file, interrupted by stopping the sender once the
// receiver has written 900 MiB of the file; the time from the sender's restart to the receiver's
// job done, against a full transfer of the file on the same road just before. The point is what
// the receiver wrote rather than its checkpoint's size: the checkpoint holds the stream, which
// may be compressed at level 4, and is larger than the progress it allows.
void resume_case(benchmark::State& state, unsigned seed, int& repetition) {
  const auto d = Data::file(Content::Incompressible, seed + 1000 * static_cast<unsigned>(repetition));
  // When nothing ran before it, the first full transfer took 6-7 s instead of 1.5-2 s, which made
  // the first ratio meaningless; one untimed transfer first keeps most of that out of the
  // reference (the first is then 1.9-2.2 s).
  for (auto _ : state) {
    Road road(4, false);
    if (!road.error.empty()) return (void)skip(state, Error(road.error));
    if (repetition++ == 0) {
      if (auto warm = road.timed_send({d->big}, d->big); !warm) return (void)skip(state, warm.error());
    }
    auto full = road.timed_send({d->big}, d->big);
    if (!full) return (void)skip(state, Error("the full transfer: " + full.error().describe()));
    auto jobs = road.offer({d->big});
    if (!jobs) return (void)skip(state, jobs.error());
    Installation& b = road.two.b;
    const bool reached = TwoInstallations::wait_until(
        [&] { return staged_bytes(b) >= INTERRUPT_AT || ended(b, jobs->offer); }, TRANSFER_LIMIT);
    if (!reached || ended(b, jobs->offer)) {
      return (void)skip(state, Error("not interrupted at 900 MiB; progress " +
                                     std::to_string(progress(b, jobs->offer).first) + " bytes; " +
                                     describe(b, jobs->offer) + "; " + describe(road.two.a, jobs->sent)));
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
    if (!seconds) return (void)skip(state, seconds.error());
    if (Status same = road.check_and_clear(d->big); !same) return (void)skip(state, same.error());
    state.SetIterationTime(*seconds);
    state.counters["full_s"] = full->seconds;
    state.counters["resume_s"] = *seconds;
    state.counters["vs_full"] = *seconds / full->seconds;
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
    ostrel::bench::with_spread(b);
  };
  // Every repetition makes its data afresh, each case from seeds of its own. The library calls a
  // case once per repetition: `turns` counts them, so that reference and road take turns.
  unsigned seed = 42;
  for (const FileCase& c : FILE_CASES) {
    timed(benchmark::RegisterBenchmark(c.name, [&c, seed, turns = std::make_shared<int>(0)](benchmark::State& state) {
      file_case(state, c, seed, *turns);
    }));
    ++seed;
  }
  for (int level : {1, 4}) {
    const std::string name = "SmallFiles/level" + std::to_string(level);
    timed(benchmark::RegisterBenchmark(name.c_str(),
                                       [level, seed, turns = std::make_shared<int>(0)](benchmark::State& state) {
                                         small_files_case(state, level, seed, *turns);
                                       }));
    ++seed;
  }
  timed(benchmark::RegisterBenchmark("ResumeAt900MiB/level4", [seed, turns = std::make_shared<int>(0)](
                                                                  benchmark::State& state) {
    resume_case(state, seed, *turns);
  }));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ssh_server.reset();
  return 0;
}
