/*
 * Takes a command from the page, finds its wrapper by name in ROUTES and runs it. A wrapper first
 * takes managed state and arguments, and the first that fails rejects the call. It then either
 * finishes at once, or moves what it took into a task and starts that, which answers later through
 * a copy of the responder. The result of a task passes through to_answer, which reduces an error
 * to its message and checks that the value can be written.
 */
#include "app/commands.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "app/act.hpp"
#include "app/action.hpp"
#include "app/desktop_services.hpp"
#include "app/detail/call.hpp"
#include "app/stand_ins.hpp"
#include "app/state.hpp"
#include "app/views.hpp"
#include "app/widget_status.hpp"
#include "app/windows.hpp"
#include "base/text.hpp"
#include "desktop/app.hpp"
#include "desktop/main_thread.hpp"
#include "invite/copy_invite.hpp"
#include "model/core.hpp"
#include "runtime/runtime.hpp"
#include "sharing/clipboard_preview.hpp"
#include "sharing/clipboard_send.hpp"

namespace ostrel::app {

namespace detail {

namespace {

// Whether every text and member name in `value` is valid UTF-8, which is what the writer needs.
bool serialisable(const json::Json& value) {
  // Descends through lists and objects and stops at the first bad text. Numbers, booleans and null
  // hold no text and fall through to true.
  if (value.is_string()) return base::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const json::Json& item : value) {
      if (!serialisable(item)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (!base::is_valid_utf8(key) || !serialisable(item)) return false;
    }
  }
  return true;
}

// Takes the body and the responder by value, so both live in this coroutine until the answer is
// given, long after the wrapper has returned.
runtime::Task<void> answer_when_done(runtime::Task<Result<json::Json>> body, desktop::PageResponder respond) {
  auto result = co_await std::move(body);
  respond(to_answer(std::move(result)));
}

}  // namespace

desktop::PageAnswer to_answer(Result<json::Json> result) {
  // The page receives only the message; the rest of the error ends here.
  if (!result) return std::unexpected(std::move(result.error().message));
  // Checked before the value is handed over, so a bad text, however deep, becomes an error the
  // page can read instead of a value that cannot be written.
  if (!serialisable(*result)) return std::unexpected(std::string("The answer holds a text that is not valid UTF-8."));
  return std::move(*result);
}

void Call::start(runtime::Task<Result<json::Json>> body) {
  auto tasks = state<TaskExecutor>("the async runtime");
  // Without an executor the call is rejected and the body is not spawned.
  if (!tasks) return reject(tasks.error());
  // A copy, because the Call is a local of route_call and is gone once the wrapper returns, while
  // the task may still be running.
  desktop::PageResponder respond = respond_;
  // Answers for an error that spawn_detached reports itself. An error in the body's Result takes
  // the other way, through answer_when_done.
  auto on_error = [respond](const Error& error) { respond(std::unexpected(error.message)); };
  runtime::spawn_detached((*tasks)->executor, answer_when_done(std::move(body), respond), std::move(on_error));
}

}  // namespace detail

namespace {

using detail::Call;
using Body = Result<json::Json>;

// A body whose answer is known when the call is taken, run as a task so that it answers as the
// finished command will.
runtime::Task<Body> ready(Body result) { co_return result; }

// Takes each of the listed values in turn; the first failure rejects the call. Used as
//   TAKE(core, call.state<model::Core>("Core"));
#define TAKE(name, expression)            \
  auto name = (expression);               \
  if (!name) return call.reject(name.error())

// ---- Main-thread commands ----------------------------------------------------------------------

void snapshot_command(Call& call) {
  // TAKE leaves core as a Result around a pointer, hence the two stars when the Core itself is
  // passed on.
  TAKE(core, call.state<model::Core>("Core"));
  call.finish(snapshot(call.window(), **core));
}

void offer_entries_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  // Taken after Core, so a call without an id still reports a missing Core first.
  TAKE(id, call.args().text("id"));
  call.finish(offer_entries(call.window(), **core, *id));
}

void social_state_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  call.finish(social_state(call.window(), **core));
}

void conversation_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  auto peer = chat_window_peer(call.window());
  call.finish(not_built(peer ? Status{} : Status(std::unexpected(peer.error()))));
}

void shared_folders_command(Call& call) {
  // Core is not passed on, yet taking it matters: the call is rejected while Core is not managed.
  TAKE(core, call.state<model::Core>("Core"));
  call.finish(shared_folders(call.window()));
}

// The floating-window commands fetch Core themselves, after their window check.
void widget_status_command(Call& call) {
  // A wrong window is given as the command's own result through finish, while a missing Core below
  // is a rejection.
  if (auto target = widget_target(call.window()); !target) return call.finish(std::unexpected(target.error()));
  TAKE(core, call.state<model::Core>("Core"));
  auto status = widget_target_status(**core, call.window());
  if (!status) return call.finish(std::unexpected(status.error()));
  call.finish(widget_status_value(*status));
}

