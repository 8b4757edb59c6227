/*
 * Runs the GTK window that shows the front end in WebKit. Shell::build registers the URL schemes,
 * injects the bridge script and connects the signals; Shell::run then loads the page and stays in
 * the main loop until request_exit quits it. A page message goes through on_message to the bridge,
 * and its reply, like each event from PageSink, returns as a script evaluated in the page. Shell's
 * changing state has no lock, so work from other threads has to come through post_to_gtk.
 * init_display has to succeed before run_window is called.
 */
#include "shell/window.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "base/version.hpp"
#include "platform/stop_signals.hpp"
#include "shell/page_bridge.hpp"
#include "shell/settings.hpp"
#include "shell/shell_ops.hpp"

namespace holvex::shell {

namespace {

auto logger() { return base::log::logger("holvex_lib::shell"); }

using Task = std::function<void()>;

// G_SOURCE_REMOVE makes the task run once; GLib then calls delete_task.
gboolean run_task(gpointer p) {
  (*static_cast<Task*>(p))();
  return G_SOURCE_REMOVE;
}
// Being the destroy notify, this frees the task and what it captured even if the source is removed
// before it ran.
void delete_task(gpointer p) { delete static_cast<Task*>(p); }

// WebKit and GTK are touched only on the window's thread; other threads post here.
void post_to_gtk(Task t) {
  // On the thread that owns the default context GLib runs the task at once instead of queueing it,
  // so a task posted from a GTK callback may finish before this returns.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new Task(std::move(t)), delete_task);
}

// Call on the window's thread. The response is shared because its body has to outlive this
// function: WebKit reads the stream later.
void finish_request(WebKitURISchemeRequest* req, std::shared_ptr<SchemeResponse> response) {
  const SchemeResponse& r = *response;
  // The body is handed over, not copied (a 4K frame is 33 MB): the bytes keep the response.
  auto* keep = new std::shared_ptr<SchemeResponse>(response);
  // The free function drops the heap-held shared_ptr when the last reference to the bytes goes,
  // which may be long after the unref below.
  GBytes* bytes = g_bytes_new_with_free_func(r.body.data(), r.body.size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<SchemeResponse>*>(p); },
                                             keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), r.reason.c_str());
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers set, WebKit takes the type from them: without it a style sheet served with
  // "nosniff" is dropped.
  if (!r.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  // Appending keeps repeated names, so a header listed twice is sent twice.
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The request holds its own references by now, so just the local ones are given up here.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers a request on a short-lived thread of its own and finishes it on the window's thread.
void answer_off_thread(WebKitURISchemeRequest* req, std::function<SchemeResponse()> make) {
  // Keeps the request alive past the scheme callback; the matching unref follows finish_request on
  // the window's thread.
  g_object_ref(req);
  // The thread is detached and outlives the caller, so make has to own copies of what it uses
  // rather than refer to the request or to Shell.
  std::thread([req, make = std::move(make)] {
    auto response = std::make_shared<SchemeResponse>(make());
    post_to_gtk([req, response] {
      finish_request(req, response);
      g_object_unref(req);
    });
  }).detach();
}

// "*.cube" matching any letter case.
std::string any_case_pattern(std::string_view ext) {
  // "cube" becomes "*.[cC][uU][bB][eE]" and "7z" becomes "*.7[zZ]".
  std::string p = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += g_ascii_tolower(c);
      p += g_ascii_toupper(c);
      p += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      // A glob character is put in brackets to stand for itself: "?" becomes "[?]".
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

// File names on disk are bytes and may not be valid UTF-8, while the reply is JSON text; a name
// GLib cannot convert goes through the lossy conversion instead of failing the whole answer.
std::string filename_text(const char* name) {
  gchar* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr);
  std::string s = utf8 ? std::string(utf8) : base::utf8_lossy(name);
  g_free(utf8);
  return s;
}

class Shell;

// Forwards application events to the page. It keeps a plain pointer, which stays valid because
// run_window never frees the Shell.
class PageSink : public base::EventSink {
public:
  explicit PageSink(Shell* shell) : shell_(shell) {}
  void emit(std::string_view name, const std::string& payload_json) override;

private:
  Shell* shell_;
};

// Holds the window, the page and the exit state. The page and exit flags are read and written in
// GTK callbacks or in tasks posted to the window's thread; keep it so, as nothing guards them.
class Shell {
public:
  Shell(app::Application& application, ShellOptions options)
      : app_(application), opts_(std::move(options)), settings_(build_settings()) {}

  void build();
  int run();

  // Does nothing until build() has made the view. No callback is passed, so the script's result
  // and its errors are not reported here.
  void eval(const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

private:
  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    // Answered directly on the window's thread, unlike the other two schemes, since the assets are
    // embedded in the program.
    finish_request(req, std::make_shared<SchemeResponse>(serve_app_asset(path ? path : "/")));
  }
  static void on_frame_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // The source is copied into the closure so that the frame thread does not touch Shell.
    answer_off_thread(req, [frames = self->opts_.frames] { return serve_frame(frames); });
  }
  static void on_thumbnail_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    const char* p = webkit_uri_scheme_request_get_path(req);
    // The path belongs to the request, so it is copied before the thread starts.
    std::string path = p ? p : "";
    answer_off_thread(req, [path, dir = self->app_.app->paths().thumbnails_dir] { return serve_thumbnail(path, dir); });
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      logger()->warn("Bridge message ignored: not a string");
      return;
    }
    // This is a new allocation that on_message may use just during the call; it copies what it
    // keeps.
    gchar* text = jsc_value_to_string(value);
    self->on_message(text);
    g_free(text);
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new page: replies meant for the previous one are dropped.
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Shell*>(data)->page_generation_;
  }
  // The page's web process ended under the window (a crash, its memory limit): the page is
  // loaded again, so the window does not stay blank while offloads and jobs go on; crashes in a
  // row are reloaded at most every 5 s rather than in a loop.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // A termination through the API was asked for by the program itself, and reloading would undo
    // it.
    if (self->exiting_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went past its memory limit" : "it crashed";
    const auto now = std::chrono::steady_clock::now();
    // With a reload at 0 s, a crash at 6 s is reloaded at once. A crash at 3 s counts as soon and
    // is reloaded about 5 s after the crash, near 8 s.
    const bool soon = self->last_page_reload_ && now - *self->last_page_reload_ < kPageReloadGap;
    logger()->error("The window's page stopped ({}); loading it again{}", why, soon ? " in 5 s" : "");
    // Cleared by the next message from the page, which shows that its scripts run again.
    self->page_stopped_ = true;
    if (!soon) {
      self->last_page_reload_ = now;
      webkit_web_view_reload(view);
      return;
    }
    // A timer already waiting will reload the page, so a further crash must not start a second
    // one.
    if (self->reload_pending_) return;
    self->reload_pending_ = true;
    g_timeout_add_seconds(static_cast<guint>(kPageReloadGap.count()), +[](gpointer d) -> gboolean {
      auto* shell = static_cast<Shell*>(d);
      shell->reload_pending_ = false;
      // The gap is counted from the reload itself, not from the crash that led to it.
      shell->last_page_reload_ = std::chrono::steady_clock::now();
      // The exit may have begun while the timer was waiting.
      if (!shell->exiting_) webkit_web_view_reload(shell->view_);
      return G_SOURCE_REMOVE;
    }, self);
  }
  static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_is_web_process_responsive(view)) logger()->info("The window's page answers again");
    else logger()->warn("The window's page does not answer");
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Shell*>(data)->request_exit(0);
    // FALSE lets GTK go on and destroy the window after request_exit has returned.
    return FALSE;
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    constexpr auto v = base::version_numbers();
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }
  // The automation session asks for a view to drive and gets the existing one instead of a new
  // window; build() marked that view as controlled by automation.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view_;
  }
  static gboolean on_startup(gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // The callback posts rather than showing the dialog itself, so the hook may report a failure
    // from another thread.
    app::run_startup_hook(self->app_, [self](const std::string& message) {
      post_to_gtk([self, message] { self->show_fatal(message); });
    });
    return G_SOURCE_REMOVE;
  }

  void on_message(const char* text);
  void show_fatal(const std::string& message);
  void open_dialog(DialogOptions options, std::function<void(bridge::Reply)> reply);
  std::string restart();
  void request_exit(int code);

  app::Application& app_;
  ShellOptions opts_;
  BuildSettings settings_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<PageSink> sink_;
  // The bridge's router keeps a plain pointer to this object, so it must not be replaced or reset
  // while calls can arrive.
  std::unique_ptr<ShellOps> ops_;
  // Goes up by one with each committed load. on_message notes the value in the reply, so an answer
  // to a call made in generation 3 is dropped once page 4 has loaded.
  std::uint64_t page_generation_ = 0;
  static constexpr std::chrono::seconds kPageReloadGap{5};
  // Empty until the first reload after a crash, so the first crash is reloaded at once; the normal
  // start does not count.
  std::optional<std::chrono::steady_clock::time_point> last_page_reload_;
  bool reload_pending_ = false;
  bool page_stopped_ = false;
  // Set for good by request_exit, and by restart() until the attempt fails. While set, it blocks a
  // second exit, a restart and page reloads.
  bool exiting_ = false;
  int exit_code_ = 0;
};

