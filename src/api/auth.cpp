/*
 * Signs the user in through the service client and keeps the resulting account, together with the
 * credentials of a login that waits for a second factor. Login stores those credentials first;
 * when the service asks for a second factor it names the open methods, and Verify2FA repeats the
 * request with a code added. Both successful paths meet in handleLoginResponse, which drops the
 * pending state, gives the token to the client and caches the user. The mutex guards the pending
 * fields and the cached user and is not held during a request, so a slow call does not block
 * readers.
 */
#include "api/auth.h"

#include <mutex>

#include "api/days_left.h"
#include "api/json_decode.h"

namespace nuo::api {

namespace {

constexpr char kNoPendingLogin[] = "no pending login \u2014 call Login first";

// Runs the given step when the scope ends, on every way out.
template <class F>
struct AtExit {
    F f;
    ~AtExit() { f(); }
};
// Lets a scope guard be built straight from a lambda, whose type cannot be written out.
template <class F>
AtExit(F) -> AtExit<F>;

// Content that the member was absent from reads like an empty input.
const nlohmann::json* contentOrNull(const std::optional<nlohmann::json>& content) {
    return content ? &*content : nullptr;
}

Error emptyInput() { return Error("unexpected end of JSON input"); }

}  // namespace

AuthManager::AuthManager(Client& client) : client_(client) {}

Result<User> AuthManager::Login(const std::string& email, const std::string& password) {
    {
        // The pending login is replaced before the request goes out: the second-factor step
        // rebuilds its body from these fields, and an earlier login's method list must not outlive
        // its credentials.
        std::unique_lock lock(mu_);
        pendingEmail_ = email;
        pendingPassword_.assign(password);
        pending2FA_.reset();
    }
    nlohmann::ordered_json body;
    body["email"] = email;
    body["password"] = password;
    Response r = client_.PostWithType("/auth/login", body);

    // Tested before r.error, because the service's refusal still carries type and content, and a
    // second-factor demand has to end here even when it arrives as a refusal.
    if (r.type == 30004) {
        TwoFAInfo info;
        if (r.content) {
            if (auto parsed = decodeTwoFAInfo(*r.content)) info = *parsed;
        }
        // When no method is named, both are offered, so the caller receives
        // "2fa_required:email,app" instead of an empty list. With only the app flag set it would
        // be "2fa_required:app".
        if (!info.IsEmailTwoFactor && !info.IsAppTwoFactor) {
            info.IsEmailTwoFactor = true;
            info.IsAppTwoFactor = true;
        }
        {
            std::unique_lock lock(mu_);
            pending2FA_ = info;
        }
        std::string methods;
        if (info.IsEmailTwoFactor) methods = "email";
        if (info.IsAppTwoFactor) methods += methods.empty() ? "app" : ",app";
        return fail("2fa_required:" + methods);
    }
    if (r.error) return fail(r.error);
    return handleLoginResponse(r.content);
}

// Both credentials must be present. The returned JSON owns its copies, so the caller can send it
// after the lock is released.
std::optional<nlohmann::ordered_json> AuthManager::pendingLoginBody(const std::string& verifyType) const {
    std::shared_lock lock(mu_);
    if (pendingEmail_.empty() || pendingPassword_.empty()) return std::nullopt;
    nlohmann::ordered_json body;
    body["email"] = pendingEmail_;
    body["password"] = pendingPassword_.view();
    body["verify_type"] = verifyType;
    return body;
}

// Takes the exclusive lock itself, so it must not be called by a thread that already holds mu_.
void AuthManager::clearPending() {
    std::unique_lock lock(mu_);
    pendingEmail_.clear();
    pendingPassword_.wipe();
    pending2FA_.reset();
}

// Repeats the pending login with verify_type "email" and no code. The pending state stays in place
// for the Verify2FA call that follows.
Result<void> AuthManager::SendEmailCode() {
    std::optional<nlohmann::ordered_json> body = pendingLoginBody("email");
    if (!body) return fail(kNoPendingLogin);
    (void)client_.Post("/auth/login", *body);  // the service's answer is not examined
    return {};
}

Result<User> AuthManager::Verify2FA(const std::string& code, const std::string& verifyType) {
    std::optional<nlohmann::ordered_json> body = pendingLoginBody(verifyType);
    if (!body) return fail(kNoPendingLogin);
    (*body)["code"] = code;
    Response r = client_.Post("/auth/login", *body);
    // A refusal returns before handleLoginResponse, so the pending login survives and another code
    // can be tried.
    if (r.error) return fail(r.error);
    return handleLoginResponse(r.content);
}

std::optional<TwoFAInfo> AuthManager::GetPending2FA() const {
    std::shared_lock lock(mu_);
    return pending2FA_;
}

Result<User> AuthManager::handleLoginResponse(const std::optional<nlohmann::json>& content) {
    // Runs on failures too, so after a malformed answer a new Login is needed. It locks mu_ on the
    // way out, which works only because the lock further down lives in an inner block and is
    // released first.
    AtExit clear{[this] { clearPending(); }};

    const nlohmann::json* c = contentOrNull(content);
    if (!c) return fail(wrap("parse login response: ", emptyInput()));
    std::string accessToken;
    std::string token;
    detail::ObjectReader r(*c, "loginResponse");
    r.text("accessToken", accessToken);
    r.text("token", token);
    std::optional<User> user;
    if (const nlohmann::json* u = r.raw("user"); u && !r.error()) {
        auto parsed = decodeUser(*u);
        if (!parsed) r.setError(parsed.error());
        else user = std::move(*parsed);
    }
    if (r.error()) return fail(wrap("parse login response: ", r.error()));

    // accessToken wins when both are filled. A null content gets this far as well, since it reads
    // as an empty object, and fails here for lack of a token.
    const std::string& chosen = !accessToken.empty() ? accessToken : token;
    if (chosen.empty()) return fail("no token in login response");
    // Must come before FetchUser, whose request is authorised by this token.
    client_.SetToken(chosen);

    if (user) {
        computeDaysLeft(&*user);
        std::unique_lock lock(mu_);
        user_ = *user;
        return *user;
    }
    // The answer held a token but no user, so the account is asked for separately.
    return FetchUser();
}

Result<User> AuthManager::FetchUser() {
    Response r = client_.Get("/auth/me");
    if (r.error) return fail(r.error);
    if (!r.content) return fail(wrap("parse user: ", emptyInput()));
    auto user = decodeUser(*r.content);
    // On this and the earlier failures the cached user stays as it was.
    if (!user) return fail(wrap("parse user: ", user.error()));
    computeDaysLeft(&*user);
    std::unique_lock lock(mu_);
    user_ = *user;
    return *user;
}

std::optional<User> AuthManager::GetUser() const {
    std::shared_lock lock(mu_);
    return user_;
}

Result<User> AuthManager::RestoreToken(const std::string& token) {
    client_.SetToken(token);
    auto user = FetchUser();
    // The token had to be set for FetchUser to use it; any failure, a network one included, takes
    // it out again.
    if (!user) client_.SetToken("");
    return user;
}

void AuthManager::Logout() {
    client_.SetToken("");
    // The pending fields are cleared inline because clearPending would lock mu_ a second time.
    std::unique_lock lock(mu_);
    user_.reset();
    pendingEmail_.clear();
    pendingPassword_.wipe();
    pending2FA_.reset();
}

Result<std::vector<Location>> AuthManager::GetLocations() {
    Response r = client_.Get("/regions?limit=100");
    if (r.error) return fail(r.error);
    if (!r.content) return fail(wrap("parse locations: ", emptyInput()));
    const nlohmann::json& c = *r.content;
    if (!c.is_array() && !c.is_null()) return fail(wrap("parse locations: ", detail::typeError(c, "[]any")));
    if (c.is_null() || c.empty()) return fail("empty locations response");
    // The list is the first element of the outer array: [[{"id":1}], 5] yields one location. An
    // outer [] or null is an error, while [[]] gives an empty list.
    auto list = decodeLocations(c.front());
    if (!list) return fail(wrap("parse locations array: ", list.error()));
    return list;
}

// Each failure falls back to default settings, so the caller cannot tell it from an account
// without settings.
AppSettings AuthManager::GetAppSettings() {
    Response r = client_.Get("/app-settings");
    if (r.error || !r.content) return {};
    auto s = decodeAppSettings(*r.content);
    return s ? *s : AppSettings{};
}

Result<void> AuthManager::SaveAppSettings(const std::string& pinned) {
    nlohmann::ordered_json body;
    body["pinned"] = pinned;
    Response r = client_.Post("/app-settings", body);
    if (r.error) return fail(r.error);
    return {};
}

Result<Connection> AuthManager::GetConnection(std::int64_t regionId, const std::string& deviceId) {
    nlohmann::ordered_json body;
    body["regionId"] = regionId;
    body["d_t"] = "windows";
    body["d_id"] = deviceId;
    Response r = client_.Post("/xray-connections", body);
    if (r.error) return fail(r.error);
    if (!r.content) return fail(wrap("parse connection: ", emptyInput()));
    auto conn = decodeConnection(*r.content);
    if (!conn) return fail(wrap("parse connection: ", conn.error()));
    // Decoding accepts an absent or null access_url, so its presence is checked here.
    if (conn->AccessURL.empty()) return fail("no access_url in connection response");
    return conn;
}

}  // namespace nuo::api
