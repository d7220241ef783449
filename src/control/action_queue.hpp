#pragma once
// The control actions in the order they were admitted. Each action takes its
// place when it is admitted, waits for the game port's answer while it waits
// for its turn, and acts only once every action admitted before it has acted
// (or has left without acting), so that each reply shows the state right
// after its own action and after every earlier one. The order holds at
// shutdown too: a stop of the root ends the waits for the port (each then
// reads it as taken), never a wait for a turn, so the actions still act one
// after another in their order in the moment between the stop and the exit.
// Lives on the loop's thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>

#include "async/cancel.hpp"

namespace kestrune::control {

class ActionQueue : public std::enable_shared_from_this<ActionQueue> {
    struct Entry {
        async::Wakeup* wake = nullptr;  // set while its task waits for its turn
        bool left = false;
    };

public:
    // One action's place; leaving it (its destruction) lets the next act.
    class Place {
    public:
        Place(std::shared_ptr<ActionQueue> queue, std::shared_ptr<Entry> entry)
            : queue_(std::move(queue)), entry_(std::move(entry)) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { queue_->leave(*entry_); }

        // Returns once every earlier place has been left. Each earlier action
        // leaves its place when it has acted, or when its task ends without
        // acting, and none waits for anything but the port (bounded) and its
        // own turn: so every turn comes.
        boost::asio::awaitable<void> turn() {
            async::Wakeup wake(co_await boost::asio::this_coro::executor);
            entry_->wake = &wake;
            struct Forget {
                Entry& e;
                ~Forget() { e.wake = nullptr; }
            } forget{*entry_};
            while (queue_->line_.front() != entry_) co_await wake.wait();
        }

    private:
        std::shared_ptr<ActionQueue> queue_;
        std::shared_ptr<Entry> entry_;
    };

    // A place behind every action admitted so far.
    Place enter() {
        auto entry = std::make_shared<Entry>();
        line_.push_back(entry);
        return Place(shared_from_this(), std::move(entry));
    }

private:
    void leave(Entry& e) noexcept {
        e.left = true;
        bool moved = false;
        while (!line_.empty() && line_.front()->left) {
            line_.pop_front();
            moved = true;
        }
        if (moved && !line_.empty() && line_.front()->wake != nullptr) line_.front()->wake->notify();
    }

    std::deque<std::shared_ptr<Entry>> line_;
};

}  // namespace kestrune::control