void PageSink::emit(std::string_view name, const std::string& payload_json) {
  auto script = event_script(name, payload_json);
  if (!script) {
    logger()->warn("Event {} dropped: its payload is not JSON", name);
    return;
  }
  // The script is built on the caller's thread and moved into the task; the view is touched when
  // the task runs.
  post_to_gtk([shell = shell_, s = std::move(*script)] { shell->eval(s); });
}

// Call once, before run(). The order matters: the context and its schemes come before the view
// that uses them, and the router and the event sink come last, when there is a view to answer to.
void Shell::build() {
  const auto& paths = app_.app->paths();
  const auto web_dir = paths.data_dir / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web_dir / "data").c_str(), "base-cache-directory", (web_dir / "cache").c_str(), nullptr);
  // The interface language lives in a cookie, kept across runs.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (web_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // The page's origin is the app scheme, so a fetch from the frame scheme is cross-origin and
  // needs the scheme enabled for CORS. Marking the schemes secure keeps WebKit from treating their
  // content as insecure.
  for (const char* scheme : {kAppScheme, kFrameScheme, kThumbnailScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context_, kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, kFrameScheme, on_frame_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, kThumbnailScheme, on_thumbnail_scheme, this, nullptr);

  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  ucm_ = webkit_user_content_manager_new();
  // Together with the top-frame setting below, this keeps the bridge script out of nested frames
  // and out of pages from other schemes. It is injected at document start so that the bridge
  // exists before the page's own scripts run.
  const std::string allow = std::string(kAppScheme) + "://*/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_init_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm_, script);
  webkit_user_script_unref(script);
  // The signal's detail is the channel name. It is connected before the handler is registered, so
  // no message can arrive without a listener.
  g_signal_connect(ucm_, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm_, kBridgeChannel);

  // The context, the content manager and the automation flag can be set at construction alone,
  // hence g_object_new with all three.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm_,
                                       "is-controlled-by-automation", opts_.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), nullptr);
  // The page (or an automation session) closing the view closes the only window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     static_cast<Shell*>(data)->request_exit(0);
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, std::string(kWindowLabel).c_str());
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  ShellHost host;
  host.open_dialog = [this](DialogOptions o, std::function<void(bridge::Reply)> reply) {
    // The lambda is mutable because const captures could not be moved on into open_dialog.
    post_to_gtk([this, o = std::move(o), reply = std::move(reply)]() mutable { open_dialog(std::move(o), std::move(reply)); });
  };
  host.restart = [this] {
    // Blocks the calling thread until the window's thread has tried the restart. On the window's
    // thread itself the task runs inside post_to_gtk, so the result is ready before get() and
    // nothing deadlocks. The promise is shared because a Task must be copyable and a promise is
    // not.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    post_to_gtk([this, done] { done->set_value(restart()); });
    return result.get();
  };
  ops_ = std::make_unique<ShellOps>(*app_.app, std::move(host), settings_, opts_.automation);
  app_.bridge->set_shell_router([ops = ops_.get()](bridge::PendingCall call) { ops->handle(std::move(call)); });

  sink_ = std::make_shared<PageSink>(this);
  app_.app->events().attach(sink_);
}

