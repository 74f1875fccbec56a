// What a start tidies in the download folder after a receiver was killed.

#include "net/tidy_receives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/staging.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net {
namespace {

namespace fs = std::filesystem;

// Every staging folder a killed receiver leaves held the file's full size, and nothing removed
// them. A start removes those of this installation that no job owns, and nothing else.
TEST(TidyReceivesTest, aStartRemovesLeakedStagingFoldersAndNothingElse) {
  testing::Sandbox sandbox;
  auto loaded = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
  ASSERT_TRUE(loaded) << loaded.error().describe();
  const std::shared_ptr<model::Core> core = *loaded;
  const fs::path downloads = core->lock()->profile.downloads;
  fs::create_directories(downloads);
  const std::string own = model::EndpointId{core->identity.public_key}.to_text();
  model::Job live = model::new_job(model::EndpointId{}, "Ana", files::Manifest{{files::Entry{"a.bin", 7}}});
  const std::string live_id = live.id();
  core->lock()->jobs.push_back(std::move(live));

  auto staged = [&](const std::string& name, const std::optional<files::StagingOwner>& owner) {
    fs::create_directories(downloads / name);
    std::ofstream(downloads / name / "big.bin") << "partial";
    if (owner) {
      ASSERT_TRUE(files::mark_staging(files::real_receive_fs(), downloads / name, *owner));
    }
  };
  struct Case {
    const char* name;
    std::optional<files::StagingOwner> owner;
    bool removed;
  };
  const Case cases[] = {
      {".ostrel-Leaked", files::StagingOwner{own, "GoneJobGoneJobGoneJob1"}, true},
      {".ostrel-Living", files::StagingOwner{own, live_id}, false},
      {".ostrel-Theirs", files::StagingOwner{std::string(64, 'b'), "GoneJobGoneJobGoneJob1"}, false},
      {".ostrel-NoMark", std::nullopt, false},
      {".ostrel-TooLong", files::StagingOwner{own, "GoneJobGoneJobGoneJob1"}, false},
      {"Holiday", files::StagingOwner{own, "GoneJobGoneJobGoneJob1"}, false},
  };
  for (const Case& c : cases) staged(c.name, c.owner);
  // A link named like a staging folder, to a marked folder outside: neither followed nor removed.
  staged("outside", files::StagingOwner{own, "GoneJobGoneJobGoneJob1"});
  fs::rename(downloads / "outside", sandbox / "outside");
  fs::create_directory_symlink(sandbox / "outside", downloads / ".ostrel-Linked");
  std::ofstream(downloads / "photo.jpg") << "jpg";

  runtime::Runtime rt = runtime::Runtime::single_threaded();
  rt.block_on(tidy_receives(core));
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(downloads / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(downloads / ".ostrel-Linked"));
  EXPECT_TRUE(fs::exists(sandbox / "outside" / "big.bin"));
  EXPECT_TRUE(fs::exists(downloads / "photo.jpg"));
}

}  // namespace
}  // namespace ostrel::net
