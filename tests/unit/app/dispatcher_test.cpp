/*
 * Drives a Dispatcher with raw JSON requests and compares the exact text it hands to its output
 * callback. The fixture binds methods of one Target object by name; one() sends a request, waits
 * for the work to finish and returns the single line that came back. The table tests go through
 * one(), while the overlap and event tests call handle() or emit() themselves and read the
 * collected lines. Answers can arrive from worker threads, so lines is touched only while mu is
 * held.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuo::app {
namespace {

struct Rec {
    std::string name;
    std::int64_t n = 0;
};
// Puts zname in before an, the reverse of alphabetical order, so an object that sorted its keys
// would fail the expected text of request 5, where "zname" comes first.
Json toJson(const Rec& r) {
    Json j = Json::object();
    j["zname"] = r.name;  // keys keep their order, not sorted
    j["an"] = r.n;
    return j;
}

// The return types differ on purpose: void, Error, Result, bool, list, optional and string each
// reach the answer in their own way, and the tables check one or more requests for each.
struct Target {
    std::promise<void> gate;
    // Must stay below gate: members are initialized in declaration order, and this one takes its
    // future from gate.
    std::shared_future<void> opened = gate.get_future().share();

    void Nothing() {}
    // An empty reason gives a default Error, which is answered as a null result; any other text
    // becomes the answer's error.
    Error Fails(std::string why) { return why.empty() ? Error() : Error(why); }
    // Fails for n below zero only, with the name in the message: ("q", -1) gives "negative: q",
    // while zero would still make a Rec.
    Result<Rec> Make(std::string name, std::int64_t n) {
        if (n < 0) return fail("negative: " + name);
        return Rec{name, n};
    }
    // Returns the opposite of its argument, so an answer of true for false shows that the argument
    // was really passed and not just echoed.
    bool Flag(bool b) { return !b; }
    // An empty list has to come out as [], unlike Absent, whose missing value comes out as null.
    std::vector<Rec> None() { return {}; }
    std::optional<Rec> Absent() { return std::nullopt; }
    std::string Echo(std::string s) { return s; }
    // Waits until Open runs: only completes when calls overlap.
    bool Wait() { return opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
    // A promise can be set only once and throws std::future_error the second time, so a test may
    // call Open once per fixture.
    void Open() { gate.set_value(); }
};

struct DispatcherTest : ::testing::Test {
    std::mutex mu;
    std::vector<std::string> lines;
    Target target;
    // Declared last so that it is destroyed first: its callback uses mu and lines, and its
    // bindings point at target, all of which must still exist while it shuts down.
    Dispatcher d{[this](const std::string& l) {
        std::lock_guard lock(mu);
        lines.push_back(l);
    }};

    // The bound string is what a request gives as "method". The free function toJson is not bound,
    // which is why a request for it is answered as an unknown method.
    void SetUp() override {
        d.bind("Nothing", &target, &Target::Nothing);
        d.bind("Fails", &target, &Target::Fails);
        d.bind("Make", &target, &Target::Make);
        d.bind("Flag", &target, &Target::Flag);
        d.bind("None", &target, &Target::None);
        d.bind("Absent", &target, &Target::Absent);
        d.bind("Echo", &target, &Target::Echo);
        d.bind("Wait", &target, &Target::Wait);
        d.bind("Open", &target, &Target::Open);
    }
    // Gives the one line that a request produced. Any other number of lines comes back as text
    // such as "lines: 2", which matches no expected answer and shows the count in the failure
    // message.
    std::string one(std::string_view request) {
        {
            std::lock_guard lock(mu);
            lines.clear();
        }
        // mu is released before this call because the callback locks it; holding it here would
        // deadlock with a worker, or lock it twice if the answer came on this thread.
        d.handle(request);
        d.wait();
        std::lock_guard lock(mu);
        return lines.size() == 1 ? lines[0] : "lines: " + std::to_string(lines.size());
    }
};

TEST_F(DispatcherTest, AnswersByResultKind) {
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {R"({"id":1,"method":"Nothing","args":[]})", R"({"id":1,"result":null})"},
        {R"({"id":2,"method":"Nothing"})", R"({"id":2,"result":null})"},
        {R"({"id":3,"method":"Fails","args":[""]})", R"({"id":3,"result":null})"},
        {R"({"id":4,"method":"Fails","args":["custom server not found: x"]})",
         R"({"id":4,"error":"custom server not found: x"})"},
        {R"({"id":5,"method":"Make","args":["a<b",7]})", R"({"id":5,"result":{"zname":"a\u003cb","an":7}})"},
        {R"({"id":6,"method":"Make","args":["q",-1]})", R"({"id":6,"error":"negative: q"})"},
        {R"({"id":7,"method":"Flag","args":[false]})", R"({"id":7,"result":true})"},
        {R"({"id":8,"method":"None","args":[]})", R"({"id":8,"result":[]})"},
        {R"({"id":9,"method":"Absent","args":[]})", R"({"id":9,"result":null})"},
        {R"({"id":10,"method":"Make","args":["big",9223372036854775807]})",
         R"({"id":10,"result":{"zname":"big","an":9223372036854775807}})"},
        {R"({"id":"s","method":"Echo","args":["\u00e9"]})", R"({"id":"s","result":"é"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.request), c.answer) << c.request;
}

// The id is echoed with the error when the request could be read as an object, and is null when it
// could not. Arguments are checked by count first and then by type, with positions counted from 1.
// In request 9 the number is one above the largest 64-bit signed integer, so it is refused as not
// an integer instead of wrapping round to a negative value.
TEST_F(DispatcherTest, MalformedRequestsGetClearErrors) {
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {"not json", R"({"id":null,"error":"invalid request: not a JSON object"})"},
        {"[1,2]", R"({"id":null,"error":"invalid request: not a JSON object"})"},
        {R"({"id":1,"method":"Missing","args":[]})", R"({"id":1,"error":"unknown method \"Missing\""})"},
        {R"({"id":2,"method":7})", R"({"id":2,"error":"invalid request: \"method\" must be a string"})"},
        {R"({"id":3,"method":"Echo","args":"x"})", R"({"id":3,"error":"invalid request: \"args\" must be an array"})"},
        {R"({"id":4})", R"({"id":4,"error":"invalid request: no \"method\""})"},
        {R"({"id":5,"method":"Echo","args":[]})", R"({"id":5,"error":"Echo takes 1 argument, got 0"})"},
        {R"({"id":6,"method":"Make","args":["a",1,2]})", R"({"id":6,"error":"Make takes 2 arguments, got 3"})"},
        {R"({"id":7,"method":"Make","args":["a","1"]})",
         R"({"id":7,"error":"argument 2 of Make must be an integer, not string"})"},
        {R"({"id":8,"method":"Make","args":["a",1.5]})",
         R"({"id":8,"error":"argument 2 of Make must be an integer, not number 1.5"})"},
        {R"({"id":9,"method":"Make","args":["a",9223372036854775808]})",
         R"({"id":9,"error":"argument 2 of Make must be an integer, not number 9223372036854775808"})"},
        {R"({"id":10,"method":"Make","args":[null,1]})",
         R"({"id":10,"error":"argument 1 of Make must be a string, not null"})"},
        {R"({"id":11,"method":"Flag","args":[1]})", R"({"id":11,"error":"argument 1 of Flag must be a boolean, not number 1"})"},
        {R"({"id":12,"shell":"hide"})", R"({"id":12,"error":"unknown shell request \"hide\""})"},
        {R"({"id":13,"method":"toJson","args":[]})", R"({"id":13,"error":"unknown method \"toJson\""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.request), c.answer) << c.request;
}

// Ids are echoed, so only plain ones are taken; nesting is bounded before anything walks a value.
TEST_F(DispatcherTest, RequestIdsAndNestingAreBounded) {
    // The answer for an object, array or boolean id. The id is given as null there, so the refused
    // value is not sent back.
    const std::string badId = R"({"id":null,"error":"invalid request: \"id\" must be a number, a string or null"})";
    // Gives opening brackets followed by as many closing ones: nested(2) is "[[]]".
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Holds strings where the other tables hold pointers, because the nested requests are
    // temporaries and pointers into them would dangle. With nested(62) the depth is 1 + 1 + 62 =
    // 64 and the request is read; nested(63) makes 65, and the whole request is refused, so even
    // its id 1 is lost.
    struct Case {
        std::string request;
        std::string answer;
    } cases[] = {
        {R"({"id":"a-1","method":"Echo","args":["x"]})", R"({"id":"a-1","result":"x"})"},
        {R"({"id":-2.5,"method":"Echo","args":["x"]})", R"({"id":-2.5,"result":"x"})"},
        {R"({"id":null,"method":"Echo","args":["x"]})", R"({"id":null,"result":"x"})"},
        {R"({"id":{"n":1},"method":"Echo","args":["x"]})", badId},
        {R"({"id":[1],"method":"Echo","args":["x"]})", badId},
        {R"({"id":true,"method":"Echo","args":["x"]})", badId},
        // The request object, "args" and 62 more levels: the deepest request read.
        {R"({"id":1,"method":"Echo","args":[)" + nested(62) + "]}",
         R"({"id":1,"error":"argument 1 of Echo must be a string, not array"})"},
        {R"({"id":1,"method":"Echo","args":[)" + nested(63) + "]}",
         R"({"id":null,"error":"invalid request: not a JSON object"})"},
        // Copied and written out recursively, such an id would run the stack out.
        {R"({"id":)" + nested(300000) + R"(,"method":"Echo","args":["x"]})",
         R"({"id":null,"error":"invalid request: not a JSON object"})"},
    };
    // Only the start of the request is printed on failure, since the longest one has more than
    // 600000 characters.
    for (const auto& c : cases) EXPECT_EQ(one(c.request), c.answer) << c.request.substr(0, 80);
}

// Wait is sent before Open. If calls ran one after another in that order, Wait would time out
// after ten seconds and answer false.
TEST_F(DispatcherTest, CallsOverlapOnWorkerThreads) {
    d.handle(R"({"id":1,"method":"Wait","args":[]})");
    d.handle(R"({"id":2,"method":"Open","args":[]})");
    d.wait();
    std::lock_guard lock(mu);
    // Either answer may arrive first, so the lines are put in text order, which places id 1 before
    // id 2.
    std::sort(lines.begin(), lines.end());
    // Wait only returns true when Open ran while it was still waiting.
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":1,"result":true})", R"({"id":2,"result":null})"}));
}

// There is no wait() before the lines are read, so this also requires emit() to have handed each
// line to the callback by the time it returns, in the order of the calls.
TEST_F(DispatcherTest, EventsCarryNameAndData) {
    d.emit("vpn:state", "connecting");
    d.emit("tray:connect", nullptr);
    std::lock_guard lock(mu);
    // Stops the test here when the count is wrong, because the next checks index into lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"event":"vpn:state","data":"connecting"})");
    EXPECT_EQ(lines[1], R"({"event":"tray:connect","data":null})");
}

}  // namespace
}  // namespace nuo::app
