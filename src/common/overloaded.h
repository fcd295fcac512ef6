#pragma once
// One visitor out of several lambdas, for std::visit.
namespace nuo {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Clang 16 does not deduce an aggregate's template arguments by itself.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace nuo
