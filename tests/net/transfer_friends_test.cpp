// Two friends' installations, each with its endpoint task on loopback, one of them lowered to an
// older capability level so that offers are direct (kinds 2 to 5): sends queued with
// queue_send, answered by the receiver's user through the job table, saved byte for byte, and
// ended on both sides by a decline or a cancel.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "model/friends.hpp"
#include "model/jobs.hpp"
#include "net/links.hpp"
#include "net/queue_send.hpp"
#include "net/reliable/send.hpp"
#include "net/transfer_friends_test.hpp"
#include "support/run_task.hpp"

namespace ostrel::net {
namespace {

using model::Phase;
using testing::Friends;
using testing::Installation;
using testing::TwoInstallations;
using Clock = std::chrono::steady_clock;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(size, '\0');
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) % 251);
  out << block;
}

// A 16 x 16 24-bit BMP, so that a link with previews carries one.
void write_picture(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  Bytes out;
  auto put = [&](std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
  };
  const std::uint32_t side = 16, row = side * 3, pixels = row * side;
  out.push_back('B');
  out.push_back('M');
  put(54 + pixels, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(side, 4);
  put(side, 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(pixels, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      out.push_back(std::uint8_t(x * 16));
      out.push_back(std::uint8_t(y * 16));
      out.push_back(0x80);
    }
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
}

// The phase a finished history entry of `id` has in the data directory's history.json.
std::optional<std::string> history_phase(const Installation& side, const std::string& id) {
  side.core->store().flush();
  auto parsed = json::parse_strict(contents(side.dir / "data" / "history.json"));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const auto& entry : *parsed) {
    if (entry.value("id", "") == id) return entry.value("phase", "");
  }
  return std::nullopt;
}

// A sparse file of `size` bytes: the data phase lasts while nothing large is written on the
// sending side.
void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary).put('x');
  std::filesystem::resize_file(path, size);
}

// The two jobs of a sparse file of `size` bytes sent from a to b and accepted there.
struct Accepted {
  std::string sent;   // the sender's job
  std::string offer;  // the receiver's job
};

// Sends and accepts it; empty ids when a step failed, which is reported already.
Accepted send_accepted(Friends& f, std::uint64_t size) {
  const auto big = f.a().dir / "big.bin";
  sparse_file(big, size);
  auto sent = f.send({big});
  EXPECT_TRUE(sent) << sent.error().describe();
  auto offer = sent ? f.incoming() : std::nullopt;
  EXPECT_TRUE(offer);
  if (!offer) return {};
  const Status answered = model::answer_offer(*f.b().core, *offer, true);
  EXPECT_TRUE(answered);
  if (!answered) return {};
  return {*sent, *offer};
}

// Gaps between consecutive events of one job, in milliseconds.
template <class E>
std::vector<double> gaps(const std::vector<testing::Timed<E>>& events, const std::string& id) {
  std::vector<double> found;
  std::optional<Clock::time_point> last;
  for (const auto& [at, event] : events) {
    if (event.id != id) continue;
    if (last) found.push_back(std::chrono::duration<double, std::milli>(at - *last).count());
    last = at;
  }
  return found;
}

struct Shape {
  const char* what;
  std::vector<std::string> files;  // under the source folder; "x/..." makes the folder item x
  std::size_t size;
};

