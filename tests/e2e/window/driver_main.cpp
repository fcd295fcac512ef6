// nuo-vpn-driven: the nuo-vpn program with a hand for tests. It listens on the Unix socket named
// by NUO_DRIVER_SOCKET for JSON lines and answers each with one JSON line:
//   {"js": "<function body>"}  runs the body in the page as an async function, answers {"value": ...}
//   {"shot": "<file.png>"}     saves what the web view shows (the page fills the window)
//   {"tray": "<item title>"}   activates the tray menu item as a click does
//   {"state": ""}              {"visible": bool, "icon": "<tray picture>"}
//   {"clip": "<text>"}         puts text on the clipboard
//   {"close": ""}              asks the window to close as the window manager's close button does
// Only test builds make this program; nuo-vpn itself has no such socket.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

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

void runScript(const std::string& body, std::shared_ptr<std::promise<Json>> p) {
    auto* holder = new std::shared_ptr<std::promise<Json>>(p);
    webkit_web_view_call_async_javascript_function(
        driver.view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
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
        onMain([body](auto pr) { runScript(body, pr); }, p);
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
        if (path) std::thread([p = std::string(path)] { serve(p); }).detach();
    };
    return nuo::shell::runLinuxProgram(hooks);
}
