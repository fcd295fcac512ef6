// The test-only control endpoint: enabled by --test-control-port, bound to loopback.
#include "service.h"

#include <algorithm>

namespace nuo::devsvc {

namespace {

using nlohmann::json;

// The status defaults to 200, so success paths pass only the JSON value and failures name their
// own code. The body is serialised here, which means a caller holding mu_ keeps holding it during
// the dump.
void answer(httplib::Response& res, const json& v, int status = 200) {
    res.status = status;
    res.set_content(v.dump(), "application/json");
}

void bad(httplib::Response& res, const std::string& why) { answer(res, json{{"error", why}}, 400); }

// Parses the request body and yields a value only for a JSON object. Text that fails to parse and
// valid JSON of another kind, such as [1] or 5, both come back as nullopt, so a handler needs one
// check before it reads fields.
std::optional<json> object(const httplib::Request& req) {
    try {
        json v = json::parse(req.body);
        if (v.is_object()) return v;
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

// Reads an optional field: a missing key and an explicit null both give the fallback. A value that
// can't be converted, such as "port": "abc" read as int, makes nlohmann throw; no handler catches
// that, so it ends in the exception handler of controlRoutes as a 400.
template <class T>
T get(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    return it->get<T>();
}

}  // namespace

// Registers the control handlers on the given server. httplib serves requests from several
// threads, so the handlers take mu_ around faults_, overrides_, log_, lastEmailCodes_ and apps_; a
// new handler touching these must do the same. Calls on store_ are made here without mu_.
void Service::controlRoutes(httplib::Server& s) {
    // Turns whatever std::exception leaves a handler into a JSON error, chiefly the type errors
    // thrown by get. The exception is rethrown because an exception_ptr gives no other access to
    // its message; with a null pointer the generic text stays.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string why = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            why = e.what();
        }
        answer(res, json{{"error", why}}, 400);
    });

