// Opening a received image and showing a download through the real desktop: GIO's default
// applications, with a recording stand-in registered as the default for PNG images and folders,
// and a mock file manager on the private session bus. Run inside tests/support/desktop_session.py.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/act.hpp"
#include "app/file_launcher.hpp"
#include "crypto/ed25519.hpp"
#include "desktop/app.hpp"
#include "gallery/fixtures.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/runtime.hpp"
#include "support/main_loop.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* FILE_MANAGER = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
constexpr const char* HANDLER = "ostrel-test-handler.desktop";

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The user's folders of this process, with a stand-in application that writes the arguments it
// is started with as one line of its log, a JSON list.
struct Desktop {
  testing::Sandbox home;
  fs::path log = home / "handler.log";

  Desktop() {
    const fs::path data = home / "data-home";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config-home").c_str(), 1);
    fs::create_directories(home / "config-home");
    write_file(home / "record.py",
               "import json, sys\n"
               "with open(sys.argv[1], 'a') as log:\n"
               "    log.write(json.dumps(sys.argv[2:]) + '\\n')\n");
    write_file(data / "applications" / HANDLER,
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
               "MimeType=image/png;inode/directory;\n"
               "Exec=/usr/bin/python3 " + (home / "record.py").string() + " " + log.string() + " %u\n");
    write_file(data / "applications" / "mimeapps.list",
               std::string("[Default Applications]\nimage/png=") + HANDLER + "\ninode/directory=" + HANDLER + "\n");
  }
};

Desktop& desktop_folders() {
  static Desktop made;
  return made;
}

// One App for the whole process, as GTK starts once; the folders are set before GIO reads them.
desktop::App& app() {
  static std::unique_ptr<desktop::App> made = [] {
    desktop_folders();
    desktop::PageSource pages{
        .read = [](std::string_view) { return std::optional<Bytes>(); },
        .script_sources = [](std::string_view) { return std::vector<std::string>(); },
        .policy = "default-src 'none'",
    };
    auto result = desktop::App::init(std::move(pages));
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
  }();
  return *made;
}

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

bool name_has_owner(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

GVariant* call_mock(const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), FILE_MANAGER, FILE_MANAGER_PATH,
                                                "org.freedesktop.DBus.Mock", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  EXPECT_NE(reply, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return reply;
}

// A python3-dbusmock object that owns the file manager's name and answers ShowItems, recording
// each call; gone with the test.
class MockFileManager {
 public:
  MockFileManager() {
    const gchar* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--session", FILE_MANAGER, FILE_MANAGER_PATH,
                           FILE_MANAGER, nullptr};
    GError* error = nullptr;
    started_ = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                             nullptr, &pid_, &error);
    EXPECT_TRUE(started_) << (error ? error->message : "");
    if (error) g_error_free(error);
    EXPECT_TRUE(testing::run_main_loop_until([] { return name_has_owner(FILE_MANAGER); }));
    if (GVariant* added = call_mock("AddMethod", g_variant_new("(sssss)", "", "ShowItems", "ass", "", ""))) {
      g_variant_unref(added);
    }
  }
  ~MockFileManager() {
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    testing::run_main_loop_until([] { return !name_has_owner(FILE_MANAGER); });
  }

  // Each ShowItems call as its list of URIs and its startup id, joined by spaces.
  std::vector<std::string> show_items_calls() {
    std::vector<std::string> calls;
    GVariant* reply = call_mock("GetCalls", nullptr);
    if (reply == nullptr) return calls;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tsav))", &iter);
    guint64 when = 0;
    const gchar* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(iter, "(t&sav)", &when, &method, &args)) {
      std::string call = method;
      GVariant* arg = nullptr;
      while (g_variant_iter_loop(args, "v", &arg)) {
        if (g_variant_is_of_type(arg, G_VARIANT_TYPE("as"))) {
          gsize count = 0;
          const gchar** uris = g_variant_get_strv(arg, &count);
          for (gsize i = 0; i < count; ++i) call += std::string(" ") + uris[i];
          g_free(uris);
        } else if (g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING)) {
          call += " \"" + std::string(g_variant_get_string(arg, nullptr)) + "\"";
        }
      }
      calls.push_back(call);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return calls;
  }

 private:
  GPid pid_ = 0;
  bool started_ = false;
};

