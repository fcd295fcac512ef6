/*
 * Lets a method with ordinary C++ types be called with a JSON array. invokeConverted checks the
 * argument count, converts each element, runs the call only if all fitted, and folds the different
 * ways a method can end into one Outcome. toJsonValue picks the form of a result at compile time,
 * going into lists and optionals.
 */
#pragma once
// Conversion between JSON values and the parameter and result types of the bound methods.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nuo::app {

using Json = nlohmann::ordered_json;

// What a call ends with: a value (null when the method gives none) or an error text.
struct Outcome {
    bool ok = true;
    // Meaningful only when `ok` is true, as `error` is only when it is false; build outcomes
    // through the two functions below to keep that.
    Json value;
    std::string error;

    static Outcome success(Json v = nullptr) { return Outcome{true, std::move(v), {}}; }
    static Outcome failure(std::string text) { return Outcome{false, nullptr, std::move(text)}; }
};

// ---- results -------------------------------------------------------------------------------

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Records provide `Json toJson(const Record&)` in their own namespace, found by argument lookup.
template <class T>
Json toJsonValue(const T& v) {
    // Exact type matches, tried in order. Text, flags and integers are settled here, before the
    // search for a toJson overload.
    if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::int64_t> ||
                  std::same_as<T, Json>) {
        return Json(v);
    } else if constexpr (IsVector<T>::value) {
        Json arr = Json::array();  // an empty list is [], never null
        for (const auto& e : v) arr.push_back(toJsonValue(e));
        return arr;
    } else if constexpr (IsOptional<T>::value) {
        // An absent value becomes null, so the caller still gets a "result" key.
        return v ? toJsonValue(*v) : Json(nullptr);
    } else if constexpr (requires { toJson(v); }) {
        return toJson(v);
    } else {
        return Json(v);  // records with a to_json of their own
    }
}

// ---- arguments -----------------------------------------------------------------------------

std::string jsonTypeName(const Json& v);
std::string argumentError(std::string_view method, std::size_t index, std::string_view want, const Json& got);

// Declared without a general definition: a parameter type that has no specialization compiles but
// does not link.
template <class T>
std::optional<T> fromJsonValue(const Json& v);
template <>
std::optional<std::string> fromJsonValue<std::string>(const Json& v);
template <>
std::optional<std::int64_t> fromJsonValue<std::int64_t>(const Json& v);
template <>
std::optional<bool> fromJsonValue<bool>(const Json& v);

// The last branch takes whatever is left, so a new argument type needs its own word here besides
// its fromJsonValue.
template <class T>
constexpr std::string_view typeWord() {
    if constexpr (std::same_as<T, std::string>) return "a string";
    else if constexpr (std::same_as<T, std::int64_t>) return "an integer";
    else return "a boolean";
}

template <class R, class... A, class F>
Outcome invokeConverted(const std::string& method, const Json& args, F&& f) {
    constexpr std::size_t n = sizeof...(A);
    // Checked first because args[I] below does no bounds check on a const array. With two
    // parameters and one argument the text ends in "takes 2 arguments, got 1".
    if (args.size() != n) {
        return Outcome::failure(method + " takes " + std::to_string(n) + (n == 1 ? " argument" : " arguments") +
                                ", got " + std::to_string(args.size()));
    }
    // Optionals, so that each slot can start empty and be filled by its own conversion.
    std::tuple<std::optional<A>...> converted;
    std::string err;
    // The comma fold runs from left to right, and err.empty() skips the rest after a failure, so
    // the first bad argument is the one reported.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((err.empty() && !(std::get<I>(converted) = fromJsonValue<A>(args[I]))
              ? void(err = argumentError(method, I, typeWord<A>(), args[I]))
              : void()),
         ...);
    }(std::index_sequence_for<A...>{});
    if (!err.empty()) return Outcome::failure(err);

    auto call = [&] {
        // Moves the converted values out, so `call` may run only once; each branch below does so.
        return std::apply([&](auto&... o) -> R { return f(std::move(*o)...); }, converted);
    };
    if constexpr (std::is_void_v<R>) {
        call();
        return Outcome::success();
    } else if constexpr (std::same_as<R, Error>) {
        // An Error converts to true when it holds a failure, the reverse of the result type
        // handled next.
        Error e = call();
        return e ? Outcome::failure(e.text()) : Outcome::success();
    } else if constexpr (requires { typename R::error_type; }) {
        // Recognises a result type by its error_type member. One with a void value has nothing to
        // convert and succeeds with null.
        R r = call();
        if (!r) return Outcome::failure(r.error().text());
        if constexpr (std::is_void_v<typename R::value_type>) return Outcome::success();
        else return Outcome::success(toJsonValue(*r));
    } else {
        return Outcome::success(toJsonValue(call()));
    }
}

}  // namespace nuo::app
