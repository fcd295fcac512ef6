#pragma once
// A hash map that keeps its entries in the order they were last used, so that a table with a
// size limit can drop the entry nobody has touched for longest.
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace nuo::tun2socks {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruMap {
public:
    using Entry = std::pair<const Key, Value>;

    // The entry without changing the order; null if there is none.
    Value* find(const Key& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    // The entry, now the most recently used; null if there is none.
    Value* use(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.end(), order_, it->second);
        return &it->second->second;
    }
    // Adds a new key as the most recently used; the key must not be there yet.
    Value& insert(const Key& key, Value value) {
        auto pos = order_.emplace(order_.end(), key, std::move(value));
        index_.emplace(key, pos);
        return pos->second;
    }
    bool erase(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }
    // The least recently used entry; the map must not be empty.
    Entry& oldest() { return order_.front(); }

    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // From the least to the most recently used.
    auto begin() { return order_.begin(); }
    auto end() { return order_.end(); }
    auto begin() const { return order_.begin(); }
    auto end() const { return order_.end(); }

private:
    std::list<Entry> order_;
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace nuo::tun2socks