void widget_open_command(Call& call) {
  auto target = widget_target(call.window());
  call.finish(not_built(target ? Status{} : Status(std::unexpected(target.error()))));
}

// ---- Task commands -----------------------------------------------------------------------------

runtime::Task<Body> act_task(ActCall act, Action action) {
  // Both parameters were held by value in this coroutine and are moved on, so the action keeps its
  // services for as long as it runs.
  auto result = co_await run_action(std::move(act), std::move(action));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return act_answer(*result);
}

void act_command(Call& call) {
  // The order fixes which error wins: an action that does not read is reported before a service
  // that is not ready. All services are taken whatever the action is, so even a rename is rejected
  // while the file chooser is missing.
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(action, act_argument(call.args().all()));
  TAKE(transfers, detail::take_transfers_services(call));
  TAKE(images, detail::take_images_services(call));
  TAKE(people, detail::take_people_services(call));
  // From here the ActCall holds what was taken, and the local results must not be used again.
  ActCall act{call.window(), std::move(*core), std::move(*transfers), std::move(*images), std::move(*people)};
  call.start(act_task(std::move(act), std::move(*action)));
}

runtime::Task<Body> copy_invite_task(std::string window, std::shared_ptr<model::Core> core,
                                     std::shared_ptr<Clipboard> clipboard, std::shared_ptr<invite::UrlOpener> urls,
                                     invite::CopyInviteArgs args) {
  // The lock lasts only for this statement, so it is not held across the wait below. The clock is
  // reached through core, which is why core is copied into the next call and not moved: this
  // coroutine keeps its own pointer.
  runtime::Clock& clock = *core->lock()->clock;
  // The clipboard's guard and the link opener are passed as what the pointers refer to; the
  // parameters of this coroutine keep both alive until copy_invite is done.
  auto copied = co_await invite::copy_invite(std::move(window), core, clipboard->guard, *urls, clock, std::move(args));
  if (!copied) co_return fail(std::move(copied.error()));
  // The answer is a list of two: the text at index 0 and copied at index 1.
  co_return json::Json::array({copied->text, copied->copied});
}

void copy_invite_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(clipboard, call.state<Clipboard>("Clipboard"));
  TAKE(emoji, call.args().boolean("emoji"));
  TAKE(delivery, call.args().optional_text("delivery"));
  // A host without an opener function and a function that returns null end in the same rejection.
  // This comes after the arguments, so a wrong "emoji" is reported first.
  auto urls = call.host().url_opener ? call.host().url_opener() : nullptr;
  if (!urls) return call.reject(Error(missing_state("copy_invite", "the link opener")));
  invite::CopyInviteArgs args{*emoji, std::move(*delivery)};
  call.start(copy_invite_task(call.window(), std::move(*core), std::move(*clipboard), std::move(urls), std::move(args)));
}

void open_chat_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(id, call.args().text("id"));
  // The main window passes for every id. Another window passes only when its label is
  // WIDGET_PREFIX followed by this very id, so one person's floating window is refused for anyone
  // else.
  const bool allowed = call.window() == MAIN_WINDOW || call.window() == std::string(WIDGET_PREFIX) + *id;
  call.start(ready(not_built(allowed ? Status{} : Status(fail(std::string(CHOOSE_FRIEND))))));
}

void social_edit_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(action, call.args().object("action"));
  call.start(ready(not_built(require_main(call.window()))));
}

void chat_action_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(action, call.args().text("action"));
  // Value and index may be absent or null, but one of the wrong type rejects the call before the
  // window is looked at.
  TAKE(value, call.args().optional_text("value"));
  TAKE(index, call.args().optional_index("index"));
  auto peer = chat_window_peer(call.window());
  call.start(ready(not_built(peer ? Status{} : Status(std::unexpected(peer.error())))));
}

void share_folder_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(id, call.args().text("id"));
  TAKE(editable, call.args().boolean("editable"));
  call.start(ready(not_built(require_main(call.window()))));
}

// Takes no Core and no arguments, so it can answer while Core is not managed; start still needs
// the executor.
void check_update_command(Call& call) { call.start(ready(check_update(call.window()))); }

void shared_action_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(action, call.args().object("action"));
  call.start(ready(not_built(require_main(call.window(), MANAGE_FOLDERS))));
}

void install_update_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(version, call.args().text("version"));
  call.start(ready(not_built(require_main(call.window()))));
}

// Conversations are not built yet: a pasted text is refused as every message is.
Status send_message_stand_in(model::Core&, const model::EndpointId&, const std::string&) {
  return fail(std::string(NOT_BUILT));
}

