#include "desktop/single_instance.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "support/main_loop.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_setting.hpp"

namespace ostrel::desktop {
namespace {

using Acquired = std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>;

// Per process: abstract names are shared by every test run on the machine.
const std::string ID = "app.emberquail.test-" + std::to_string(getpid());

// The second start's hand-over arrives within a few seconds.
template <class F>
bool run_until(F done) {
  return testing::run_main_loop_until(done, std::chrono::seconds(10));
}

// A second start, on its own thread as it would be in its own process.
Result<Acquired> second_start(const HandOver& message) {
  Result<Acquired> result = fail("not run");
  std::thread([&] { result = SingleInstance::acquire(ID, message); }).join();
  return result;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  testing::Sandbox sandbox;
  testing::ScopedSetting runtime_dir{"XDG_RUNTIME_DIR", sandbox.path().c_str()};
};

TEST_F(SingleInstanceTest, aSecondStartHandsItsArgumentsToTheFirst) {
  auto first = SingleInstance::acquire(ID, {});
  ASSERT_TRUE(first);
  auto& primary = std::get<std::unique_ptr<SingleInstance>>(*first);
  std::optional<HandOver> received;
  primary->listen([&](HandOver m) { received = std::move(m); });

  const HandOver message{{"/usr/bin/ostrel", "--x", "", "äöü"}, "/home/u/work"};
  auto second = second_start(message);
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  ASSERT_TRUE(run_until([&] { return received.has_value(); }));
  EXPECT_EQ(*received, message);
}

TEST_F(SingleInstanceTest, aSocketLeftByAnEndedInstanceIsTakenOver) {
  // An instance that ended without removing its socket: bound, never listening, closed.
  const std::string path = (sandbox / ID).string();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  auto taken = SingleInstance::acquire(ID, {});
  ASSERT_TRUE(taken) << taken.error().describe();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*taken));
}

TEST_F(SingleInstanceTest, withoutARuntimeFolderTheNameIsAbstract) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto first = SingleInstance::acquire(ID, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  auto second = second_start({});
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.path()));
}

TEST(HandOverTest, theMessageStaysWithinItsLimit) {
  const std::string big(HAND_OVER_LIMIT / 2, 'a');
  const HandOver message{{"ostrel", big, big, "last"}, "/cwd"};
  const std::string encoded = encode_hand_over(message);
  EXPECT_LE(encoded.size(), HAND_OVER_LIMIT);
  auto decoded = decode_hand_over(encoded);
  ASSERT_TRUE(decoded);
  // Whole arguments only: the ones that fit, from the first on.
  EXPECT_EQ(decoded->arguments, (std::vector<std::string>{"ostrel", big}));
  EXPECT_EQ(decoded->working_directory, "/cwd");

  EXPECT_FALSE(decode_hand_over(""));
  EXPECT_FALSE(decode_hand_over("/cwd"));  // cut off before its end
}

}  // namespace
}  // namespace ostrel::desktop