int Shell::run() {
  // SIGTERM and SIGINT quit as the window's close does, from the event loop.
  if (auto fd = platform::stop_signal_fd())
    g_unix_fd_add(
        *fd, G_IO_IN,
        +[](gint signal_fd, GIOCondition, gpointer data) -> gboolean {
          if (auto signo = platform::take_stop_signal(signal_fd)) {
            logger()->info("Quitting on signal {}", *signo);
            // Follows the shell convention of 128 plus the signal number: SIGINT (2) gives 130,
            // SIGTERM (15) gives 143.
            static_cast<Shell*>(data)->request_exit(128 + *signo);
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  else
    logger()->warn("{}", fd.error().message());
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, kStartUrl);
  // As an idle source the startup hook waits for gtk_main, so the main loop is already running
  // when it starts.
  g_idle_add(on_startup, this);
  gtk_main();
  return exit_code_;
}

void Shell::on_message(const char* text) {
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string origin = std::string(kAppScheme) + "://";
  // The view may have navigated elsewhere. Including "://" in the prefix makes the whole scheme
  // name match, not just its beginning.
  if (!uri || std::strncmp(uri, origin.c_str(), origin.size()) != 0) {
    logger()->warn("Bridge message from a page outside the application refused: {}", uri ? uri : "(none)");
    return;
  }
  if (std::exchange(page_stopped_, false)) logger()->info("The window's page is back: it calls the application again");
  auto msg = parse_bridge_message(text);
  if (!msg) {
    logger()->warn("{}", format_app_error(msg.error()));
    return;
  }
  // The id and the generation are copied out now because the reply may come much later, when msg
  // is gone.
  const std::uint64_t id = msg->id;
  const std::uint64_t generation = page_generation_;
  bridge::PendingCall call;
  call.name = std::move(msg->cmd);
  call.body = std::move(msg->args);
  call.source = std::string(text);
  // The reply may be called on another thread. The generation is compared inside the posted task,
  // at the moment of delivery, so a page load between the answer and its delivery is noticed too.
  call.reply = [this, id, generation](bridge::Reply reply) {
    post_to_gtk([this, id, generation, reply = std::move(reply)] {
      if (generation == page_generation_) eval(reply_script(id, reply));
    });
  };
  app_.bridge->invoke(std::move(call));
}

// Shows the error and returns at once; the exit follows from the dialog's response. The dialog has
// no parent, as the main window is hidden.
void Shell::show_fatal(const std::string& message) {
  if (window_) gtk_widget_hide(window_);
  // The text is passed through "%s" so that a percent sign in the message is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             fatal_dialog_text(message, settings_.support_email).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kFatalTitle).c_str());
  // Closed by any means: the application exits with code 1.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                     static_cast<Shell*>(data)->request_exit(1);
                   }),
                   this);
  gtk_widget_show(dialog);
}

