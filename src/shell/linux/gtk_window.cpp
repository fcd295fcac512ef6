#include "shell/linux/gtk_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "config/data_dir.h"
#include "shell/bridge_script.h"
#include "shell/page_files.h"
#include "shell/page_origin.h"

namespace nuo::shell {

namespace {

constexpr const char* kScheme = "nuo";
constexpr const char* kPageRoot = "nuo://app/";
constexpr const char* kPageOrigin = "nuo://app";
// The page's messages reach the native side through a handler that only a script world of our
// own can see: page scripts, in any frame, cannot call it. The page's post() dispatches an event
// on its window; the relay in that world hands it over with the address of its document.
constexpr const char* kBridgeWorld = "nuo-bridge";
constexpr const char* kHandlerName = "nuo";
constexpr const char* kPostEvent = "nuo-bridge-post";

// Without a DRM render node every GL path is Mesa's software rasteriser (a VM, Xvfb, a remote
// session), and compositing the page's endless animations through it costs several times the CPU
// of painting them directly. With a GPU, WebKit's own choice stands.
bool hasGpuRenderNode() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

// The user scripts' allow-list entry for the page's origin. WebKit's patterns name no port, so a
// port is left out here and compared by the scripts themselves; without an origin, nothing matches.
std::string scriptPattern(const std::string& origin) {
    size_t host = origin.find("://");
    if (origin.empty() || host == std::string::npos) return "invalid://invalid/*";
    size_t bracket = origin.rfind(']');
    size_t port = origin.find(':', bracket == std::string::npos ? host + 3 : bracket);
    return origin.substr(0, port) + "/*";
}

class WebWindow final : public NativeWindow {
public:
    WebWindow(const WindowOptions& options, PageHost& host)
        : options_(options),
          host_(host),
          pageOrigin_(options.devPageURL.empty() ? std::string(kPageOrigin) : originOf(options.devPageURL)) {}

    ~WebWindow() override {
        while (g_source_remove_by_user_data(this)) {
        }
        destroyWindow();
    }

    Error build();

    Error run() override {
        if (options_.devPageURL.empty()) webkit_web_view_load_uri(view_, kPageRoot);
        else webkit_web_view_load_uri(view_, options_.devPageURL.c_str());
        gtk_widget_show_all(window_);
        gtk_main();
        return {};
    }

    void quit() override {
        destroyWindow();
        gtk_main_quit();
    }

    void show() override {
        if (!window_) return;
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    }
    void hide() override {
        if (window_) gtk_widget_hide(window_);
    }
    void minimise() override {
        if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    }
    void setAlwaysOnTop(bool on) override {
        if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    }
    void startDrag() override {
        // The page asks on mouse-down; the press that started it is the one remembered here.
        if (!window_ || lastPress_.button == 0) return;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), int(lastPress_.button), int(lastPress_.xRoot),
                                   int(lastPress_.yRoot), lastPress_.time);
    }
    std::string clipboardText() override {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }
    void openURL(std::string_view url) override {
        std::string u(url);
        GError* err = nullptr;
        if (!gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, u.c_str(), GDK_CURRENT_TIME, &err)) {
            g_warning("cannot open %s: %s", u.c_str(), err ? err->message : "unknown error");
            g_clear_error(&err);
        }
    }
    void deliver(const std::vector<std::string>& lines) override {
        // While the view shows another document nothing is sent; the script checks again where
        // it runs, in case the view moves on before it arrives.
        if (!view_ || !viewOnPage()) return;
        std::string script = deliveryScript(lines, pageOrigin_);
        // No callback: the result is never wanted, and not fetching it keeps nothing alive.
        webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    void wake() override {
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
            static_cast<WebWindow*>(self)->host_.runUiTasks();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
    }

    WebKitWebView* view() { return view_; }

private:
    void destroyWindow() {
        if (!window_) return;
        // No handler of ours runs while the window and the view go.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        window_ = nullptr;
        view_ = nullptr;
    }
    bool viewOnPage() const {
        const char* uri = webkit_web_view_get_uri(view_);
        return isPageOrigin(uri ? uri : "", pageOrigin_);
    }
    static void servePage(WebKitURISchemeRequest* request, gpointer);
    // Tells the page whether its window is shown and has the focus (see pageActivityScript).
    static gboolean activityChanged(gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        if (!w->window_ || !w->view_ || !w->viewOnPage()) return FALSE;
        GdkWindow* gdk = gtk_widget_get_window(w->window_);
        const bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        const bool active = gtk_widget_get_mapped(w->window_) && !iconified && gtk_window_is_active(GTK_WINDOW(w->window_));
        std::string script = pageActivityScript(active, w->pageOrigin_);
        webkit_web_view_evaluate_javascript(w->view_, script.data(), gssize(script.size()), kBridgeWorld, nullptr,
                                            nullptr, nullptr, nullptr);
        return FALSE;
    }
    static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<WebWindow*>(self)->host_.closeRequested() ? TRUE : FALSE;
    }
    static gboolean buttonPress(GtkWidget*, GdkEventButton* ev, gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        if (ev->type == GDK_BUTTON_PRESS) w->lastPress_ = {ev->button, ev->x_root, ev->y_root, ev->time};
        return FALSE;  // the page handles the press as usual
    }
    static gboolean buttonRelease(GtkWidget*, GdkEventButton*, gpointer self) {
        static_cast<WebWindow*>(self)->lastPress_.button = 0;
        return FALSE;
    }
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);

    struct Press {
        guint button = 0;
        double xRoot = 0, yRoot = 0;
        guint32 time = 0;
    };

    WindowOptions options_;
    PageHost& host_;
    std::string pageOrigin_;  // "nuo://app", or the development page's origin
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    Press lastPress_;
};

