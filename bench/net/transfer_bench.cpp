// The whole road of a transfer, sender disk to receiver disk, between two installations on
// loopback, each in a process of its own (the receiver is this program started again, see
// receiver_program.hpp): the sender queues the send, the receiver's user accepts as soon as the
// offer shows, and the time runs until the receiver's job is done with everything in its download
// folder.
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
// CPU time of both sides together, sender_cpu_s_per_GiB and receiver_cpu_s_per_GiB, each side's
// (cold), and scp_ or tar_cpu_s_per_GiB, the reference's client (with the programs it waits for)
// and server (sshd's session processes) together, with scp_ or tar_client_ and _server_cpu_s_per_GiB
// each; sender_peak_MiB and receiver_peak_MiB, the peak resident memory of each side's process
// during the cold transfer; kind, the offer kind the link gave. Resume: full_s, resume_s and
// vs_full, the one over the other. Goals (read, not asserted): vs_scp >= 1.2, warm_vs_raw >= 0.8,
// vs_tar >= 1.5, vs_full < 0.2, cpu_s_per_GiB <= scp_cpu_s_per_GiB.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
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

#include "child_programs.hpp"
#include "files/receive.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/queue_send.hpp"
#include "net/reliable/send.hpp"
#include "receiver_process.hpp"
#include "receiver_program.hpp"
#include "road_side.hpp"
#include "spread.hpp"
#include "support/sandbox.hpp"
#include "support/two_installations.hpp"
#include "usage.hpp"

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

// What one timed copy took, and what each side used: our sender and receiver, or the reference's
// client and server.
struct Measure {
  double seconds = 0;
  bench::Usage sender, receiver;
  double cpu() const { return sender.cpu + receiver.cpu; }
};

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

// sshd on 127.0.0.1 with a fresh host key, accepting one fresh client key.
class SshServer {
 public:
  SshServer() {
    const fs::path host_key = dir_ / "host_key";
    if (!bench::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}, log_) ||
        !bench::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_}, log_)) {
      error_ = "ssh-keygen failed: " + bench::last_lines(log_);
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
    pid_ = bench::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config, "-p", std::to_string(port_)}, log_);
    if (pid_ < 0 || !TwoInstallations::wait_until([&] { return accepts_tcp(port_); }, 10s)) {
      error_ = "sshd did not start: " + bench::last_lines(log_);
    }
    // The probes above were connections too: their sessions end before the first measurement.
    TwoInstallations::wait_until([&] { return !bench::has_children(pid_); }, 5s);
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
    return timed(source, target() / source.filename(), [&](bench::Usage& client) {
      rusage used{};
      const bool good = bench::exited_well(bench::spawn(argv, log_), &used);
      client = bench::usage_of(used);
      return good;
    });
  }

  // `tar c` of `folder` piped into `ssh ... tar x` in a fresh folder; checks and removes it.
  Result<Measure> tar_pipe(const fs::path& folder) {
    std::vector<std::string> ssh{"ssh"};
    ssh.insert(ssh.end(), SSH_CIPHER.begin(), SSH_CIPHER.end());
    ssh.insert(ssh.end(), client_options().begin(), client_options().end());
    ssh.insert(ssh.end(), {"-p", std::to_string(port_), login(), "tar x -C " + target().string()});
    const std::vector<std::string> tar{"tar", "c", "-C", folder.parent_path().string(), folder.filename().string()};
    return timed(folder, target() / folder.filename(), [&](bench::Usage& client) {
      int fds[2];
      if (pipe(fds) != 0) return false;
      const pid_t writer = bench::spawn(tar, log_, {.out = fds[1]});
      const pid_t reader = bench::spawn(ssh, log_, {.in = fds[0]});
      close(fds[0]);
      close(fds[1]);
      rusage wrote_with{}, read_with{};
      const bool wrote = bench::exited_well(writer, &wrote_with);
      const bool read = bench::exited_well(reader, &read_with);
      const bench::Usage tar_used = bench::usage_of(wrote_with), ssh_used = bench::usage_of(read_with);
      client = {tar_used.cpu + ssh_used.cpu, std::max(tar_used.peak, ssh_used.peak)};
      return read && wrote;
    });
  }

  std::string log() const { return bench::last_lines(log_); }

 private:
  fs::path target() const { return dir_ / "received"; }
  std::string login() const { return user_ + "@127.0.0.1"; }
  const std::vector<std::string>& client_options() const {
    static const std::vector<std::string> options{"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                                  "-o", "LogLevel=ERROR",           "-o", "BatchMode=yes",
                                                  "-i", key_.string()};
    return options;
  }

  // Times `copy` into a fresh target folder, with what the client programs used (`copy` gives it)
  // and the CPU of the server's sessions, then compares `sent` with `got` and removes the target.
  // The server's peak memory is not known: its sessions are not our children.
  Result<Measure> timed(const fs::path& sent, const fs::path& got, const std::function<bool(bench::Usage&)>& copy) {
    std::error_code ignored;
    fs::remove_all(target(), ignored);
    fs::create_directories(target());
    ::sync();
    const double server_before = bench::process_tree_cpu_seconds(pid_);
    const auto started = Clock::now();
    Measure measure;
    const bool good = copy(measure.sender);
    measure.seconds = seconds_since(started);
    // The session's processes end a moment after the client's: their CPU counts once sshd has
    // waited for them.
    TwoInstallations::wait_until([&] { return !bench::has_children(pid_); }, 5s);
    measure.receiver.cpu = bench::process_tree_cpu_seconds(pid_) - server_before;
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
  const bool good = bench::exited_well(bench::spawn({OSTREL_BENCH_P2P, "--quic-once"}, dir / "log", {.out = fd}));
  close(fd);
  if (!good) return fail("bench_p2p failed: " + bench::last_lines(dir / "log"));
  std::ifstream in(out);
  double rate = 0;
  if (!(in >> rate) || rate <= 0) return fail("bench_p2p gave no rate");
  return rate;
}