// Returns as soon as the chooser is shown; the reply is sent from the response handler below. Must
// run on the window's thread.
void Shell::open_dialog(DialogOptions options, std::function<void(bridge::Reply)> reply) {
  const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = options.title.value_or(options.directory ? "Choose a folder" : "Choose a file");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options.default_path) {
    // An existing folder is opened. Any other path is taken as a file to preselect, so "/a/b.cube"
    // opens "/a" with b.cube selected.
    if (g_file_test(options.default_path->c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
    else
      gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
  }
  // Filters match file names by extension, so a folder chooser goes without them.
  if (!options.directory) {
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // A lone "*" is passed as it is; any_case_pattern would turn it into "*.[*]", which matches
      // names ending in a literal star.
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  // Carries the reply to the response handler, which is a plain function pointer and cannot
  // capture it.
  struct Pending {
    bool multiple;
    std::function<void(bridge::Reply)> reply;
  };
  auto* pending = new Pending{options.multiple, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // Takes ownership on the first response; the dialog is destroyed in this same
                     // call, so the pointer is not used again. Cancel, Escape and closing the
                     // dialog also arrive here and leave the answer null.
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       json list = json::array();
                       for (GSList* n = names; n; n = n->next) {
                         list.push_back(filename_text(static_cast<const char*>(n->data)));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                       // With multiple set, even one chosen file comes back as a list of one;
                       // otherwise the answer is the bare path.
                       if (p->multiple) answer = std::move(list);
                       else if (!list.empty()) answer = list.front();
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));
                     p->reply(bridge::Reply::success(to_json_text(answer)));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

// Returns just on failure, with the reason; on success the process image is replaced.
std::string Shell::restart() {
  if (exiting_) return "The application is already exiting";
  if (opts_.argv.empty()) return "Restart is not available: the program's command line is unknown";
  exiting_ = true;
  const std::string why = app::restart_application(app_, [this] {
    base::log::logger("holvex_lib")->info("Restarting");
    // exec runs no destructors, so buffered log lines would be lost without this flush.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::vector<char*> args;
    for (auto& a : opts_.argv) args.push_back(a.data());
    // execv expects a null-terminated array. The pointers lead into opts_.argv, which stays in
    // place until the call. Starting /proc/self/exe runs the same binary whatever argv[0] says or
    // the working directory is.
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    return errno;
  });
  logger()->error("{}", why);
  // Lets the window be closed normally after a failed restart.
  exiting_ = false;
  return why;
}

// The first call wins: a window close that follows a SIGTERM leaves the exit code at 143. The exit
// handling runs to its end before the main loop is told to quit.
void Shell::request_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  app::handle_exit(app_);
  gtk_main_quit();
}

}  // namespace

// Returns nothing on success, otherwise the text to show the user. gtk_init_check reports a
// missing display instead of ending the process, and takes the arguments by pointer because it
// removes the ones GTK handles.
std::optional<std::string> init_display(int& argc, char**& argv) {
  if (gtk_init_check(&argc, &argv)) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset; when both are set, the message names DISPLAY.
  const std::string which = (display && *display) || (wayland && *wayland)
                                ? fmt::format("the display {} could not be opened", display && *display ? display : wayland)
                                : std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
  return fmt::format(
      "Holvex needs a graphical display, and none is available: {}.\n"
      "To run it on a machine without a display, start it under a virtual X server:\n"
      "  xvfb-run -a {}\n",
      which, argc > 0 && argv[0] ? argv[0] : "holvex");
}

int run_window(app::Application& application, ShellOptions options) {
  // Never freed: replies, events and frame threads may still refer to it until the process ends.
  auto* shell = new Shell(application, std::move(options));
  shell->build();
  return shell->run();
}

}  // namespace holvex::shell