void WebWindow::servePage(WebKitURISchemeRequest* request, gpointer) {
    auto file = findPageFile(embeddedPage(), webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s",
                                  webkit_uri_scheme_request_get_path(request));
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The bytes live as long as the program: the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), gssize(file->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(file->bytes.size()));
    std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The page's policy as a header too: it holds from the first byte of every document served here.
    static const std::string policy = pagePolicy(embeddedPage());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

namespace {

// A property of the relay's message; the caller unrefs it.
JSCValue* property(JSCValue* object, const char* name) { return jsc_value_object_get_property(object, name); }

std::string stringOf(JSCValue* v) {
    if (!jsc_value_is_string(v)) return {};
    gchar* text = jsc_value_to_string(v);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

// Only the relay can call the handler, and it runs only in the top document of the page's own
// origin; its message says where it ran, and the view says what it shows. Unless both are the
// page, the message is dropped: it never reaches the dispatcher and is never answered.
void WebWindow::scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (!w->view_) return;
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(message)) return;
    JSCValue* url = property(message, "url");
    JSCValue* top = property(message, "top");
    JSCValue* text = property(message, "text");
    bool fromPage = jsc_value_is_boolean(top) && jsc_value_to_boolean(top) &&
                    isPageOrigin(stringOf(url), w->pageOrigin_) && w->viewOnPage();
    if (!fromPage) {
        // Dropped; nothing is answered.
    } else if (!jsc_value_is_string(text)) {
        w->host_.pageMessageNotText();
    } else {
        w->host_.pageMessage(stringOf(text));
    }
    g_object_unref(url);
    g_object_unref(top);
    g_object_unref(text);
}

gboolean WebWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    bool inPage = target.starts_with(kPageRoot) ||
                  (!w->options_.devPageURL.empty() && target.starts_with(w->options_.devPageURL));
    if (inPage && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    // The window only ever shows the page; other addresses open in the user's browser.
    webkit_policy_decision_ignore(decision);
    if (target.starts_with("https://") || target.starts_with("http://")) w->openURL(target);
    return TRUE;
}

Error WebWindow::build() {
    auto dataDir = config::dataDirectory() / "webview";
    std::string data = dataDir.string(), cache = (dataDir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, kScheme, servePage, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Both scripts go into top documents of the page's origin only; each checks that again.
    std::string pattern = scriptPattern(pageOrigin_);
    const gchar* allow[] = {pattern.c_str(), nullptr};
    std::string post = std::string("(t) => window.dispatchEvent(new CustomEvent(\"") + kPostEvent + "\", { detail: t }))";
    std::string script = bridgeScript(post, options_.platformName, pageOrigin_);
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    std::string relay = relayScript(kPostEvent, kHandlerName, pageOrigin_);
    user = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    std::string signal = std::string("script-message-received::") + kHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(scriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName, kBridgeWorld))
        return Error("cannot register the page's message handler");

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, !options_.devPageURL.empty());
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (!hasGpuRenderNode())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0, options_.background.b / 255.0,
               options_.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(buttonPress), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(buttonRelease), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
    // No page context menu (reload, inspect): the page is the program's interface, not a document.
    if (options_.devPageURL.empty())
        g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                              WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                         nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, options_.title.c_str());
    gtk_window_set_icon_name(win, "nuo-vpn");
    gtk_window_set_decorated(win, !options_.frameless);
    gtk_window_set_default_size(win, options_.width, options_.height);
    gtk_widget_set_size_request(window_, options_.width, options_.height);
    gtk_window_set_resizable(win, FALSE);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = options_.width;
    hints.min_height = hints.max_height = options_.height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(deleteEvent), this);
    // The page pauses its endless animations while nobody looks at it.
    g_signal_connect_swapped(window_, "notify::is-active", G_CALLBACK(activityChanged), this);
    g_signal_connect_swapped(window_, "map", G_CALLBACK(activityChanged), this);
    g_signal_connect_swapped(window_, "unmap", G_CALLBACK(activityChanged), this);
    g_signal_connect_swapped(window_, "window-state-event", G_CALLBACK(activityChanged), this);
    g_signal_connect_swapped(view_, "load-changed", G_CALLBACK(activityChanged), this);
    return {};
}

}  // namespace

Result<std::unique_ptr<NativeWindow>> makeGtkWindow(const WindowOptions& options, PageHost& host) {
    auto w = std::make_unique<WebWindow>(options, host);
    if (Error e = w->build()) return fail(std::move(e));
    return std::unique_ptr<NativeWindow>(std::move(w));
}

WebKitWebView* gtkWebView(NativeWindow& window) { return static_cast<WebWindow&>(window).view(); }

}  // namespace nuo::shell
