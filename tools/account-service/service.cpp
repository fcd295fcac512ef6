/*
 * Serves the account API on loopback HTTP ports from one shared store, wrapping the handlers' JSON
 * answers in an envelope with isError, type and content. Construction seeds the demo accounts and
 * regions; start() binds the ports and gives each server a listening thread, which stop() ends and
 * joins. With a control port set, preRoute logs a request and may answer it with a fault or a
 * canned reply before routing, and postRoute completes the log entry. Handlers run concurrently,
 * so the log, faults, overrides, apps catalogue and last e-mail codes are used under mu_.
 */
#include "service.h"

#include <thread>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "api/days_left.h"
#include "common/json_writer.h"

namespace nuo::devsvc {

namespace {

using nlohmann::json;

constexpr std::int64_t kEmailCodeLifetime = 600;  // seconds

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sendEnvelope(httplib::Response& res, int status, bool isError, std::int64_t type, const json& content,
                  const json& fields = json::array()) {
    // ordered_json keeps the keys in insertion order, where plain json would sort them by name.
    // The fields key is left out when there are no field errors.
    nlohmann::ordered_json env;
    env["isError"] = isError;
    env["type"] = type;
    env["content"] = content;
    if (!fields.empty()) env["fields"] = fields;
    res.status = status;
    res.set_content(nuo::json::marshal(env), "application/json");
}

void ok(httplib::Response& res, const json& content) { sendEnvelope(res, 200, false, 0, content); }

void refuse(httplib::Response& res, int status, std::int64_t type, const json& fields = json::array(),
            const json& content = nullptr) {
    sendEnvelope(res, status, true, type, content, fields);
}

json fieldError(const std::string& field, const std::string& message) {
    return json::array({json{{"field", field}, {"message", message}}});
}

// Malformed JSON and valid JSON that is not an object both give nullopt, so callers answer 400
// with type 20002 for either.
std::optional<json> bodyObject(const httplib::Request& req) {
    try {
        json v = json::parse(req.body);
        if (v.is_object()) return v;
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

// A missing key and a value of another type both read as empty text. That is why login reports a
// numeric password as "required".
std::string textMember(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json regionJson(const Region& r) {
    return json{{"id", r.id}, {"name", r.name}, {"alpha3code", r.alpha3}, {"icon", r.icon}, {"isActive", r.active}};
}

// An absent header, another scheme or a bare "Bearer " gives an empty token. The prefix match is
// case-sensitive.
std::string bearer(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    return h.size() > kPrefix.size() && h.starts_with(kPrefix) ? h.substr(kPrefix.size()) : std::string();
}

// The log entry of the request this thread is serving; its body is read only after routing.
thread_local std::uint64_t tCurrentSeq = 0;

void say(const std::string& line) {
    std::cout << line << std::endl;  // flushed: tests and developers read it as it comes
}

const char kHelpPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>NUO VPN help</title></head><body>"
    "<h1>NUO VPN help</h1><p>This is the development account service's help page.</p></body></html>";
const char kBuyPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>NUO VPN subscription</title></head><body>"
    "<h1>NUO VPN subscription</h1><p>Purchases are not available on the development account service.</p>"
    "</body></html>";

json defaultApps(const std::string& base) {
    auto platform = [&](const char* name, const char* file) {
        return json{{"platform", name},
                    {"versions",
                     json::array({json{{"version", "3.0.0"},
                                       {"is_latest", true},
                                       {"sources", json::array({json{{"type", "direct"},
                                                                     {"urls", json::array({base + "/downloads/" + file})},
                                                                     {"order", 1}}})}}})}};
    };
    return json{{"data", json::array({json{{"name", "NUO VPN"},
                                           {"type", "MAIN_APP"},
                                           {"platforms", json::array({platform("WIN_64", "NUO-VPN-Setup-x64.exe"),
                                                                      platform("WIN_32", "NUO-VPN-Setup-x86.exe"),
                                                                      platform("LINUX_64", "nuo-vpn_3.0.0_amd64.deb")})}}})}};
}

}  // namespace

// options_ is declared before store_ in the class, so it is already filled when store_ takes its
// dbPath. Swapping the two declarations would read the path from an unconstructed member. The
// parameter has been moved from by then, hence options_.dbPath.
Service::Service(Options options) : options_(std::move(options)), store_(options_.dbPath) { seed(); }

Service::~Service() { stop(); }

void Service::seed() {
    const std::string expiry = [] {
        const auto t = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
        // Flooring to the day puts the expiry at midnight UTC, so it lies between 29 and 30 days
        // ahead.
        const auto day = std::chrono::floor<std::chrono::days>(t);
        const std::chrono::year_month_day ymd{day};
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00Z", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        return std::string(buf);
    }();

    // Runs at each start, possibly on a database that already has the accounts. An account that
    // still accepts the demo password is returned untouched. Otherwise the password and two-factor
    // flags are set again, while an existing TOTP key and expiry are kept, so an authenticator
    // already set up with that key goes on working.
    auto ensure = [&](const std::string& email, bool emailTwoFactor, bool appTwoFactor) {
        auto existing = store_.accountByEmail(email);
        if (existing && checkPassword(options_.demoPassword, existing->password)) return *existing;
        Account a;
        if (existing) a = *existing;
        a.email = email;
        a.password = hashPassword(options_.demoPassword);
        a.emailTwoFactor = emailTwoFactor;
        a.appTwoFactor = appTwoFactor;
        if (a.totpKey.empty()) a.totpKey = randomKey(20);
        if (a.subscriptionExpiresAt.empty()) a.subscriptionExpiresAt = expiry;
        store_.putAccount(a);
        return *store_.accountByEmail(email);
    };
    const auto at = options_.demoEmail.find('@');
    const std::string domain = at == std::string::npos ? "nuo.local" : options_.demoEmail.substr(at + 1);
    ensure(options_.demoEmail, false, false);
    ensure("email2fa@" + domain, true, false);
    const Account app = ensure("app2fa@" + domain, false, true);
    accountLines_ = {
        "demo account: " + options_.demoEmail + " / " + options_.demoPassword,
        "e-mail code account: email2fa@" + domain + " / " + options_.demoPassword,
        "authenticator account: app2fa@" + domain + " / " + options_.demoPassword +
            " (TOTP secret " + base32Encode(app.totpKey) + ")",
    };

    // Asking for one region is enough to learn whether there are any. Regions already in the store
    // are not replaced by the built-in four.
    if (store_.regions(1).empty()) {
        const char* kSeed[][3] = {{"Germany", "DEU", "10443"}, {"Netherlands", "NLD", "10444"},
                                  {"Finland", "FIN", "10445"}, {"United States", "USA", "10446"}};
        std::vector<Region> regions;
        std::int64_t id = 1;
        for (const auto& r : kSeed) {
            regions.push_back(Region{id++, r[0], r[1], "", true,
                                     std::string("vless://6f1d5e2a-6b0e-4c1e-9a58-2d3c4b5a6978@127.0.0.1:") + r[2] +
                                         "?encryption=none&security=none&type=tcp#" + r[0]});
        }
        store_.replaceRegions(regions);
    }
    // Applied after seeding, so that a fresh store already holds the regions these links name.
    // This happens at each start, even when no regions were seeded.
    for (const auto& [alpha3, link] : options_.regionLinks) store_.setRegionLink(alpha3, link);
}

// Every socket is bound before the first listening thread starts, so a port that is taken makes
// start() return false while nothing is being served yet. The steps in between fill in what the
// handlers will read.
bool Service::start(std::string& error) {
    for (int port : options_.ports) {
        auto s = std::make_unique<httplib::Server>();
        routes(*s);
        int bound = port;
        if (port == 0) {
            bound = s->bind_to_any_port("127.0.0.1");
        } else if (!s->bind_to_port("127.0.0.1", port)) {
            bound = -1;
        }
        if (bound <= 0) {
            error = "cannot listen on 127.0.0.1:" + std::to_string(port);
            return false;
        }
        boundPorts_.push_back(bound);
        servers_.push_back(std::move(s));
    }
    {
        // The download URLs need a real port number, which for a configured port 0 is known only
        // after binding. The first bound port is used for all of them.
        std::lock_guard lock(mu_);
        apps_ = defaultApps("http://127.0.0.1:" + std::to_string(boundPorts_.empty() ? 0 : boundPorts_.front()));
    }
    if (options_.controlPort) {
        control_ = std::make_unique<httplib::Server>();
        controlRoutes(*control_);
        const int port = *options_.controlPort;
        boundControlPort_ = port == 0 ? control_->bind_to_any_port("127.0.0.1")
                                      : (control_->bind_to_port("127.0.0.1", port) ? port : -1);
        if (boundControlPort_ <= 0) {
            error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " for the control endpoint";
            return false;
        }
    }
    // Each thread holds a raw pointer to a server owned by servers_ or control_, so the threads
    // must be joined before those members are destroyed. The destructor does this through stop().
    for (auto& s : servers_) threads_.emplace_back([srv = s.get()] { srv->listen_after_bind(); });
    if (control_) threads_.emplace_back([srv = control_.get()] { srv->listen_after_bind(); });
    // stop() only ends a listen loop that has begun; wait for each so a quick stop cannot hang.
    auto waitRunning = [](const httplib::Server& srv) {
        // Polls up to 5000 times with a sleep of at least 1 ms, so about five seconds or more, and
        // then goes on even if the server is not running.
        for (int i = 0; i < 5000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (auto& s : servers_) waitRunning(*s);
    if (control_) waitRunning(*control_);
    return true;
}

// All servers are told to stop before any thread is joined, since a join returns only once its
// listen loop has ended. Clearing threads_ leaves nothing to join on a second call, such as the
// destructor's after an explicit stop().
void Service::stop() {
    for (auto& s : servers_) s->stop();
    if (control_) control_->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

// Runs before routing. Unhandled lets the request go on to its route, and Handled sends the
// response as filled in here. Without a control port nothing is logged or injected.
httplib::Server::HandlerResponse Service::preRoute(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    if (!options_.controlPort) return HR::Unhandled;
    LoggedRequest entry{req.local_port,
                        req.method,
                        req.path,
                        req.target,
                        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_)
                            .count(),
                        json::object(),
                        req.body};
    for (const auto& [name, value] : req.headers) {
        // The HTTP library adds these four entries itself; the client did not send them. For a
        // repeated header name, the log keeps the last value.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        entry.headers[name] = value;
    }
    std::optional<Fault> fault;
    std::optional<Override> canned;
    {
        // The fault and the canned answer are copied out under the lock, because another request
        // may erase the originals as soon as it is released.
        std::lock_guard lock(mu_);
        // The sequence number is also kept in the thread-local, which is how postRoute finds this
        // entry again when the same thread finishes the request.
        entry.seq = tCurrentSeq = ++nextSeq_;
        log_.push_back(std::move(entry));
        if (auto it = faults_.find(req.local_port); it != faults_.end()) {
            fault = it->second;
            // A count of 2 affects two requests: the first leaves 1, the second reaches 0 and
            // erases the fault. A count of -1 fails the first test and is never reduced.
            if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
        }
        // A delay only postpones the request, so a canned answer can still follow it. The other
        // fault modes answer by themselves and must not use up an override.
        if (!fault || fault->mode == "delay") {
            for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
                // The path is compared without its query string. The first match wins, and the
                // loop must end there because erasing invalidates the iterator.
                if (it->method == req.method && it->path == req.path) {
                    canned = *it;
                    if (it->remaining > 0 && --it->remaining == 0) overrides_.erase(it);
                    break;
                }
            }
        }
    }
    if (fault) {
        if (fault->mode == "delay") {
            // The sleep happens after mu_ is released, so requests on other threads are not held
            // up by it.
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        } else if (fault->mode == "garbage") {
            res.status = 200;
            res.set_content("<html><body>not an envelope</body></html>", "text/html");
            return HR::Handled;
        } else {
            // The remaining modes are status codes written as text: "503" becomes status 503.
            res.status = std::atoi(fault->mode.c_str());
            res.set_content("{\"message\":\"injected fault\"}", "application/json");
            return HR::Handled;
        }
    }
    if (canned) {
        res.status = canned->status;
        res.set_content(canned->body, canned->contentType);
        return HR::Handled;
    }
    return HR::Unhandled;
}

void Service::postRoute(const httplib::Request& req) {
    if (!options_.controlPort) return;
    std::lock_guard lock(mu_);
    // Searches from the newest entry, since the request being finished is normally near the end of
    // the log.
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
        if (it->seq == tCurrentSeq) {
            it->body = req.body;
            break;
        }
    }
}

// Gives nullopt for an unknown token and also when the session's account can no longer be found.
// Callers answer both with 401 and type 30000.
std::optional<Account> Service::sessionAccount(const httplib::Request& req) {
    auto id = store_.sessionAccount(bearer(req));
    if (!id) return std::nullopt;
    return store_.accountById(*id);
}

json Service::userJson(const Account& a) const {
    std::int64_t daysLeft = 0;
    if (auto expiry = nuo::api::parseExpiry(a.subscriptionExpiresAt)) {
        const double hours =
            std::chrono::duration<double, std::ratio<3600>>(*expiry - std::chrono::system_clock::now()).count();
        // A part of a day counts as a whole one: 25 hours left gives 2, one hour gives 1. A past
        // expiry is raised to 0, and one that cannot be parsed leaves the initial 0.
        daysLeft = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(hours / 24.0)));
    }
    nlohmann::ordered_json u;
    u["userId"] = a.id;
    u["email"] = a.email;
    u["balance"] = a.balance;
    u["isAppTwoFactor"] = a.appTwoFactor;
    u["isEmailTwoFactor"] = a.emailTwoFactor;
    u["isAutoRenewal"] = a.autoRenewal;
    u["picture"] = a.picture;
    u["subscriptionType"] = a.subscriptionType;
    u["subscriptionExpiresAt"] = a.subscriptionExpiresAt;
    u["period"] = a.period;
    u["periodType"] = a.periodType;
    u["isTrial"] = a.isTrial;
    u["daysLeft"] = daysLeft;
    // Going through text turns the ordered object into the plain json that callers nest in their
    // answers. Plain json sorts its keys by name.
    return json::parse(u.dump());
}

// The code is stored before it is announced, so whoever reads the output can use it at once. The
// map for the control endpoint keeps only the latest code for each address.
void Service::issueEmailCode(const Account& a) {
    const std::string code = randomCode();
    store_.putEmailCode(a.id, code, unixNow() + kEmailCodeLifetime);
    if (options_.controlPort) {
        std::lock_guard lock(mu_);
        lastEmailCodes_[a.email] = code;
    }
    // The service's output stands in for the mail.
    say("e-mail code for " + a.email + ": " + code);
}

// Signing in with a second factor takes several calls, each repeating the e-mail and password.
// Without verify_type the answer is 30004 and says which factors are on. With verify_type "email"
// and no code, a code is issued. With a code, the factor is checked and a session is created.
void Service::login(const httplib::Request& req, httplib::Response& res) {
    auto body = bodyObject(req);
    if (!body) return refuse(res, 400, 20002);
    const std::string email = textMember(*body, "email");
    const std::string password = textMember(*body, "password");
    const std::string verifyType = textMember(*body, "verify_type");
    const std::string code = textMember(*body, "code");
    json fields = json::array();
    if (email.empty()) fields.push_back(json{{"field", "email"}, {"message", "required"}});
    if (password.empty()) fields.push_back(json{{"field", "password"}, {"message", "required"}});
    // Both fields are examined before refusing, so a request that lacks both gets two field errors
    // in one answer.
    if (!fields.empty()) return refuse(res, 400, 20001, fields);

    auto account = store_.accountByEmail(email);
    // An unknown e-mail and a wrong password get the same answer. The blocked state is reported
    // only after the password has matched.
    if (!account || !checkPassword(password, account->password)) return refuse(res, 400, 30003);
    if (account->blocked) return refuse(res, 403, 20004);

    if (account->emailTwoFactor || account->appTwoFactor) {
        if (verifyType.empty()) {
            return refuse(res, 400, 30004, json::array(),
                          json{{"isEmailTwoFactor", account->emailTwoFactor}, {"isAppTwoFactor", account->appTwoFactor}});
        }
        if (verifyType != "email" && verifyType != "app") {
            return refuse(res, 400, 20001, fieldError("verify_type", "must be email or app"));
        }
        if (verifyType == "email" && !account->emailTwoFactor) {
            return refuse(res, 400, 20001, fieldError("verify_type", "e-mail codes are not enabled"));
        }
        if (verifyType == "app" && !account->appTwoFactor) {
            return refuse(res, 400, 20001, fieldError("verify_type", "authenticator codes are not enabled"));
        }
        if (code.empty()) {
            // An authenticator makes its own codes, so there is nothing to send and a missing code
            // is an error.
            if (verifyType == "app") return refuse(res, 400, 20001, fieldError("code", "required"));
            issueEmailCode(*account);
            return ok(res, json{{"sent", true}});
        }
        // Only the chosen factor's check runs, so an authenticator attempt does not touch a
        // pending e-mail code.
        const bool valid = verifyType == "email" ? store_.takeEmailCode(account->id, code, unixNow())
                                                 : checkTotp(account->totpKey, code, unixNow());
        if (!valid) return refuse(res, 400, 20001, fieldError("code", "invalid"));
    }
    const std::string token = store_.createSession(account->id);
    // The same token is sent under two names, accessToken and token.
    ok(res, json{{"accessToken", token}, {"token", token}, {"user", userJson(*account)}});
}

// The checks run from session to body, blocked state, subscription, region and device limit, and
// the first failure decides the answer. useDevice comes last, so a request refused for another
// reason does not reach the device list.
void Service::connection(const httplib::Request& req, httplib::Response& res) {
    auto account = sessionAccount(req);
    if (!account) return refuse(res, 401, 30000);
    auto body = bodyObject(req);
    if (!body) return refuse(res, 400, 20002);
    json fields = json::array();
    auto rid = body->find("regionId");
    // 1.0 and "1" are both refused, as neither is stored as a JSON integer. The iterator is read
    // further down only because a missing or wrong regionId has returned by then.
    if (rid == body->end() || !rid->is_number_integer()) {
        fields.push_back(json{{"field", "regionId"}, {"message", "must be an integer"}});
    }
    const std::string deviceType = textMember(*body, "d_t");
    const std::string deviceId = textMember(*body, "d_id");
    if (deviceType.empty()) fields.push_back(json{{"field", "d_t"}, {"message", "required"}});
    if (deviceId.empty()) fields.push_back(json{{"field", "d_id"}, {"message", "required"}});
    if (!fields.empty()) return refuse(res, 400, 20001, fields);
    if (account->blocked) return refuse(res, 403, 20004);
    auto expiry = nuo::api::parseExpiry(account->subscriptionExpiresAt);
    // An expiry that is empty or cannot be parsed counts as expired.
    if (!expiry || *expiry <= std::chrono::system_clock::now()) return refuse(res, 403, 20005);
    auto region = store_.region(rid->get<std::int64_t>());
    if (!region || !region->active) return refuse(res, 404, 20003, fieldError("regionId", "unknown region"));
    if (!store_.useDevice(account->id, deviceId, options_.maxDevices)) return refuse(res, 403, 30001);
    // The settings are loaded first so that the pinned and theme values survive the save.
    Settings s = store_.settings(account->id);
    s.lastConnectedRegion = region->alpha3;
    store_.saveSettings(account->id, s);
    ok(res, json{{"access_url", region->link}, {"region", regionJson(*region)}});
}

void Service::routes(httplib::Server& s) {
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return preRoute(req, res); });
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) { postRoute(req); });
    // An exception that escapes a handler, for example from the store or the random source, is
    // answered as 500 with type 50000.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, 50000);
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // The library calls this for error statuses set by handlers too. Testing for an empty body
        // limits it to unmatched paths and keeps a handler's own 404, such as the "unknown region"
        // one, with its field error.
        if (res.status == 404 && res.body.empty()) refuse(res, 404, 20003);
    });

    s.Post("/auth/login", [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
    s.Get("/auth/me", [this](const httplib::Request& req, httplib::Response& res) {
        auto account = sessionAccount(req);
        if (!account) return refuse(res, 401, 30000);
        ok(res, userJson(*account));
    });
    s.Get("/regions", [this](const httplib::Request& req, httplib::Response& res) {
        if (!sessionAccount(req)) return refuse(res, 401, 30000);
        std::int64_t limit = 100;
        if (req.has_param("limit")) {
            try {
                // stoll throws for text that does not start with a number and for one too large
                // for 64 bits, and both become a field error. The clamp then turns 0 into 1 and
                // 5000 into 1000.
                limit = std::stoll(req.get_param_value("limit"));
            } catch (const std::exception&) {
                return refuse(res, 400, 20001, fieldError("limit", "must be a number"));
            }
        }
        limit = std::clamp<std::int64_t>(limit, 1, 1000);
        json list = json::array();
        for (const Region& r : store_.regions(limit)) list.push_back(regionJson(r));
        const auto count = static_cast<std::int64_t>(list.size());
        // The content is a pair, the list and its length. The count is taken after the limit:
        // limit=2 with four regions in the store gives 2.
        ok(res, json::array({list, count}));
    });
    s.Get("/app-settings", [this](const httplib::Request& req, httplib::Response& res) {
        auto account = sessionAccount(req);
        if (!account) return refuse(res, 401, 30000);
        const Settings v = store_.settings(account->id);
        ok(res, json{{"pinned", v.pinned}, {"theme", v.theme}, {"lastConnectedRegion", v.lastConnectedRegion}});
    });
    s.Post("/app-settings", [this](const httplib::Request& req, httplib::Response& res) {
        auto account = sessionAccount(req);
        if (!account) return refuse(res, 401, 30000);
        auto body = bodyObject(req);
        if (!body) return refuse(res, 400, 20002);
        // Starting from the stored settings means that keys absent from the body keep their
        // values. A value that is not text returns before saveSettings, so nothing from that
        // request is stored, even if an earlier key was valid.
        Settings v = store_.settings(account->id);
        for (auto [key, field] : {std::pair{"pinned", &v.pinned}, std::pair{"theme", &v.theme},
                                  std::pair{"lastConnectedRegion", &v.lastConnectedRegion}}) {
            auto it = body->find(key);
            if (it == body->end()) continue;
            if (!it->is_string()) return refuse(res, 400, 20001, fieldError(key, "must be text"));
            *field = it->get<std::string>();
        }
        store_.saveSettings(account->id, v);
        ok(res, nullptr);
    });
    s.Post("/xray-connections", [this](const httplib::Request& req, httplib::Response& res) { connection(req, res); });
    s.Get("/apps", [this](const httplib::Request&, httplib::Response& res) {
        json apps;
        {
            // The catalogue is copied under the lock, and the answer is built from the copy after
            // release.
            std::lock_guard lock(mu_);
            apps = apps_;
        }
        ok(res, apps);
    });
    s.Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
        // Plain text without the envelope, and no session is needed.
        res.set_content(req.remote_addr + "\n", "text/plain");
    });
    s.Get("/help", [](const httplib::Request&, httplib::Response& res) { res.set_content(kHelpPage, "text/html"); });
    s.Get("/buy", [](const httplib::Request&, httplib::Response& res) { res.set_content(kBuyPage, "text/html"); });
    // The files served here are those the catalogue's /downloads/ URLs point to. With no directory
    // set, such URLs end in the 404 answer above.
    if (!options_.downloadsDir.empty()) s.set_mount_point("/downloads", options_.downloadsDir);
}

}  // namespace nuo::devsvc