// --- the road ----------------------------------------------------------------------------------

bool ended(Installation& side, const std::string& id) {
  auto state = side.core->lock();
  const model::Job* job = model::find_job(*state, id);
  return job != nullptr && !job->active();
}

// Two friends, the sender capped at `level` in this process and the receiver in a program of its
// own. The receiver's endpoint runs; the sender's starts with the first send (cold) or at once,
// waiting until both see each other online.
struct Road {
  // On a runtime of its own with the program's thread counts, as the receiver's.
  testing::LoopbackInstallation sender{"sender", {0, 0, false}};
  std::unique_ptr<bench::ReceiverProcess> receiver;
  std::string error;

  Road(int level, bool cold) {
    auto started = bench::ReceiverProcess::start(sender.side.id);
    if (!started) {
      error = started.error().describe();
      return;
    }
    receiver = std::move(*started);
    if (!bench::befriend(sender.side, "Ann", receiver->id(), "Bob")) {
      error = "the friendship was not saved";
      return;
    }
    sender.addresses->set(receiver->id(), {asio::ip::make_address("127.0.0.1"), receiver->port()});
    sender.side.core->lock()->hello_level = level;
    if (!cold && !start_sender()) error = "the friends did not see each other online";
  }

  bool start_sender() {
    sender.start();
    return tell_receiver() &&
           receiver->wait_online([&] { return sender.side.shows_online(receiver->id()); }, 20s);
  }

  // The sender's endpoint binds a new port at each start: where the receiver dials it.
  bool tell_receiver() { return static_cast<bool>(receiver->sender_at(sender.port())); }

  fs::path downloads() const { return receiver->folder() / "downloads"; }

  // The offer kind the sender's link gives for an offer with or without previews.
  int kind(bool previews) {
    auto state = sender.side.core->lock();
    auto link = state->links.find(receiver->id());
    if (link == state->links.end()) return 0;
    const model::Capabilities& caps = link->second.caps;
    return reliable::offer_kind(
        {.previews = previews && caps.previews, .compression = caps.compression, .modern = caps.modern});
  }

  struct Jobs {
    std::string sent, offer;
  };

  // Queues `paths` to the receiver, which accepts the offer once it shows.
  Result<Jobs> offer(std::vector<fs::path> paths) {
    auto sent = sender.run(queue_send(sender.side.core, SendRequest{receiver->id(), std::move(paths), "", 12, std::nullopt}));
    if (!sent) return fail("queue_send: " + sent.error().describe());
    auto offer = receiver->next_offer(OFFER_LIMIT);
    if (!offer) {
      return fail("the offer was not accepted at the receiver; " + bench::describe_job(sender.side, *sent) + "; " +
                  receiver->trouble());
    }
    return Jobs{*sent, *offer};
  }

  // Both sides' views of the jobs, for a failure message.
  std::string describe(const Jobs& jobs) {
    return receiver->describe(jobs.offer) + "; " + bench::describe_job(sender.side, jobs.sent);
  }

  // Waits for the receiver's job to end; its saved path when it is done, else why not.
  Result<fs::path> received(const Jobs& jobs) {
    std::optional<bench::ReceiverProcess::Ending> ending;
    receiver->wait_until([&] { return (ending = receiver->ending(jobs.offer)).has_value(); }, TRANSFER_LIMIT);
    if (!ending) return fail("the transfer did not end in time; " + describe(jobs) + "; " + receiver->trouble());
    if (!ending->done) return fail(ending->text + "; " + bench::describe_job(sender.side, jobs.sent));
    return fs::path(ending->text);
  }

  // Where the receiver saved what the last finish received: the file, or the folder of several
  // items.
  fs::path saved;