TEST(TransferFriends, OffersAtEachOlderLevelArriveByteIdentical) {
  struct Level {
    int level;
    bool lower_sender;
    bool previews, compression;
  };
  const Shape shapes[] = {
      {"one file", {"big.bin"}, 24u << 20},
      {"three files", {"a.txt", "b.bmp", "c.txt"}, 70'000},
      {"a folder", {"pics/x.bin", "pics/deep/y.bmp", "pics/deep/z.txt"}, 90'000},
  };
  for (const Level level : {Level{1, true, false, false}, Level{2, false, true, false}, Level{3, true, true, true}}) {
    SCOPED_TRACE("level " + std::to_string(level.level));
    Friends f(level.level, level.lower_sender);
    ASSERT_TRUE(f.online());
    {
      auto state = f.a().core->lock();
      const auto& link = state->links.at(f.b().id);
      EXPECT_FALSE(link.caps.modern);
      EXPECT_EQ(link.caps.previews, level.previews);
      EXPECT_EQ(link.caps.compression, level.compression);
    }
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.what);
      const auto source = f.a().dir / ("src-" + std::string(shape.what));
      std::vector<std::filesystem::path> picks;
      for (const auto& name : shape.files) {
        const auto path = source / name;
        if (path.extension() == ".bmp") {
          write_picture(path);
        } else {
          write_file(path, shape.size, unsigned(name.size()));
        }
        const auto top = source / *std::filesystem::path(name).begin();
        if (std::find(picks.begin(), picks.end(), top) == picks.end()) picks.push_back(top);
      }
      auto sent = f.send(picks);
      ASSERT_TRUE(sent) << sent.error().describe();
      auto offer = f.incoming();
      ASSERT_TRUE(offer);
      {
        auto state = f.b().core->lock();
        const model::Job* job = model::find_job(*state, *offer);
        ASSERT_NE(job, nullptr);
        const bool picture = shape.files.size() > 1 && !std::string(shape.what).starts_with("a folder");
        EXPECT_EQ(job->previews.size(), level.previews && picture ? 1u : 0u);
      }
      ASSERT_TRUE(model::answer_offer(*f.b().core, *offer, true));
      ASSERT_TRUE(f.finished(*sent, *offer, std::chrono::seconds(120)));

      const auto out = *f.view(f.a(), *sent);
      const auto in = *f.view(f.b(), *offer);
      EXPECT_EQ(out.phase, Phase::Done) << out.error.value_or("");
      ASSERT_EQ(in.phase, Phase::Done) << in.error.value_or("");
      ASSERT_TRUE(in.path);
      const auto saved = *in.path;
      EXPECT_EQ(saved.parent_path(), f.b().dir / "downloads");
      for (const auto& name : shape.files) {
        const std::filesystem::path relative(name);
        std::filesystem::path received = saved / relative;
        if (picks.size() == 1) {
          received = relative.has_parent_path() ? saved / relative.lexically_relative(*relative.begin()) : saved;
        }
        EXPECT_TRUE(contents(received) == contents(source / name)) << name;
      }
      EXPECT_EQ(history_phase(f.a(), *sent), "done");
      EXPECT_EQ(history_phase(f.b(), *offer), "done");
    }
  }
}

// The reports while a large file flows: progress at most every 140 ms on either side, the
// receiver's speed on a 250 ms grid, none from the sender, and no speed once the job saves.
// The reporters' spacing itself is tested on a manual clock (ReportProgress, the speed ticks'
// interval); here the whole road must keep to it. An event's arrival in the log may lag its
// report by any time under load, so the gaps between arrivals prove nothing; their number, over
// the real time the whole transfer took, cannot grow from a delay.
TEST(TransferFriends, ProgressAndSpeedAreThrottled) {
  Friends f(1, true);
  ASSERT_TRUE(f.online());
  const auto began = Clock::now();
  const auto [sent, offer] = send_accepted(f, std::uint64_t(384) << 20);
  ASSERT_FALSE(offer.empty());
  ASSERT_TRUE(f.finished(sent, offer, std::chrono::seconds(120)));
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  ASSERT_EQ(f.view(f.b(), offer)->phase, Phase::Done);

  // At most one report every 140 ms, one tick every 250 ms, of the time it all took.
  const auto sent_progress = gaps(f.a().log.timed<model::event::Progress>(), sent);
  const auto received_progress = gaps(f.b().log.timed<model::event::Progress>(), offer);
  for (const auto* list : {&sent_progress, &received_progress}) {
    EXPECT_FALSE(list->empty());
    EXPECT_LE(double(list->size()), took / 140.0) << "a burst of progress";
  }
  EXPECT_TRUE(gaps(f.a().log.timed<model::event::Speed>(), sent).empty());
  const auto speeds = gaps(f.b().log.timed<model::event::Speed>(), offer);
  ASSERT_FALSE(speeds.empty());
  EXPECT_LE(double(speeds.size()), took / 250.0) << "a burst of speed ticks";
  EXPECT_FALSE(f.view(f.b(), offer)->speed.has_value());
}

