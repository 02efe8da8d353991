#pragma once
// Change tracking. Every view, controller and bar item carries a revision
// that its setters move forward; the screen server sends the page only the
// objects whose revision passed the one the page has drawn, so a change
// costs what the change is, never what the window is.
//
// Revisions come from one process-wide counter, so "changed since R" means
// the same thing for every object.

#include <cstdint>
#include <functional>
#include <ostream>
#include <type_traits>
#include <string>
#include <utility>

namespace platform::ui {

class Revisioned {
public:
    Revisioned();
    Revisioned(const Revisioned &) = delete;
    Revisioned &operator=(const Revisioned &) = delete;
    virtual ~Revisioned() = default;

    // The revision of what this object draws; containers whose drawing
    // depends on other objects (a navigation bar on its top controller)
    // answer the newest of them.
    virtual uint64_t revision() const { return revision_; }
    // Marks the object changed and tells the change listener.
    void touch();

    // The newest revision handed out so far.
    static uint64_t current();
    // Called (on the main thread) after any object changed; the screen
    // server uses it to schedule one update of the page. Empty: nobody
    // listens.
    static void setChangeListener(std::function<void()> listener);

private:
    uint64_t revision_;
};

// A drawn property: assigning a different value marks its owner changed.
// Reads look like reads of the plain value.
template <class T> class Tracked {
public:
    explicit Tracked(Revisioned *owner, T value = T()) : owner_(owner), value_(std::move(value)) {}
    Tracked(const Tracked &) = delete;

    Tracked &operator=(T value) {
        if (!(value == value_)) {
            value_ = std::move(value);
            owner_->touch();
        }
        return *this;
    }
    Tracked &operator=(const Tracked &other) { return *this = other.value_; }

    const T &get() const { return value_; }
    operator const T &() const { return value_; }
    const T *operator->() const { return &value_; }

    // The few value calls the screens make on strings.
    bool empty() const
        requires requires(const T &v) { v.empty(); }
    {
        return value_.empty();
    }
    size_t size() const
        requires requires(const T &v) { v.size(); }
    {
        return value_.size();
    }
    const char *c_str() const
        requires std::is_same_v<T, std::string>
    {
        return value_.c_str();
    }

    template <class U> friend bool operator==(const Tracked &a, const U &b) { return a.value_ == b; }
    friend bool operator==(const Tracked &a, const Tracked &b) { return a.value_ == b.value_; }
    friend std::ostream &operator<<(std::ostream &out, const Tracked &t)
        requires requires(std::ostream &o, const T &v) { o << v; }
    {
        return out << t.value_;
    }

private:
    Revisioned *owner_;
    T value_;
};

} // namespace platform::ui
