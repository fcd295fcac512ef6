// nuo-vpn-driven: the nuo-vpn program with a hand for tests. It listens on the Unix socket named
// by NUO_DRIVER_SOCKET for JSON lines and answers each with one JSON line:
//   {"js": "<function body>"}  runs the body in the page as an async function, answers {"value": ...};
//                              with "world": "<name>" in that script world instead of the page's
//   {"shot": "<file.png>"}     saves what the web view shows (the page fills the window)
//   {"tray": "<item title>"}   activates the tray menu item as a click does
//   {"state": ""}              {"visible": bool, "icon": "<tray picture>"}
//   {"clip": "<text>"}         puts text on the clipboard
//   {"close": ""}              asks the window to close as the window manager's close button does
//   {"serve": {"path": "/x.html", "html": "..."}}  a document of a second origin, nuo-test://other/x.html
//   {"navigation": "open"}     lets every address load in the view and its frames (the window's own
//                              rule is held back); {"navigation": "window"} gives the rule back
//   {"load": "<address>"}      loads an address into the view; answers once the load has ended
//   {"loadHtml": "<html>", "base": "<address>"}  shows the text as the document at that address,
//                              answers once it has loaded
// From the start, every document of the view records the Content Security Policy violations it
// sees in window.__cspViolations, and the web view writes its console to standard output.
// Only test builds make this program; nuo-vpn itself has no such socket.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/json_convert.h"
#include "shell/linux/gtk_window.h"
#include "shell/linux/indicator_tray.h"
#include "shell/linux/linux_program.h"

namespace {

using nuo::app::Json;

struct Driver {
    WebKitWebView* view = nullptr;
    nuo::shell::IndicatorTray* tray = nullptr;
};
Driver driver;

GtkWidget* toplevel() { return gtk_widget_get_toplevel(GTK_WIDGET(driver.view)); }

// Documents of the second origin, by path.
std::mutex testPagesMu;
std::map<std::string, std::string> testPages;

void serveTestPage(WebKitURISchemeRequest* request, gpointer) {
    std::string html;
    bool found = false;
    {
        std::lock_guard lock(testPagesMu);
        auto it = testPages.find(webkit_uri_scheme_request_get_path(request));
        if (it != testPages.end()) {
            html = it->second;
            found = true;
        }
    }
    if (!found) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no test page");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    gsize size = html.size();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strndup(html.data(), size), gssize(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, gint64(size), "text/html");
    g_object_unref(stream);
}

gulong openNavigationHandler = 0;
std::vector<gulong> heldHandlers;

void setOpenNavigation(bool open) {
    guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    if (open && !openNavigationHandler) {
        // The window's own rule (and any other handler) waits until the test gives it back.
        while (gulong id = g_signal_handler_find(driver.view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                 signal, 0, nullptr, nullptr, nullptr)) {
            g_signal_handler_block(driver.view, id);
            heldHandlers.push_back(id);
        }
        openNavigationHandler = g_signal_connect(
            driver.view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
                if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                webkit_policy_decision_use(decision);
                return TRUE;
            }),
            nullptr);
    } else if (!open && openNavigationHandler) {
        g_signal_handler_disconnect(driver.view, openNavigationHandler);
        openNavigationHandler = 0;
        for (gulong id : heldHandlers) g_signal_handler_unblock(driver.view, id);
        heldHandlers.clear();
    }
}

// The test's own additions to the view, before the page loads.
void prepareView() {
    WebKitWebContext* context = webkit_web_view_get_context(driver.view);
    webkit_web_context_register_uri_scheme(context, "nuo-test", serveTestPage, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "nuo-test");
    const char* recorder = R"((() => {
  const seen = [];
  Object.defineProperty(window, "__cspViolations", { value: seen });
  document.addEventListener("securitypolicyviolation", (e) => seen.push({
    directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample, source: e.sourceFile, line: e.lineNumber,
  }), true);
})();)";
    WebKitUserScript* script = webkit_user_script_new(recorder, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(driver.view), script);
    webkit_user_script_unref(script);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(driver.view), TRUE);
}

// Runs `fn` on the GTK main thread; it answers through the promise, maybe later.
void onMain(std::function<void(std::shared_ptr<std::promise<Json>>)> fn, std::shared_ptr<std::promise<Json>> p) {
    auto* task = new std::function<void()>([fn = std::move(fn), p] { fn(p); });
    g_idle_add([](gpointer t) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(t);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
    }, task);
}

// Starts a load and answers with the view's address once a load has ended, so that no script of
// the test's runs while the view changes documents.
void loadThenAnswer(std::function<void()> start, std::shared_ptr<std::promise<Json>> p) {
    struct Wait {
        std::shared_ptr<std::promise<Json>> p;
        gulong handler = 0;
    };
    auto* wait = new Wait{std::move(p)};
    wait->handler = g_signal_connect(driver.view, "load-changed",
                                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                                         if (event != WEBKIT_LOAD_FINISHED) return;
                                         auto* w = static_cast<Wait*>(data);
                                         g_signal_handler_disconnect(view, w->handler);
                                         const char* uri = webkit_web_view_get_uri(view);
                                         w->p->set_value(Json{{"value", uri ? uri : ""}});
                                         delete w;
                                     }),
                                     wait);
    start();
}

