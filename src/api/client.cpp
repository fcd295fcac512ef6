/*
 * Sends JSON requests to the account service and turns what comes back into a Response. Get, Post
 * and PostWithType all go through doRequest, which serialises the body once and then makes up to
 * maxRetries + 1 attempts, moving to the next base address when one fails or is overloaded. An
 * answer that can be judged ends the loop: its envelope is parsed, and a refusal becomes readable
 * text. The token and the address index are shared by all requests under one mutex, so a switch
 * made by one call also moves the others.
 */
#include "api/client.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "api/json_decode.h"
#include "api/secstrings.h"
#include "common/json_writer.h"

namespace nuo::api {

namespace {

constexpr std::chrono::milliseconds kMaxDelay{16000};
constexpr std::chrono::milliseconds kTooManyRequestsPause{2000};

// An unlisted type gives an empty text, which buildErrorMessage replaces with a generic one
// holding the number.
std::string_view codeText(std::int64_t type) {
    switch (type) {
        case 20001: return "Invalid data";
        case 20002: return "Invalid request";
        case 20003: return "Not found";
        case 20004: return "Account is blocked";
        case 20005: return "Subscription expired";
        case 30000: return "Authentication required";
        case 30001: return "Too many devices";
        case 30003: return "Email or password is incorrect";
        default: return {};
    }
}

// The serialiser writes non-finite numbers as null; the service must never receive those.
Error checkSerialisable(const nlohmann::ordered_json& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
        const double d = v.get<double>();
        return Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
    }
    // Covers objects and arrays alike, at any depth; the first bad number found ends the search.
    if (v.is_structured()) {
        for (const auto& item : v) {
            if (Error e = checkSerialisable(item)) return e;
        }
    }
    return {};
}

// The defaults stand for absent members, so an answer of {} reads as a success of type 0 without
// content.
struct Envelope {
    bool isError = false;
    std::int64_t type = 0;
    std::optional<nlohmann::json> content;
    std::vector<FieldError> fields;
};

Result<Envelope> parseEnvelope(std::string_view body) {
    auto parsed = detail::parseText(body);
    if (!parsed) return fail(parsed.error());
    Envelope env;
    detail::ObjectReader r(*parsed, "apiResponse");
    r.boolean("isError", env.isError);
    r.int64("type", env.type);
    // Walked by hand because r.raw would give nullptr for both null and absent. Here null yields a
    // content holding null, and absent yields nullopt. Unlike the reader's lookups, this match is
    // exact in case.
    if (!r.error() && parsed->is_object()) {
        // A present "content" is kept as it is, null included.
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
            if (it.key() == "content") env.content = *it;
        }
    }
    if (const nlohmann::json* fields = r.raw("fields"); fields && !r.error()) {
        if (!fields->is_array()) {
            r.setError(detail::typeError(*fields, "apiResponse.fields of type []fieldError"));
        } else {
            for (const auto& item : *fields) {
                FieldError fe;
                detail::ObjectReader fr(item, "fieldError");
                fr.text("field", fe.field);
                fr.text("message", fe.message);
                if (fr.error()) {
                    r.setError(fr.error());
                    // One malformed entry rejects the whole envelope, not just that entry.
                    break;
                }
                env.fields.push_back(std::move(fe));
            }
        }
    }
    if (r.error()) return fail(r.error());
    return env;
}

