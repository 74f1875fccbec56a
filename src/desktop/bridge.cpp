#include "desktop/bridge.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>

#include "base/random.hpp"
#include "desktop/app.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/pages.hpp"
#include "desktop/view_bridge.hpp"
#include "desktop/window.hpp"

namespace ostrel::desktop {

namespace {

// The script message channel of every view.
constexpr const char* CHANNEL = "ostrel";

// The page interface of bridge.hpp, injected into the top frame of every view at document start.
// Each message carries the view's key, which only this script knows: a frame of another origin
// can reach the channel but not the key. Events arrive through __ostrelEvent(name, payload),
// called by native code with JSON literals. @LABEL@, @KEY@ and @SCHEME@ are JSON string literals.
constexpr std::string_view PAGE_INTERFACE = R"js((() => {
  "use strict";
  if (window !== window.top || location.protocol !== @SCHEME@) return;
  const channel = window.webkit.messageHandlers.ostrel;
  const send = channel.postMessage.bind(channel);
  const label = @LABEL@, key = @KEY@;
  const post = async (kind, name, args) => {
    try {
      // Both ways as JSON text: an object handed over as a value loses its members' order.
      const message = JSON.stringify({ key, kind, name, args: args === undefined ? {} : args });
      return JSON.parse(await send(message));
    } catch (e) {
      throw e instanceof Error ? e.message : String(e);
    }
  };
  const handlers = new Map();
  let listening = null;
  const listen = (name, handler) => {
    handlers.set(name, [...(handlers.get(name) ?? []), handler]);
    listening ??= post("shell", "plugin:event|listen", {});
    return listening.then(() => undefined);
  };
  Object.defineProperty(window, "__ostrelEvent", {
    value: (name, payload) => {
      for (const handler of handlers.get(name) ?? []) {
        try { handler({ payload }); } catch (e) { console.error(e); }
      }
    },
  });
  const shell = (name) => (args) => post("shell", name, args);
  const hide = shell("plugin:window|hide"), minimize = shell("plugin:window|minimize");
  const close = shell("plugin:window|close"), version = shell("plugin:app|version");
  const startDragging = shell("plugin:window|start_dragging"), top = shell("plugin:window|set_always_on_top");
  Object.defineProperty(window, "ostrelNative", {
    enumerable: true,
    value: Object.freeze({
      label,
      invoke: (name, args) => post("call", name, args),
      listen,
      window: Object.freeze({
        version: () => version(), hide: () => hide(), minimize: () => minimize(), close: () => close(),
        setAlwaysOnTop: (on) => top({ on }), startDragging: () => startDragging(),
      }),
    }),
  });
})();
)js";

constexpr std::string_view LISTEN = "plugin:event|listen";
constexpr std::string_view REFUSED = "This page may not call Ostrel.";
constexpr std::string_view MALFORMED = "Ostrel couldn't read this call.";
constexpr std::string_view FAILED = "Something went wrong in Ostrel. Try again.";
constexpr std::string_view UNANSWERED = "Ostrel ended this call without an answer.";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string js_string(std::string_view text) { return json::dump_compact_replacing(json::Json(std::string(text))); }

