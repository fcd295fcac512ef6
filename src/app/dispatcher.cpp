/*
 * Turns request lines into calls and their outcomes into answer lines. handle() checks a request
 * on the caller's thread, looks up the function and passes it to the runner; the worker calls it
 * and answers through write(), which events use too. Answers can therefore leave in another order
 * than the requests came, and callers match them by id. Methods and the shell handler must be set
 * before the first request, since both are read without a lock.
 */
#include "app/dispatcher.h"

#include <thread>

#include "common/format.h"
#include "common/json_parse.h"
#include "common/json_writer.h"

namespace nuo::app {

Dispatcher::Dispatcher(Writer writer, Runner runner) : writer_(std::move(writer)), runner_(std::move(runner)) {
    // The thread is detached, so nothing joins it; inFlight_ is what tells when its work is over.
    if (!runner_) runner_ = [](std::function<void()> call) { std::thread(std::move(call)).detach(); };
}

// Workers hold `this`, so the members may only go once the last call has ended.
Dispatcher::~Dispatcher() { wait(); }

void Dispatcher::add(std::string name, Fn fn) { methods_[std::move(name)] = std::move(fn); }

void Dispatcher::setShellHandler(ShellHandler handler) { shell_ = std::move(handler); }

std::vector<std::string> Dispatcher::methods() const {
    std::vector<std::string> names;
    for (const auto& [name, fn] : methods_) names.push_back(name);
    return names;
}

void Dispatcher::write(const Json& message) {
    std::string line = json::marshal(message);
    // Keeps lines from mixing. The lock is held while the writer runs, so a writer must not emit
    // or answer itself.
    std::lock_guard lock(writeMu_);
    writer_(line);
}

void Dispatcher::answer(const Json& id, const Outcome& outcome) {
    Json msg = Json::object();
    msg["id"] = id;
    if (outcome.ok) msg["result"] = outcome.value;
    else msg["error"] = outcome.error;
    write(msg);
}

void Dispatcher::emit(std::string_view name, const Json& data) {
    Json msg = Json::object();
    msg["event"] = std::string(name);
    msg["data"] = data;
    write(msg);
}

void Dispatcher::handle(std::string_view line) {
    auto parsed = json::parseBounded<Json>(line);
    if (!parsed || !parsed->is_object()) {
        answer(nullptr, Outcome::failure("invalid request: not a JSON object"));
        return;
    }
    Json& req = *parsed;
    Json id = req.contains("id") ? req["id"] : Json(nullptr);
    // Echoed back as it came, so only the plain kinds a caller matches answers by.
    if (!id.is_number() && !id.is_string() && !id.is_null()) {
        answer(nullptr, Outcome::failure("invalid request: \"id\" must be a number, a string or null"));
        return;
    }
    // Missing and null arguments both become [], so {"id": 7, "method": "Name"} is a call without
    // arguments.
    Json args = req.contains("args") ? req["args"] : Json::array();
    if (args.is_null()) args = Json::array();
    if (!args.is_array()) {
        answer(id, Outcome::failure("invalid request: \"args\" must be an array"));
        return;
    }

    Fn fn;
    // "method" wins when a request carries "shell" as well.
    if (req.contains("method")) {
        if (!req["method"].is_string()) {
            answer(id, Outcome::failure("invalid request: \"method\" must be a string"));
            return;
        }
        std::string name = req["method"].get<std::string>();
        auto it = methods_.find(name);
        if (it == methods_.end()) {
            answer(id, Outcome::failure("unknown method " + quote(name)));
            return;
        }
        fn = it->second;
    } else if (req.contains("shell") && req["shell"].is_string()) {
        if (!shell_) {
            answer(id, Outcome::failure("unknown shell request " + quote(req["shell"].get<std::string>())));
            return;
        }
        std::string what = req["shell"].get<std::string>();
        // Captures an owned copy of the text, because the request is gone by the time the worker
        // runs.
        fn = [this, what](const Json&) { return shell_(what); };
    } else {
        answer(id, Outcome::failure("invalid request: no \"method\""));
        return;
    }

    {
        // Counted before the runner gets the call; otherwise a wait() right after handle() could
        // see zero and return too early.
        std::lock_guard lock(flightMu_);
        ++inFlight_;
    }
    runner_([this, fn = std::move(fn), id = std::move(id), args = std::move(args)] {
        Outcome out;
        try {
            out = fn(args);
        } catch (const std::exception& e) {
            out = Outcome::failure(std::string("internal error: ") + e.what());
        }
        // Answered before the count drops, so once wait() returns the writer has already received
        // the answer.
        answer(id, out);
        std::lock_guard lock(flightMu_);
        // Notified under the lock, so a waiting destructor cannot destroy flightCv_ while
        // notify_all is still using it.
        if (--inFlight_ == 0) flightCv_.notify_all();
    });
}

void Dispatcher::wait() {
    std::unique_lock lock(flightMu_);
    flightCv_.wait(lock, [this] { return inFlight_ == 0; });
}

}  // namespace nuo::app