class LauncherDesktopTest : public ::testing::Test {
 protected:
  LauncherDesktopTest() {
    app();
    fs::create_directories(downloads);
    core = *model::load_core(sandbox / "data", downloads, [](model::CoreEvent) {});
    fs::remove(desktop_folders().log);
  }

  // A done incoming transfer of the one file `path`.
  std::string add_received(const fs::path& path) {
    files::Manifest manifest{{files::Entry{path.filename().string(), 1}}};
    auto peer = model::EndpointId{crypto::key_pair_from_seed(Bytes(32, 7))->public_key};
    model::Job job = model::new_job(peer, "Ana", manifest);
    job.view.phase = model::Phase::Done;
    job.view.incoming = true;
    job.location = path;
    job.sources = {{0, path}};
    std::string id = job.id();
    core->lock()->jobs.push_back(std::move(job));
    return id;
  }

  // Runs the action on the runtime while the main loop turns, as in the application.
  ActResult act(Action action) {
    ActCall call{.window = "main", .core = core, .transfers = {}, .images = {launcher}, .people = {}};
    auto handle = runtime::spawn(runtime.executor(), run_action(std::move(call), std::move(action)));
    EXPECT_TRUE(testing::run_main_loop_until([&] { return handle.is_finished(); }));
    return runtime.block_on(handle.join());
  }
  // The argument vectors the stand-in application was started with, once there are `count`.
  std::vector<std::string> handler_runs(std::size_t count) {
    const fs::path log = desktop_folders().log;
    EXPECT_TRUE(testing::run_main_loop_until([&] { return lines_of(log).size() >= count; }));
    return lines_of(log);
  }
  // A JSON list of one text, as the stand-in writes it.
  static std::string one_argument(const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return "[\"" + quoted + "\"]";
  }

  testing::Sandbox sandbox;
  fs::path downloads = sandbox / "Downloads";
  runtime::Runtime runtime;
  std::shared_ptr<model::Core> core;
  std::shared_ptr<gallery::Launcher> launcher = system_launcher(app());
};

TEST_F(LauncherDesktopTest, anImageWithShellCharactersReachesTheViewerAsItsExactUri) {
  const fs::path image = downloads / "a;$(x)`b'.png";
  Bytes png = testing::images::png(testing::images::pattern(40, 30, 3));
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  std::string id = add_received(image);

  auto opened = act(OpenImage{id, 0});
  ASSERT_TRUE(opened) << opened.error().describe();
  // GIO hands an application the local path of a file URI, even one that takes URIs: the viewer
  // gets the file's own name, whole, as its one argument.
  EXPECT_EQ(handler_runs(1), std::vector<std::string>{one_argument(image.string())});
}

TEST_F(LauncherDesktopTest, withoutAFileManagerTheFolderOpensWithItsDefaultApplication) {
  ASSERT_FALSE(name_has_owner(FILE_MANAGER));
  const fs::path file = downloads / "notes.txt";
  write_file(file, "x");
  std::string id = add_received(file);
  auto shown = act(ShowFolder{id, false});
  ASSERT_TRUE(shown) << shown.error().describe();
  EXPECT_EQ(handler_runs(1), std::vector<std::string>{one_argument(downloads.string())});
}

TEST_F(LauncherDesktopTest, aFileManagerSelectsTheSingleReceivedFile) {
  MockFileManager file_manager;
  const fs::path file = downloads / "notes & more.txt";
  write_file(file, "x");
  std::string id = add_received(file);
  auto shown = act(ShowFolder{id, false});
  ASSERT_TRUE(shown) << shown.error().describe();
  EXPECT_EQ(file_manager.show_items_calls(),
            std::vector<std::string>{"ShowItems file://" + downloads.string() + "/notes%20&%20more.txt \"\""});
  EXPECT_FALSE(fs::exists(desktop_folders().log));
}

}  // namespace
}  // namespace ostrel::app
