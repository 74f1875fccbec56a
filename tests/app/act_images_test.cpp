// The act command's image and download actions, against a loaded Core, real image files and a
// launcher that records what it was asked to open.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/act.hpp"
#include "crypto/ed25519.hpp"
#include "gallery/fixtures.hpp"
#include "gallery/image_permit.hpp"
#include "gallery/preview.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_launcher.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
namespace img = testing::images;

using testing::RecordingLauncher;

// Each test gets its own sandbox, Core and launcher, but the image permit comes from
// gallery::image_permit() and belongs to no fixture. A test that kept it would stall later image
// jobs in the same process, so tests check that one permit is available at the end.
class ActImagesTest : public ::testing::Test {
 protected:
  // The member initialisers have already run here, so the sandbox path and the launcher exist. The
  // downloads folder is created before load_core is given its path.
  ActImagesTest() {
    fs::create_directories(downloads);
    // Samples the permit while the launch is under way. A check after the action ended would pass
    // even if the permit had been held during the launch.
    launcher->on_open = [this] { permit_free_at_open = gallery::image_permit().available() == 1; };
    core = *model::load_core(sandbox / "data", downloads, [](model::CoreEvent) {});
  }

  // A transfer with the items `names`, whose item 0 is the image at `image`.
  std::string add(model::Phase phase, bool incoming, std::initializer_list<const char*> names,
                  std::optional<fs::path> image = std::nullopt) {
    files::Manifest manifest;
    // Every entry gets the size 1, whatever the file on disk holds.
    for (const char* name : names) manifest.entries.push_back({name, 1});
    // The fixed seed gives the same peer for each job.
    auto peer = model::EndpointId{crypto::key_pair_from_seed(Bytes(32, 7))->public_key};
    model::Job job = model::new_job(peer, "Ana", manifest);
    job.view.phase = phase;
    job.view.incoming = incoming;
    if (image) {
      // Only item 0 gets a source, so any further names are items without a file behind them.
      job.sources = {{0, *image}};
      if (incoming) job.location = *image;
    }
    // The id is copied out before the job is moved into the table.
    std::string id = job.id();
    core->lock()->jobs.push_back(std::move(job));
    return id;
  }
  void write_png(const fs::path& path) {
    // The stream is a temporary, so the file is written out and closed when the statement ends,
    // before an action can read it.
    Bytes bytes = img::png(img::pattern(80, 60, 3));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  ActCall act_call() {
    // The image actions need only the launcher, so the services for transfers and people stay
    // empty.
    return ActCall{.window = "main", .core = core, .transfers = {}, .images = {launcher}, .people = {}};
  }
  ActResult act(Action action) { return runtime.block_on(run_action(act_call(), std::move(action))); }
  // The answer of an action that must succeed.
  std::optional<std::string> answer(Action action) {
    auto result = act(std::move(action));
    // EXPECT rather than ASSERT, since ASSERT returns from a void function and this one gives a
    // value. The "<failed>" text then makes the caller's comparison fail as well.
    EXPECT_TRUE(result) << result.error().describe();
    return result ? *result : std::optional<std::string>("<failed>");
  }
  std::string failure(Action action) {
    auto result = act(std::move(action));
    if (result) return "<no failure>";
    return result.error().message;
  }

  // Declared first because downloads is built from it, and so destroyed last, after the fixture
  // has let go of the Core.
  testing::Sandbox sandbox;
  fs::path downloads = sandbox / "Downloads";
  runtime::Runtime runtime = runtime::Runtime::single_threaded();
  std::shared_ptr<model::Core> core;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  // Stays false until the launcher is asked to open something, so expecting true also proves that
  // the launch happened.
  bool permit_free_at_open = false;
};

TEST_F(ActImagesTest, previewOfAWaitingOfferIsTheTextItCameWith) {
  // Three names give the indexes 0 to 2. A valid index without a stored preview answers null, and
  // so does index 3 even when a preview is stored under it.
  std::string id = add(model::Phase::Incoming, true, {"a.png", "b.png", "c.txt"});
  core->lock()->jobs.back().previews = {{1, "/9j/offered"}};
  EXPECT_EQ(answer(Preview{id, 1}), std::optional<std::string>("/9j/offered"));
  EXPECT_EQ(answer(Preview{id, 0}), std::optional<std::string>());
  // An index equal to the number of items is no item.
  core->lock()->jobs.back().previews = {{3, "/9j/beyond"}};
  EXPECT_EQ(answer(Preview{id, 3}), std::optional<std::string>());
}

TEST_F(ActImagesTest, previewOfAFinishedImageReadsTheFileAgain) {
  // The name holds characters a shell would interpret, so the path has to be used as it is and not
  // pasted into a command line.
  const fs::path image = downloads / "a;$(x)`b'.png";
  write_png(image);
  std::string id = add(model::Phase::Done, true, {"a;$(x)`b'.png"}, image);
  // The answer has two layers: the result of the action, and the optional text within it. Both are
  // asserted before the text is dereferenced.
  auto text = act(Preview{id, 0});
  ASSERT_TRUE(text) << text.error().describe();
  ASSERT_TRUE(*text);
  EXPECT_TRUE(gallery::check_preview_image(**text));

  // The link leads to the same valid picture, so the refusal comes from the path being a symbolic
  // link and not from what it holds.
  fs::rename(image, downloads / "moved.png");
  fs::create_symlink(downloads / "moved.png", image);
  EXPECT_EQ(failure(Preview{id, 0}), "Image unavailable.");
  // A failed or unknown transfer has no thumbnail.
  std::string failed = add(model::Phase::Failed, true, {"a.png"}, image);
  EXPECT_EQ(answer(Preview{failed, 0}), std::optional<std::string>());
  EXPECT_EQ(answer(Preview{"unknown", 0}), std::optional<std::string>());
  // Successful, refused and empty previews alike have to give the permit back.
  EXPECT_EQ(gallery::image_permit().available(), 1u);
}

TEST_F(ActImagesTest, openImageVerifiesThenLaunchesWithoutThePermit) {
  const fs::path image = downloads / "photo.png";
  write_png(image);
  std::string done = add(model::Phase::Done, true, {"photo.png"}, image);
  std::string receiving = add(model::Phase::Receiving, true, {"photo.png"}, image);

  EXPECT_EQ(answer(OpenImage{done, 0}), std::nullopt);
  EXPECT_EQ(launcher->calls, std::vector<std::string>{"open " + image.string()});
  EXPECT_TRUE(permit_free_at_open);

  // The file exists in both cases. The first is refused because the transfer is still receiving,
  // the second because index 1 is past the only item.
  EXPECT_EQ(failure(OpenImage{receiving, 0}), "This image is no longer available.");
  EXPECT_EQ(failure(OpenImage{done, 1}), "This image is no longer available.");

  launcher->open_fails = true;
  auto refused = act(OpenImage{done, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Couldn't open this image.");
  // The launcher's own error is kept as the first cause under the sentence meant for the user.
  EXPECT_EQ(refused.error().causes.front(), RecordingLauncher::OPEN_ERROR);

  fs::remove(image);
  EXPECT_EQ(failure(OpenImage{done, 0}), "This image was moved or deleted.");
  // The launcher also records an open that fails, so the two calls are the first launch and the
  // refused one. The deleted file never reached it.
  EXPECT_EQ(launcher->calls.size(), 2u);
}

TEST_F(ActImagesTest, showFolderRevealsTheDownload) {
  const fs::path file = downloads / "notes.txt";
  std::ofstream(file) << "x";
  std::string id = add(model::Phase::Done, true, {"notes.txt"}, file);
  core->lock()->jobs.back().location = file;
  // With an id the file itself is revealed; without one the downloads folder is opened, with a
  // slash at its end.
  EXPECT_EQ(answer(ShowFolder{id, true}), std::nullopt);
  EXPECT_EQ(answer(ShowFolder{std::nullopt, false}), std::nullopt);
  EXPECT_EQ(launcher->calls, (std::vector<std::string>{"show " + file.string(), "open " + downloads.string() + "/"}));
  EXPECT_EQ(failure(ShowFolder{std::nullopt, true}), "Couldn't find the earlier downloads folder.");
}

// Every image job waits for the one permit: while the test holds it none of them gets on, and
// once it is back they all end, leaving it free.
TEST_F(ActImagesTest, previewOpenAndOfferPreviewsShareTheOnePermit) {
  const fs::path image = downloads / "photo.png";
  write_png(image);
  std::string id = add(model::Phase::Done, true, {"photo.png"}, image);
  // Taking the only permit up front makes the blocking certain instead of dependent on timing.
  auto held = gallery::image_permit().try_acquire();
  ASSERT_TRUE(held);

  auto preview = runtime::spawn(runtime.executor(), run_action(act_call(), Preview{id, 0}));
  auto open = runtime::spawn(runtime.executor(), run_action(act_call(), OpenImage{id, 0}));
  auto offer = runtime::spawn(runtime.executor(), gallery::filter_offer_previews({0}, {{0, "not a preview"}}));
  // Runs the three tasks as far as they can get, so those unfinished afterwards are waiting and
  // not merely unstarted.
  runtime.run_until_idle();
  EXPECT_FALSE(preview.is_finished());
  EXPECT_FALSE(open.is_finished());
  EXPECT_FALSE(offer.is_finished());
  EXPECT_TRUE(launcher->calls.empty());

  held->release();
  auto text = runtime.block_on(preview.join());
  ASSERT_TRUE(text && text->has_value());
  EXPECT_TRUE(runtime.block_on(open.join()));
  auto kept = runtime.block_on(offer.join());
  ASSERT_TRUE(kept);
  // The offered text is no valid preview, so it is filtered out, but only after its job has had
  // the permit.
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(launcher->calls, std::vector<std::string>{"open " + image.string()});
  EXPECT_EQ(gallery::image_permit().available(), 1u);
}

}  // namespace
}  // namespace ostrel::app