    // {"port": P, "mode": "none|500|502|503|429|401|garbage|delay", "delayMs": N, "count": N}
    s.Post("/control/fault", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = object(req);
        if (!body) return bad(res, "want a JSON object");
        const int port = get<int>(*body, "port", 0);
        const std::string mode = get<std::string>(*body, "mode", "none");
        static const char* kModes[] = {"none", "500", "502", "503", "429", "401", "garbage", "delay"};
        // The comparison is std::string against const char*, so it goes by content. Unknown modes
        // are refused before the lock is taken and before faults_ changes.
        if (std::none_of(std::begin(kModes), std::end(kModes), [&](const char* m) { return mode == m; })) {
            return bad(res, "unknown mode");
        }
        std::lock_guard lock(mu_);
        // Mode "none" removes the entry of that port instead of storing a fault that does nothing;
        // erasing a port without an entry is harmless.
        if (mode == "none") {
            faults_.erase(port);
        } else {
            // A port has at most one fault, and a later request replaces it. The right side of the
            // assignment is evaluated first, so a delayMs or count of the wrong type throws before
            // faults_ gains an entry.
            faults_[port] = Fault{mode, get<int>(*body, "delayMs", 0), get<int>(*body, "count", -1)};
        }
        answer(res, json{{"ok", true}});
    });

    // {"method": "GET", "path": "/regions", "status": 200, "body": "...", "contentType": "...", "count": N}
    s.Post("/control/override", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = object(req);
        if (!body) return bad(res, "want a JSON object");
        Override o;
        o.method = get<std::string>(*body, "method", "GET");
        o.path = get<std::string>(*body, "path", "");
        o.status = get<int>(*body, "status", 200);
        o.body = get<std::string>(*body, "body", "");
        o.contentType = get<std::string>(*body, "contentType", "application/json");
        // Without "count" the override starts with 1 remaining, whereas a fault posted without it
        // starts with -1.
        o.remaining = get<int>(*body, "count", 1);
        if (o.path.empty()) return bad(res, "path is required");
        std::lock_guard lock(mu_);
        // Overrides are appended, never merged: posting the same method and path twice leaves two
        // entries, in the order they came.
        overrides_.push_back(std::move(o));
        answer(res, json{{"ok", true}});
    });

    // Clears faults, overrides and the request log together under one lock, so no other holder of
    // mu_ sees half a reset. Accounts, regions, the apps catalogue and the last e-mailed codes
    // stay as they are; a test that changed those must set them back itself.
    s.Post("/control/reset", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu_);
        faults_.clear();
        overrides_.clear();
        log_.clear();
        answer(res, json{{"ok", true}});
    });

    // The log is copied into JSON inside the inner block, and the lock is released before the
    // answer is serialised, so a long log holds up other threads only for the copy.
    s.Get("/control/requests", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        {
            std::lock_guard lock(mu_);
            for (const auto& r : log_) {
                list.push_back(json{{"port", r.port},
                                    {"method", r.method},
                                    {"path", r.path},
                                    {"target", r.target},
                                    {"arrivalUs", r.arrivalUs},
                                    {"headers", r.headers},
                                    {"body", r.body}});
            }
        }
        answer(res, json{{"requests", list}});
    });

    // The lock is kept until the answer is written because the iterator points into
    // lastEmailCodes_. A request without the email parameter looks up the empty string.
    s.Get("/control/email-code", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto it = lastEmailCodes_.find(req.get_param_value("email"));
        if (it == lastEmailCodes_.end()) return answer(res, json{{"error", "no code sent"}}, 404);
        answer(res, json{{"code", it->second}});
    });

    // Computes the code for the server's current Unix time in seconds, so it is good only around
    // the moment of the request. The key is also returned as base32, the form that
    // /control/accounts accepts as totpSecret.
    s.Get("/control/totp", [this](const httplib::Request& req, httplib::Response& res) {
        auto account = store_.accountByEmail(req.get_param_value("email"));
        if (!account) return answer(res, json{{"error", "no such account"}}, 404);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        answer(res, json{{"code", totp(account->totpKey, now)}, {"secret", base32Encode(account->totpKey)}});
    });

    // {"email", "password", "emailTwoFactor", "appTwoFactor", "totpSecret" (base32), "blocked",
    //  "subscriptionExpiresAt", "balance", "subscriptionType", "isTrial"}
    s.Post("/control/accounts", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = object(req);
        if (!body) return bad(res, "want a JSON object");
        Account a;
        a.email = get<std::string>(*body, "email", "");
        const std::string password = get<std::string>(*body, "password", "");
        if (a.email.empty() || password.empty()) return bad(res, "email and password are required");
        // Only the result of hashPassword goes into the account; the plain text stays in this
        // handler.
        a.password = hashPassword(password);
        a.emailTwoFactor = get<bool>(*body, "emailTwoFactor", false);
        a.appTwoFactor = get<bool>(*body, "appTwoFactor", false);
        const std::string secret = get<std::string>(*body, "totpSecret", "");
        // A given secret is decoded before anything is stored, so a malformed one leaves the store
        // unchanged. Without one a random key is made even when appTwoFactor is false, which gives
        // /control/totp a key to work with for each account made here.
        if (!secret.empty()) {
            auto key = base32Decode(secret);
            if (!key) return bad(res, "totpSecret is not base32");
            a.totpKey = *key;
        } else {
            a.totpKey = randomKey(20);
        }
        a.blocked = get<bool>(*body, "blocked", false);
        a.subscriptionExpiresAt = get<std::string>(*body, "subscriptionExpiresAt", "2099-01-01T00:00:00Z");
        a.balance = get<double>(*body, "balance", 0.0);
        a.subscriptionType = get<std::string>(*body, "subscriptionType", "premium");
        a.isTrial = get<bool>(*body, "isTrial", false);
        store_.putAccount(a);
        // The local Account never has its id set, so the account is read back by e-mail to learn
        // the id the store holds. If the lookup finds nothing, userId is empty.
        auto stored = store_.accountByEmail(a.email);
        answer(res, json{{"userId", stored ? stored->id : ""}});
    });

    // {"regions": [{"id", "name", "alpha3code", "icon", "isActive", "link"}]} replaces the list.
    s.Post("/control/regions", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = object(req);
        // The order of the tests matters: body is dereferenced only once it is known to hold an
        // object, and the non-const operator[] would insert a null "regions" if contains had not
        // been asked first.
        if (!body || !body->contains("regions") || !(*body)["regions"].is_array()) return bad(res, "want regions");
        std::vector<Region> regions;
        for (const auto& r : (*body)["regions"]) {
            regions.push_back(Region{get<std::int64_t>(r, "id", 0), get<std::string>(r, "name", ""),
                                     get<std::string>(r, "alpha3code", ""), get<std::string>(r, "icon", ""),
                                     get<bool>(r, "isActive", true), get<std::string>(r, "link", "")});
        }
        // The store is touched only after the whole list has been converted, so one field of the
        // wrong type rejects the request and keeps the old regions. An empty array is accepted and
        // passed on as an empty list.
        store_.replaceRegions(regions);
        answer(res, json{{"ok", true}});
    });

    // {"alpha3code": "DEU", "link": "vless://..."}
    s.Post("/control/region-link", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = object(req);
        if (!body) return bad(res, "want a JSON object");
        if (!store_.setRegionLink(get<std::string>(*body, "alpha3code", ""), get<std::string>(*body, "link", ""))) {
            return answer(res, json{{"error", "no such region"}}, 404);
        }
        answer(res, json{{"ok", true}});
    });

    // {"platform": "WIN_64", "version": "3.1.0", "download_urls": [...]} sets that platform's
    // latest version; {"data": [...]} replaces the whole catalogue.
    s.Post("/control/apps", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = object(req);
        if (!body) return bad(res, "want a JSON object");
        std::lock_guard lock(mu_);
        // "data" takes precedence: when it is present, platform, version and download_urls are
        // ignored.
        if (body->contains("data")) {
            apps_ = json{{"data", (*body)["data"]}};
            return answer(res, json{{"ok", true}});
        }
        const std::string platform = get<std::string>(*body, "platform", "");
        json version{{"version", get<std::string>(*body, "version", "")},
                     {"is_latest", true},
                     {"sources", json::array({json{{"type", "direct"},
                                                   {"urls", get<json>(*body, "download_urls", json::array())},
                                                   {"order", 1}}})}};
        // Iterates by reference so that edits land in apps_ itself. Only the first MAIN_APP entry
        // is used, since both outcomes below return. For WIN_64 and 3.1.0, a listed WIN_64 has its
        // versions replaced by that single one; otherwise a new platform is appended.
        for (auto& entry : apps_["data"]) {
            if (entry.value("type", "") != "MAIN_APP") continue;
            for (auto& p : entry["platforms"]) {
                if (p.value("platform", "") == platform) {
                    // json::array is spelled out because braces around a single json value may be
                    // read as a copy of it instead of a one-element array.
                    p["versions"] = json::array({version});
                    return answer(res, json{{"ok", true}});
                }
            }
            entry["platforms"].push_back(json{{"platform", platform}, {"versions", json::array({version})}});
            return answer(res, json{{"ok", true}});
        }
        bad(res, "no MAIN_APP entry");
    });
}

}  // namespace nuo::devsvc
