#pragma once
// A guard for work handed to the run loop on an object's behalf. The object
// keeps a PostToken as its last member, so the token goes first when the
// object is destroyed; work posted with the token after that is dropped
// instead of reaching freed memory. While guarded work runs, destroying the
// token from another thread waits for it to finish.

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class PostToken {
public:
    PostToken() : state_(std::make_shared<State>()) {}
    ~PostToken() { cancel(); }
    PostToken(const PostToken &) = delete;
    PostToken &operator=(const PostToken &) = delete;

    // Work that does nothing once the token has been cancelled or destroyed.
    std::function<void()> guard(std::function<void()> work) const {
        return [state = state_, work = std::move(work)] {
            // Recursive: guarded work may itself destroy the token's owner.
            std::lock_guard lock(state->mutex);
            if (state->alive) work();
        };
    }
    void cancel() {
        std::lock_guard lock(state_->mutex);
        state_->alive = false;
    }
    bool alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->alive;
    }

private:
    struct State {
        std::recursive_mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<State> state_;
};

} // namespace platform