// WebKit takes C strings, which must be UTF-8.
std::string valid_utf8(std::string_view text) {
  char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

std::string new_key() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key;
  for (std::uint8_t b : base::random_array<16>()) {
    key += HEX[b >> 4];
    key += HEX[b & 15];
  }
  return key;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace detail {

class ViewLink {
 public:
  ViewLink(std::shared_ptr<BridgeHandlers> handlers, std::function<void(std::function<void()>)> post, Window& window)
      : handlers_(std::move(handlers)),
        post_(std::move(post)),
        label_(window.label()),
        view_(window.web_view()),
        key_(new_key()) {}

  ~ViewLink() {
    if (content_ != nullptr) {
      g_signal_handlers_disconnect_by_data(content_, this);
      webkit_user_content_manager_unregister_script_message_handler(content_, CHANNEL);
      g_object_unref(content_);
    }
  }
  ViewLink(const ViewLink&) = delete;
  ViewLink& operator=(const ViewLink&) = delete;

  void attach(const std::shared_ptr<ViewLink>& self) {
    self_ = self;
    content_ = webkit_web_view_get_user_content_manager(view_);
    g_object_ref(content_);
    std::string source = replace_all(replace_all(std::string(PAGE_INTERFACE), "@LABEL@", js_string(label_)),
                                           "@KEY@", js_string(key_));
    source = replace_all(std::move(source), "@SCHEME@", js_string(std::string(PAGE_SCHEME) + ":"));
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    g_signal_connect(content_, "script-message-with-reply-received::ostrel", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, CHANNEL, nullptr);
  }

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_; }
  bool listening() const { return listening_; }

 private:
  // One open call: its reply, until the first answer reaches the main thread.
  struct Reply {
    std::weak_ptr<ViewLink> link;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool grants_listening;

    Reply(std::weak_ptr<ViewLink> l, WebKitScriptMessageReply* r, JSCContext* c, bool listen)
        : link(std::move(l)), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))),
          grants_listening(listen) {}
    ~Reply() {
      // Off the main thread only when the App is gone and with it the loop; the handles are
      // then left to the process's end.
      if (!on_main_thread()) return;
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void deliver(const PageAnswer& answer) {
      auto owner = link.lock();
      if (!owner) return;  // the page went away
      if (!answer) {
        webkit_script_message_reply_return_error_message(reply, valid_utf8(answer.error()).c_str());
        return;
      }
      // Sent as text and parsed by the page interface: a value handed over as an object would
      // reach the page with its members reordered.
      const std::string text = json::dump_compact_replacing(*answer);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      if (value == nullptr) {
        webkit_script_message_reply_return_error_message(reply, std::string(FAILED).c_str());
        return;
      }
      if (grants_listening) owner->listening_ = true;
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
  };

  // What every copy of a call's responder shares. The first answer posts the reply to the main
  // thread; a call dropped unanswered is rejected.
  struct Pending {
    std::function<void(std::function<void()>)> post;
    std::unique_ptr<Reply> reply;
    std::atomic<bool> answered{false};

    void answer(PageAnswer result) {
      if (answered.exchange(true)) return;
      post([reply = std::shared_ptr<Reply>(std::move(reply)), result = std::move(result)] {
        try {
          reply->deliver(result);
        } catch (const std::exception&) {
          webkit_script_message_reply_return_error_message(reply->reply, std::string(FAILED).c_str());
        }
      });
    }
    ~Pending() { answer(std::unexpected(std::string(UNANSWERED))); }
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<ViewLink*>(data);
    // A throw must not leave a GTK callback: it would end the process.
    try {
      self->receive(value, reply);
    } catch (const std::exception&) {
      webkit_script_message_reply_return_error_message(reply, std::string(FAILED).c_str());
    }
    return TRUE;
  }

  void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Our page interface sends JSON text, which keeps the arguments' order; anything else is
    // read as a value and then refused for its key.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    auto message = json::parse_strict(text == nullptr ? "" : text);
    g_free(text);
    if (!message || !message->is_object()) return refuse(reply, MALFORMED);

    // Who calls comes from this view alone; a message naming a label or an origin is not asked.
    const json::Json* key = json::find_member(*message, "key");
    const char* uri = webkit_web_view_get_uri(view_);
    if (key == nullptr || !key->is_string() || !same_key(key->get_ref<const std::string&>(), key_) ||
        uri == nullptr || !is_page_uri(uri)) {
      return refuse(reply, REFUSED);
    }
    auto kind = json::get_string(*message, "kind");
    auto name = json::get_string(*message, "name");
    const json::Json* args = json::find_member(*message, "args");
    if (!kind || (*kind != "call" && *kind != "shell") || !name || args == nullptr || !args->is_object()) {
      return refuse(reply, MALFORMED);
    }

    const bool shell = *kind == "shell";
    auto pending = std::make_shared<Pending>();
    pending->post = post_;
    pending->reply = std::make_unique<Reply>(self_, reply, jsc_value_get_context(value), shell && *name == LISTEN);
    PageResponder respond = [pending](PageAnswer answer) { pending->answer(std::move(answer)); };
    PageCall call{label_, std::move(*name), *args};
    const CallHandler& handler = shell ? handlers_->shell : handlers_->calls;
    bool known = false;
    try {
      known = handler && handler(call, respond);
    } catch (const std::exception&) {
      respond(std::unexpected(std::string(FAILED)));
      return;
    }
    if (!known) respond(std::unexpected(std::string(UNKNOWN_COMMAND)));
  }

  static void refuse(WebKitScriptMessageReply* reply, std::string_view message) {
    webkit_script_message_reply_return_error_message(reply, std::string(message).c_str());
  }

  std::shared_ptr<BridgeHandlers> handlers_;
  std::function<void(std::function<void()>)> post_;
  std::weak_ptr<ViewLink> self_;
  std::string label_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_ = nullptr;
  std::string key_;
  bool listening_ = false;
};

std::shared_ptr<ViewLink> attach_bridge(std::shared_ptr<BridgeHandlers> handlers,
                                        std::function<void(std::function<void()>)> post_to_main, Window& window) {
  auto link = std::make_shared<ViewLink>(std::move(handlers), std::move(post_to_main), window);
  link->attach(link);
  return link;
}

}  // namespace detail

namespace {

Status emit(App& app, const std::string* label, std::string_view name, const json::Json& payload) {
  assert(on_main_thread());
  if (!valid_event_name(name)) return fail("An event name may hold only letters, digits, -, /, : and _.", ErrorKind::Invalid);
  // One text for every page; the name passed the check, so it needs no replacing.
  std::string script;
  try {
    script = "window.__ostrelEvent(" + js_string(name) + "," + json::dump_compact_replacing(payload) + ")";
  } catch (const std::exception& e) {
    return fail(e.what(), ErrorKind::Invalid);
  }
  for (Window* window : app.windows()) {
    if (label != nullptr && window->label() != *label) continue;
    const detail::ViewLink* link = window->bridge_link();
    if (link == nullptr || !link->listening()) continue;
    const char* uri = webkit_web_view_get_uri(link->view());
    if (uri == nullptr || !is_page_uri(uri)) continue;
    webkit_web_view_evaluate_javascript(link->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return {};
}

}  // namespace

void set_call_handler(App& app, CallHandler handler) {
  assert(on_main_thread());
  app.bridge_handlers().calls = std::move(handler);
}

void set_shell_handler(App& app, CallHandler handler) {
  assert(on_main_thread());
  app.bridge_handlers().shell = std::move(handler);
}

Status emit_all(App& app, std::string_view name, const json::Json& payload) {
  return emit(app, nullptr, name, payload);
}

Status emit_to(App& app, std::string_view label, std::string_view name, const json::Json& payload) {
  const std::string wanted(label);
  return emit(app, &wanted, name, payload);
}

}  // namespace ostrel::desktop