  // Waits for the receiver's job to end done, then for the sender's: the seconds from `started`
  // to the receiver's job done, or why the transfer did not end well.
  Result<double> finish(const Jobs& jobs, Clock::time_point started) {
    auto path = received(jobs);
    const double seconds = seconds_since(started);
    if (!path) return std::unexpected(path.error());
    saved = *path;
    if (!TwoInstallations::wait_until([&] { return ended(sender.side, jobs.sent); }, 30s)) {
      return fail("the sender's job did not end; " + bench::describe_job(sender.side, jobs.sent));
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
  // checks what arrived against `sent`. Each side's CPU time and peak memory cover the same span.
  Result<Measure> timed_send(const std::vector<fs::path>& paths, const fs::path& sent) {
    ::sync();
    if (Status marked = receiver->mark(); !marked) return std::unexpected(marked.error());
    bench::reset_peak_memory();
    const double cpu_before = bench::cpu_seconds();
    const auto started = Clock::now();
    if (!sender.side.task.valid() && !start_sender()) return fail("the friends did not see each other online");
    auto jobs = offer(paths);
    if (!jobs) return std::unexpected(jobs.error());
    auto seconds = finish(*jobs, started);
    if (!seconds) return std::unexpected(seconds.error());
    Measure measure{*seconds, {bench::cpu_seconds() - cpu_before, bench::peak_memory_mib()}, {}};
    auto received_with = receiver->usage();
    if (!received_with) return std::unexpected(received_with.error());
    measure.receiver = *received_with;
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
  state.counters["cpu_s_per_GiB"] = per_gib(road.cold.cpu(), bytes);
  state.counters["sender_cpu_s_per_GiB"] = per_gib(road.cold.sender.cpu, bytes);
  state.counters["receiver_cpu_s_per_GiB"] = per_gib(road.cold.receiver.cpu, bytes);
  state.counters["warm_cpu_s_per_GiB"] = per_gib(road.warm.cpu(), bytes);
  state.counters["sender_peak_MiB"] = road.cold.sender.peak;
  state.counters["receiver_peak_MiB"] = road.cold.receiver.peak;
}

// The CPU time of a reference (`name`: scp or tar), its client and server together and each.
void reference_cpu_counters(benchmark::State& state, const std::string& name, const Measure& reference,
                            std::uint64_t bytes) {
  state.counters[name + "_cpu_s_per_GiB"] = per_gib(reference.cpu(), bytes);
  state.counters[name + "_client_cpu_s_per_GiB"] = per_gib(reference.sender.cpu, bytes);
  state.counters[name + "_server_cpu_s_per_GiB"] = per_gib(reference.receiver.cpu, bytes);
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
    reference_cpu_counters(state, "scp", *scp, BIG_SIZE);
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
    reference_cpu_counters(state, "tar", *tar, bytes);
    state.counters["vs_tar"] = tar->seconds / road->cold.seconds;
    state.counters["warm_vs_tar"] = tar->seconds / road->warm.seconds;
  }
}

// The size of the largest checkpoint in the transfers folder of the installation in `folder`.
std::uint64_t checkpoint_size(const fs::path& folder) {
  std::uint64_t largest = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder / "data" / model::TRANSFERS_DIR, error)) {
    if (entry.path().extension() == ".part") largest = std::max<std::uint64_t>(largest, entry.file_size(error));
  }
  return largest;
}

// The bytes the installation in `folder` has written of the files it is receiving: the sizes of
// the files in the staging folders of its download folder. Finer than the job's progress, which is
// published at most every 140 ms, some 100 MiB at these speeds. Folders and files may go while
// this reads them.
std::uint64_t staged_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator staging(folder / "downloads", error), end; !error && staging != end;
       staging.increment(error)) {
    if (!staging->path().filename().string().starts_with(files::STAGING_PREFIX)) continue;
    std::error_code inner;
    for (fs::recursive_directory_iterator entry(staging->path(), inner), last; !inner && entry != last;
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
    bench::ReceiverProcess& receiver = *road.receiver;
    const fs::path& folder = receiver.folder();
    const auto ended_early = [&] { return receiver.ending(jobs->offer).has_value(); };
    const bool reached =
        receiver.wait_until([&] { return staged_bytes(folder) >= INTERRUPT_AT || ended_early(); }, TRANSFER_LIMIT);
    if (!reached || ended_early()) {
      return (void)skip(state, Error("not interrupted at 900 MiB; " + std::to_string(staged_bytes(folder)) +
                                     " bytes staged; " + road.describe(*jobs) + "; " + receiver.trouble()));
    }
    const std::uint64_t stopped_at = staged_bytes(folder);  // the stop lets a little more through
    road.sender.stop();
    ::sync();
    state.counters["stopped_at_MiB"] = static_cast<double>(stopped_at) / (1 << 20);
    state.counters["checkpoint_MiB"] = static_cast<double>(checkpoint_size(folder)) / (1 << 20);
    const auto started = Clock::now();
    road.sender.restart();
    if (!road.tell_receiver()) return (void)skip(state, Error(receiver.trouble()));
    // Where the time goes: until the receiver's job is receiving again, and the rest.
    if (receiver.wait_until([&] { return !receiver.paused(jobs->offer); }, OFFER_LIMIT)) {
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
  if (argc == 4 && argv[1] == ostrel::bench::RECEIVER_OPTION) return ostrel::bench::receiver_main(argv[2], argv[3]);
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
