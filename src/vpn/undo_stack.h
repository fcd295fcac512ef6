#pragma once
// What one connection changed on the system, each change recorded with its undo as it is made,
// undone newest first. A failure, a drop or a Disconnect replays the whole stack, once; a change
// that is recorded after the replay (the connection was taken down while it was being made) is
// undone at once.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nuo::vpn {

class UndoStack {
public:
    // Records the undo of a change that was just made (or is about to be made, for a step that
    // may leave part of its change behind when it fails). False when the stack was replayed
    // already: then the undo has run here.
    bool push(std::string what, std::function<void()> undo);
    // Runs every recorded undo, newest first; the undos run outside the stack's lock. True when
    // this call found something to undo.
    bool replay();
    // What is recorded, oldest first, one a line; "nothing" when empty.
    std::string describe() const;

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::function<void()>>> entries_;
    bool replayed_ = false;
};

}  // namespace nuo::vpn
