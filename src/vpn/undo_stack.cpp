/*
 * Keeps the undo actions of one connection and runs them in reverse. One mutex guards both the
 * list and the replayed flag, so a change either lands in the batch that replay takes or finds the
 * flag set and is undone by its own push.
 */
#include "vpn/undo_stack.h"

#include <ranges>

namespace nuo::vpn {

bool UndoStack::push(std::string what, std::function<void()> undo, WhileBlocked whileBlocked) {
    {
        std::lock_guard lock(mu_);
        if (!replayed_) {
            entries_.push_back({std::move(what), std::move(undo), whileBlocked});
            return true;
        }
    }
    undo();
    return false;
}

bool UndoStack::replay(UndoStack* keepFor) {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mu_);
        replayed_ = true;
        entries.swap(entries_);
    }
    for (auto& entry : std::views::reverse(entries)) {
        if (keepFor != nullptr && entry.whileBlocked == WhileBlocked::keep)
            (void)keepFor->push(std::move(entry.what), std::move(entry.undo), entry.whileBlocked);
        else
            entry.undo();
    }
    // Entries handed to keepFor count too, since moving from an element leaves the vector's size
    // unchanged.
    return !entries.empty();
}

std::string UndoStack::describe() const {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return "nothing\n";
    std::string out;
    for (const auto& entry : entries_) out += entry.what + "\n";
    return out;
}

}  // namespace nuo::vpn
