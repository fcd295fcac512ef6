#pragma once
// What one connection changed on the system, each change recorded with its undo as it is made,
// undone newest first. A failure, a drop or a Disconnect replays the whole stack, once; a change
// that is recorded after the replay (the connection was taken down while it was being made) is
// undone at once.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nuo::vpn {

// What becomes of a change when its connection is taken down while a block is held.
enum class WhileBlocked : uint8_t {
    undo,
    keep,  // kept until the block goes (the tunnel's resolvers: no query to the network's own)
};

class UndoStack {
public:
    // Records the undo of a change that was just made (or is about to be made, for a step that
    // may leave part of its change behind when it fails). False when the stack was replayed
    // already: then the undo has run here.
    bool push(std::string what, std::function<void()> undo, WhileBlocked whileBlocked = WhileBlocked::undo);
    // Runs every recorded undo, newest first; the undos run outside the stack's lock. With
    // `keepFor`, the changes marked `keep` are pushed onto it instead. True when this call found
    // something to undo.
    bool replay(UndoStack* keepFor = nullptr);
    // What is recorded, oldest first, one a line; "nothing" when empty.
    std::string describe() const;

private:
    mutable std::mutex mu_;
    struct Entry {
        std::string what;
        std::function<void()> undo;
        WhileBlocked whileBlocked;
    };
    std::vector<Entry> entries_;
    bool replayed_ = false;
};

}  // namespace nuo::vpn
