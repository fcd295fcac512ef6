#pragma once
// The binding between a page (or any other host) and the bound methods: requests
// {"id": N, "method": "Name", "args": [...]} run on a worker thread of their own and are answered
// {"id": N, "result": value} or {"id": N, "error": "text"}; events go out as
// {"event": "name", "data": value}. Independent of the transport: the host hands in whole lines
// and receives whole lines through a writer.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_convert.h"

namespace nuo::app {

class Dispatcher {
public:
    // Receives each outgoing message as one line of JSON text without a line end; called from
    // any thread, one message at a time.
    using Writer = std::function<void(const std::string& line)>;
    // Answers requests that carry "shell" instead of "method" (window hosts only).
    using ShellHandler = std::function<Outcome(std::string_view request)>;

    // Runs one call; by default on a new thread of its own, so that calls overlap.
    using Runner = std::function<void(std::function<void()> call)>;

    explicit Dispatcher(Writer writer, Runner runner = {});
    ~Dispatcher();  // waits for the calls in flight
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Makes obj->m callable as `name`; arguments are converted by m's parameter types.
    template <class C, class R, class... A>
    void bind(std::string name, C* obj, R (C::*m)(A...)) {
        auto fn = [obj, m, name](const Json& args) -> Outcome {
            return invokeConverted<R, std::decay_t<A>...>(
                name, args, [obj, m](auto&&... a) -> R { return (obj->*m)(std::forward<decltype(a)>(a)...); });
        };
        add(std::move(name), std::move(fn));
    }

    void setShellHandler(ShellHandler handler);

    // Takes one request line. Malformed requests are answered at once; calls run on a thread of
    // their own and answer when they end.
    void handle(std::string_view line);

    // Sends an event; data null when the event has no payload.
    void emit(std::string_view name, const Json& data);

    // Blocks until no call is in flight.
    void wait();

    std::vector<std::string> methods() const;

private:
    using Fn = std::function<Outcome(const Json& args)>;
    void add(std::string name, Fn fn);
    void write(const Json& message);
    void answer(const Json& id, const Outcome& outcome);

    Writer writer_;
    Runner runner_;
    std::mutex writeMu_;
    std::map<std::string, Fn, std::less<>> methods_;  // filled before the first request
    ShellHandler shell_;
    std::mutex flightMu_;
    std::condition_variable flightCv_;
    std::size_t inFlight_ = 0;
};

}  // namespace nuo::app
