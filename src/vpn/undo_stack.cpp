#include "vpn/undo_stack.h"

#include <ranges>

namespace nuo::vpn {

bool UndoStack::push(std::string what, std::function<void()> undo) {
    {
        std::lock_guard lock(mu_);
        if (!replayed_) {
            entries_.emplace_back(std::move(what), std::move(undo));
            return true;
        }
    }
    undo();
    return false;
}

bool UndoStack::replay() {
    std::vector<std::pair<std::string, std::function<void()>>> entries;
    {
        std::lock_guard lock(mu_);
        replayed_ = true;
        entries.swap(entries_);
    }
    for (auto& entry : std::views::reverse(entries)) entry.second();
    return !entries.empty();
}

std::string UndoStack::describe() const {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return "nothing\n";
    std::string out;
    for (const auto& entry : entries_) out += entry.first + "\n";
    return out;
}

}  // namespace nuo::vpn