runtime::Task<Body> clipboard_decide_task(std::string window, std::shared_ptr<model::Core> core,
                                          std::shared_ptr<Drafts> drafts, std::string peer, std::string token,
                                          bool send) {
  // All pointers and texts are moved, as nothing here uses them after the call.
  auto decided = co_await sharing::clipboard_decide(std::move(window), std::move(core), std::move(drafts),
                                                    send_message_stand_in, std::move(peer), std::move(token), send);
  if (!decided) co_return fail(std::move(decided.error()));
  // Success carries no data, so the page gets null; a refusal arrives as an error instead.
  co_return json::Json(nullptr);
}

void clipboard_decide_command(Call& call) {
  // State comes before arguments, and the arguments are read as peer, token, send; a call that
  // lacks both texts is reported for "peer".
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(drafts, call.state<Drafts>("Drafts"));
  TAKE(peer, call.args().text("peer"));
  TAKE(token, call.args().text("token"));
  TAKE(send, call.args().boolean("send"));
  call.start(clipboard_decide_task(call.window(), std::move(*core), std::move(*drafts), std::move(*peer),
                                   std::move(*token), *send));
}

runtime::Task<Body> clipboard_preview_task(std::string window, std::shared_ptr<model::Core> core,
                                           std::shared_ptr<Drafts> drafts,
                                           std::shared_ptr<sharing::ClipboardSource> reader, std::string peer) {
  auto preview = co_await sharing::clipboard_preview(std::move(window), std::move(core), std::move(drafts),
                                                     std::move(reader), std::move(peer));
  if (!preview) co_return fail(std::move(preview.error()));
  // The preview is turned into JSON here, inside the task, so the result that goes to to_answer is
  // a plain value.
  co_return sharing::preview_json(*preview);
}

void clipboard_preview_command(Call& call) {
  TAKE(core, call.state<model::Core>("Core"));
  TAKE(drafts, call.state<Drafts>("Drafts"));
  TAKE(clipboard, call.state<Clipboard>("Clipboard"));
  TAKE(peer, call.args().text("peer"));
  // The Clipboard can be managed while its reader is still null, so taking the state is not
  // enough. Checking here keeps a null reader out of the task.
  if (!(*clipboard)->reader) return call.reject(Error(missing_state("clipboard_preview", "the clipboard reader")));
  // Only the reader goes along, as a copy of its shared pointer; the Clipboard itself is not kept
  // by the task.
  call.start(clipboard_preview_task(call.window(), std::move(*core), std::move(*drafts), (*clipboard)->reader,
                                    std::move(*peer)));
}

#undef TAKE

// Holds a plain function pointer, which lets the whole table be a compile-time constant.
struct Route {
  std::string_view name;
  void (*wrapper)(Call&);
};

// In the order of COMMAND_NAMES.
constexpr std::array<Route, COMMAND_NAMES.size()> ROUTES = {{
    {"act", act_command},
    {"snapshot", snapshot_command},
    {"open_chat", open_chat_command},
    {"copy_invite", copy_invite_command},
    {"social_edit", social_edit_command},
    {"chat_action", chat_action_command},
    {"widget_open", widget_open_command},
    {"social_state", social_state_command},
    {"conversation", conversation_command},
    {"share_folder", share_folder_command},
    {"check_update", check_update_command},
    {"offer_entries", offer_entries_command},
    {"shared_action", shared_action_command},
    {"widget_status", widget_status_command},
    {"shared_folders", shared_folders_command},
    {"install_update", install_update_command},
    {"clipboard_decide", clipboard_decide_command},
    {"clipboard_preview", clipboard_preview_command},
}};

// Compares row by row during compilation, so two swapped rows stop the build. The array's size
// alone would not catch a row left out: its name would be empty and fail the comparison here.
constexpr bool routes_follow_names() {
  for (std::size_t i = 0; i < ROUTES.size(); ++i) {
    if (ROUTES[i].name != COMMAND_NAMES[i]) return false;
  }
  return true;
}
static_assert(routes_follow_names());

}  // namespace

// Returns false for an unknown name without having called respond, which leaves the answer to the
// caller. True means that a wrapper ran, not that the command succeeded or has answered yet.
bool route_call(const CommandHost& host, desktop::PageCall& call, desktop::PageResponder& respond) {
  for (const Route& route : ROUTES) {
    if (route.name != call.command) continue;
    // Lives only until the wrapper returns, so whatever a task needs must be copied or moved out
    // of it before then.
    Call taken(host, call, respond);
    route.wrapper(taken);
    return true;
  }
  return false;
}

bool invoke_handler(desktop::App& app, desktop::PageCall& call, desktop::PageResponder& respond) {
  // Checked only in builds with assertions on. Commands that finish directly do their work on this
  // thread.
  assert(desktop::on_main_thread());
  // The closure holds app by reference, which is sound because host is a local and a wrapper calls
  // it before returning. The opener is made only when a command asks for one.
  const CommandHost host{app.state(), [&app] { return system_url_opener(app); }};
  return route_call(host, call, respond);
}

}  // namespace ostrel::app