// Refuses spaces, control characters and DEL. The cast matters where char is signed: bytes from
// 0x80 up would otherwise be negative and count as control characters.
bool formable(std::string_view url) {
    return std::none_of(url.begin(), url.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

bool reachableScheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

std::string buildErrorMessage(std::int64_t type, const std::vector<FieldError>& fields) {
    // A lone complaint about "code" gets its own text, ahead of the general "Invalid data [code:
    // ...]" form.
    if (type == 20001 && fields.size() == 1 && fields[0].field == "code") return "Invalid verification code";
    std::string text(codeText(type));
    if (text.empty()) text = "Server error (code " + std::to_string(type) + ")";
    if (fields.empty()) return text;
    text += " [";
    // Type 20001 with the fields email ("bad") and name (no message) gives "Invalid data [email:
    // bad, name]".
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ", ";
        text += fields[i].field;
        if (!fields[i].message.empty()) text += ": " + fields[i].message;
    }
    text += "]";
    return text;
}

Client::Client(std::shared_ptr<platform::HttpClient> http, std::vector<std::string> baseURLs)
    : Client(std::move(http), std::move(baseURLs), Options{}) {}

Client::Client(std::shared_ptr<platform::HttpClient> http, std::vector<std::string> baseURLs, Options options)
    : http_(std::move(http)), baseURLs_(std::move(baseURLs)), options_(std::move(options)) {}

std::shared_ptr<platform::HttpClient> Client::makeServiceHttpClient() {
    platform::HttpOptions o;
    o.timeout = std::chrono::seconds(30);
    o.connectTimeout = std::chrono::seconds(10);
    o.noProxy = true;
    o.minTls12 = true;
    o.followRedirects = true;
    return platform::newHttpClient(o);
}

std::unique_ptr<Client> Client::makeDefault(std::vector<std::string> baseURLs) {
    if (baseURLs.empty()) {
        const auto& built = serviceBaseURLs();
        baseURLs.assign(built.begin(), built.end());
    }
    // Three retries after the first try make at most four attempts for a request.
    Options o;
    o.maxRetries = 3;
    o.baseDelay = std::chrono::milliseconds(500);
    return std::make_unique<Client>(makeServiceHttpClient(), std::move(baseURLs), o);
}

void Client::SetToken(std::string token) {
    std::unique_lock lock(mu_);
    token_ = std::move(token);
}

// Returns a copy, so the caller's string is unaffected by a later SetToken.
std::string Client::GetToken() const {
    std::shared_lock lock(mu_);
    return token_;
}

std::string Client::baseURL() const {
    std::shared_lock lock(mu_);
    // With no addresses the URL is the bare path, which fails the scheme check in doRequest; the
    // request then ends as network_error without being sent.
    if (baseURLs_.empty()) return {};
    return baseURLs_[urlIndex_ % baseURLs_.size()];
}

void Client::switchURL() {
    std::unique_lock lock(mu_);
    if (baseURLs_.empty()) return;
    // Wraps around: with three addresses, index 2 is followed by 0.
    urlIndex_ = (urlIndex_ + 1) % baseURLs_.size();
}

std::size_t Client::urlIndex() const {
    std::shared_lock lock(mu_);
    return urlIndex_;
}

void Client::pause(std::chrono::milliseconds d) const {
    if (options_.sleep) options_.sleep(d);
    else std::this_thread::sleep_for(d);
}

Response Client::doRequest(std::string_view method, std::string_view path,
                           const std::optional<nlohmann::ordered_json>& body) {
    std::string payload;
    if (body) {
        // Checked once, ahead of the loop, because a body that cannot be serialised would fail the
        // same way on each attempt.
        if (Error e = checkSerialisable(*body)) return Response{std::nullopt, 0, wrap("marshal body: ", e)};
        payload = json::marshal(*body);
    }

    for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
        if (attempt > 0) {
            // Doubles per retry: a base of 500 ms gives 500, 1000 and 2000 ms, and the 16 s cap is
            // reached at the sixth retry. The shift stops at 30 to keep the multiplication in
            // range for large retry counts.
            auto delay = options_.baseDelay * (std::int64_t{1} << std::min(attempt - 1, 30));
            pause(std::min<std::chrono::milliseconds>(delay, kMaxDelay));
        }

        platform::HttpRequest req;
        req.method = std::string(method);
        // The address is read anew for each attempt, so a switch by this or another call takes
        // effect at once.
        req.url = baseURL() + std::string(path);
        if (!formable(req.url)) continue;
        if (!reachableScheme(req.url)) {
            // An address that is not http(s) (an entry that did not decipher) cannot be reached.
            switchURL();
            continue;
        }
        if (body) req.body = payload;
        req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"X-Srv-Type", "XRAY"}};
        // Also read per attempt. Without a token the header is left out, as a login needs.
        if (std::string token = GetToken(); !token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

        auto sent = http_->send(req);
        if (!sent) {
            switchURL();
            continue;
        }
        // The address did answer, so the retry stays on it.
        if (sent->bodyError) continue;

        const int status = sent->status;
        if (status >= 500) {
            switchURL();
            continue;
        }
        if (status == 429) {
            switchURL();
            // This comes on top of the next attempt's own delay: a 429 on the first try waits 2000
            // ms and then 500 ms with the default base. After the last attempt it still pauses
            // before giving up.
            pause(kTooManyRequestsPause);
            continue;
        }
        // Ends the request without a retry and without reading the envelope. Other statuses below
        // 500, apart from 429, are judged by their envelope.
        if (status == 401) return Response{std::nullopt, 0, Error("unauthorized")};

        auto env = parseEnvelope(sent->body);
        if (!env) return Response{std::nullopt, 0, wrap("parse response: ", env.error())};
        // Content and type are kept even when an error is set below; Login relies on the type to
        // recognise a second-factor demand.
        Response out{std::move(env->content), env->type, Error()};
        if (env->isError) out.error = Error(buildErrorMessage(env->type, env->fields));
        return out;
    }
    // Reached when each attempt failed in a way worth retrying; the individual causes are not
    // kept.
    return Response{std::nullopt, 0, Error("network_error")};
}

Response Client::Get(std::string_view path) { return doRequest("GET", path, std::nullopt); }

Response Client::Post(std::string_view path, const nlohmann::ordered_json& body) {
    return doRequest("POST", path, body);
}

// Sends exactly what Post sends; the type is in the Response either way.
Response Client::PostWithType(std::string_view path, const nlohmann::ordered_json& body) {
    return doRequest("POST", path, body);
}

}  // namespace nuo::api