void runScript(const std::string& body, const std::string& world, std::shared_ptr<std::promise<Json>> p) {
    auto* holder = new std::shared_ptr<std::promise<Json>>(p);
    webkit_web_view_call_async_javascript_function(
        driver.view, body.c_str(), gssize(body.size()), nullptr, world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* h = static_cast<std::shared_ptr<std::promise<Json>>*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            Json out = Json::object();
            if (!v) {
                out["error"] = err ? err->message : "failed";
                g_clear_error(&err);
            } else {
                if (jsc_value_is_undefined(v)) out["value"] = nullptr;
                else {
                    gchar* text = jsc_value_to_json(v, 0);
                    out["value"] = text ? Json::parse(text, nullptr, false) : Json(nullptr);
                    g_free(text);
                }
                g_object_unref(v);
            }
            (*h)->set_value(out);
            delete h;
        },
        holder);
}

Json handle(const Json& req) {
    auto p = std::make_shared<std::promise<Json>>();
    auto f = p->get_future();
    if (req.contains("js")) {
        std::string body = req["js"].get<std::string>();
        std::string world = req.value("world", "");
        onMain([body, world](auto pr) { runScript(body, world, pr); }, p);
    } else if (req.contains("shot")) {
        std::string path = req["shot"].get<std::string>();
        onMain([path](auto pr) {
            auto* ctx = new std::pair<std::string, std::shared_ptr<std::promise<Json>>>(path, pr);
            webkit_web_view_get_snapshot(
                driver.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* src, GAsyncResult* res, gpointer data) {
                    auto* c = static_cast<std::pair<std::string, std::shared_ptr<std::promise<Json>>>*>(data);
                    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                    bool ok = surface && cairo_surface_write_to_png(surface, c->first.c_str()) == CAIRO_STATUS_SUCCESS;
                    if (surface) cairo_surface_destroy(surface);
                    c->second->set_value(Json{{"value", ok}});
                    delete c;
                },
                ctx);
        }, p);
    } else if (req.contains("tray")) {
        std::string title = req["tray"].get<std::string>();
        onMain([title](auto pr) {
            Json out = Json::object();
            out["value"] = driver.tray && driver.tray->activateItem(title);
            pr->set_value(out);
        }, p);
    } else if (req.contains("state")) {
        onMain([](auto pr) {
            Json out = Json::object();
            out["value"] = Json::object();
            out["value"]["visible"] = bool(gtk_widget_get_visible(toplevel()));
            out["value"]["icon"] = driver.tray ? driver.tray->iconName() : "";
            pr->set_value(out);
        }, p);
    } else if (req.contains("clip")) {
        std::string text = req["clip"].get<std::string>();
        onMain([text](auto pr) {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), gssize(text.size()));
            pr->set_value(Json{{"value", true}});
        }, p);
    } else if (req.contains("close")) {
        onMain([](auto pr) {
            gtk_window_close(GTK_WINDOW(toplevel()));
            pr->set_value(Json{{"value", true}});
        }, p);
    } else if (req.contains("serve")) {
        std::lock_guard lock(testPagesMu);
        testPages[req["serve"]["path"].get<std::string>()] = req["serve"]["html"].get<std::string>();
        return Json{{"value", true}};
    } else if (req.contains("navigation")) {
        bool open = req["navigation"] == "open";
        onMain([open](auto pr) {
            setOpenNavigation(open);
            pr->set_value(Json{{"value", true}});
        }, p);
    } else if (req.contains("load")) {
        std::string uri = req["load"].get<std::string>();
        onMain([uri](auto pr) { loadThenAnswer([uri] { webkit_web_view_load_uri(driver.view, uri.c_str()); }, pr); }, p);
    } else if (req.contains("loadHtml")) {
        std::string html = req["loadHtml"].get<std::string>(), base = req.value("base", "");
        onMain([html, base](auto pr) {
            loadThenAnswer([html, base] { webkit_web_view_load_html(driver.view, html.c_str(), base.c_str()); }, pr);
        }, p);
    } else {
        return Json{{"error", "unknown request"}};
    }
    return f.get();
}

void serve(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0) return;
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            std::string buf;
            char chunk[4096];
            for (;;) {
                ssize_t n = read(c, chunk, sizeof chunk);
                if (n <= 0) break;
                buf.append(chunk, size_t(n));
                for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                    Json req = Json::parse(buf.substr(0, nl), nullptr, false);
                    buf.erase(0, nl + 1);
                    std::string out = (req.is_object() ? handle(req) : Json{{"error", "bad request"}}).dump() + "\n";
                    if (write(c, out.data(), out.size()) < 0) break;
                }
            }
            close(c);
        }).detach();
    }
}

}  // namespace

int main() {
    const char* path = std::getenv("NUO_DRIVER_SOCKET");
    nuo::shell::LinuxProgramHooks hooks;
    hooks.onWindow = [path](nuo::app::App&, nuo::shell::NativeWindow& w, nuo::shell::IndicatorTray* tray) {
        driver.view = nuo::shell::gtkWebView(w);
        driver.tray = tray;
        prepareView();
        if (path) std::thread([p = std::string(path)] { serve(p); }).detach();
    };
    return nuo::shell::runLinuxProgram(hooks);
}