// A decline and a cancel on either side, before the answer and while data flows: both jobs end,
// each with the phase (or error) the road gives it, and both histories record it.
TEST(TransferFriends, DeclineAndCancelEndBothJobs) {
  enum class Act { Decline, ReceiverCancelsOffer, SenderCancelsOffer, ReceiverCancelsData, SenderCancelsData };
  struct Case {
    const char* what;
    Act act;
    Phase sender;
    Phase receiver;
    std::string_view sender_error;  // checked when not empty
  };
  const Case cases[] = {
      {"declined", Act::Decline, Phase::Declined, Phase::Declined, ""},
      {"receiver cancels the offer", Act::ReceiverCancelsOffer, Phase::Failed, Phase::Cancelled,
       reliable::FRIEND_GONE},
      {"sender cancels the offer", Act::SenderCancelsOffer, Phase::Cancelled, Phase::Cancelled, ""},
      {"receiver cancels while receiving", Act::ReceiverCancelsData, Phase::Failed, Phase::Cancelled, ""},
      {"sender cancels while sending", Act::SenderCancelsData, Phase::Cancelled, Phase::Failed, ""},
  };
  Friends f(1, false);
  ASSERT_TRUE(f.online());
  const auto big = f.a().dir / "big.bin";
  sparse_file(big, std::uint64_t(4) << 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = f.send({big});
    ASSERT_TRUE(sent) << sent.error().describe();
    auto offer = f.incoming();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return f.view(f.a(), *sent)->phase == Phase::Waiting; }));
    switch (c.act) {
      case Act::Decline:
        ASSERT_TRUE(model::answer_offer(*f.b().core, *offer, false));
        break;
      case Act::ReceiverCancelsOffer:
        model::cancel_job(*f.b().core, *offer);
        break;
      case Act::SenderCancelsOffer:
        model::cancel_job(*f.a().core, *sent);
        break;
      case Act::ReceiverCancelsData:
      case Act::SenderCancelsData:
        ASSERT_TRUE(model::answer_offer(*f.b().core, *offer, true));
        ASSERT_TRUE(TwoInstallations::wait_until([&] {
          const auto in = f.view(f.b(), *offer);
          return in->phase == Phase::Receiving && in->progress > 0;
        }));
        EXPECT_EQ(f.view(f.a(), *sent)->phase, Phase::Sending);
        if (c.act == Act::ReceiverCancelsData) {
          model::cancel_job(*f.b().core, *offer);
        } else {
          model::cancel_job(*f.a().core, *sent);
        }
        break;
    }
    ASSERT_TRUE(f.finished(*sent, *offer, std::chrono::seconds(30)));
    const auto out = *f.view(f.a(), *sent);
    const auto in = *f.view(f.b(), *offer);
    EXPECT_EQ(out.phase, c.sender) << out.error.value_or("");
    EXPECT_EQ(in.phase, c.receiver) << in.error.value_or("");
    if (!c.sender_error.empty()) {
      EXPECT_EQ(out.error.value_or(""), c.sender_error);
    }
    EXPECT_EQ(out.phase == Phase::Failed, out.error.has_value());
    EXPECT_EQ(in.phase == Phase::Failed, in.error.has_value());
    EXPECT_EQ(history_phase(f.a(), *sent), model::phase_name(c.sender));
    EXPECT_EQ(history_phase(f.b(), *offer), model::phase_name(c.receiver));
    EXPECT_FALSE(std::filesystem::exists(f.a().dir / "data" / model::TRANSFERS_DIR / (*sent + ".job")));
  }
}

// Removing the friend closes the link and cancels the jobs with that friend: the sender's job
// ends cancelled even when the closed link fails its waiting write first.
TEST(TransferFriends, RemovingTheFriendWhileSendingCancelsTheSendersJob) {
  Friends f(1, false);
  ASSERT_TRUE(f.online());
  const auto [sent, offer] = send_accepted(f, std::uint64_t(4) << 30);
  ASSERT_FALSE(offer.empty());
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return f.view(f.b(), offer)->progress > 0; }));

  ASSERT_TRUE(ostrel::testing::run_task(model::remove_friend(*f.a().core, f.b().id)));
  ASSERT_TRUE(f.finished(sent, offer, std::chrono::seconds(30)));
  const auto out = *f.view(f.a(), sent);
  EXPECT_EQ(out.phase, Phase::Cancelled) << out.error.value_or("");
  EXPECT_EQ(history_phase(f.a(), sent), model::phase_name(Phase::Cancelled));
}

}  // namespace
}  // namespace ostrel::net
