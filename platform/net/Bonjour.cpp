/*
 * Publishes one service through an Avahi client that runs on a threaded poll. publish() makes the
 * client; when the daemon is running, onClient() calls add(), which commits the entry group, and
 * onGroup() records the outcome or picks another name and adds again. The state is atomic so that
 * other threads can read it freely, while the name needs the poll lock. withdraw(), which the
 * destructor also calls, takes it all down.
 */
#include "platform/net/Bonjour.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <cstdio>

namespace platform::net {

// The daemon's callbacks run on the threaded poll's own thread, with its lock
// held; calls from other threads take that lock.
struct BonjourService::Avahi {
    BonjourService *owner = nullptr;
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    std::atomic<State> state{State::Idle};
    std::string name; // written on the poll thread under the poll lock

    static void onGroup(AvahiEntryGroup *g, AvahiEntryGroupState s, void *user) {
        auto *a = static_cast<Avahi *>(user);
        // Avahi can call this from inside avahi_entry_group_new(), before add() has stored the
        // group.
        a->group = g;
        switch (s) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: a->state = State::Published; break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            char *alt = avahi_alternative_service_name(a->name.c_str());
            a->name = alt;
            avahi_free(alt);
            // The group is emptied and used again; without the reset, the entry under the old name
            // would still be in it when add() runs.
            avahi_entry_group_reset(g);
            a->add();
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE: a->state = State::Failed; break;
        default: break;
        }
    }

    static void onClient(AvahiClient *c, AvahiClientState s, void *user) {
        auto *a = static_cast<Avahi *>(user);
        // The first call comes from inside avahi_client_new(), before publish() has stored the
        // client that add() needs.
        a->client = c;
        switch (s) {
        case AVAHI_CLIENT_S_RUNNING:
            if (!a->group) a->add();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being settled: register again once it runs.
            if (a->group) avahi_entry_group_reset(a->group);
            a->state = State::Registering;
            break;
        case AVAHI_CLIENT_FAILURE: a->state = State::Failed; break;
        default: break;
        }
    }

    // Adds the service to the group and commits it (poll thread or poll lock).
    void add() {
        if (!group) group = avahi_entry_group_new(client, onGroup, this);
        if (!group) {
            state = State::Failed;
            return;
        }
        // A null domain lets the daemon use its default one.
        const char *domain = owner->domain_.empty() ? nullptr : owner->domain_.c_str();
        int rc = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               name.c_str(), owner->type_.c_str(), domain, nullptr, owner->port_,
                                               nullptr);
        // A name already taken on this machine is reported here at once; one taken elsewhere on
        // the network shows up later in onGroup().
        if (rc == AVAHI_ERR_COLLISION) {
            char *alt = avahi_alternative_service_name(name.c_str());
            name = alt;
            avahi_free(alt);
            avahi_entry_group_reset(group);
            add();
            return;
        }
        if (rc >= 0) rc = avahi_entry_group_commit(group);
        // A successful commit is only a request: Published is set by onGroup() once the daemon has
        // established the group.
        state = rc >= 0 ? State::Registering : State::Failed;
    }
};

BonjourService::BonjourService(std::string name, std::string type, std::string domain, uint16_t port)
    : name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)), port_(port) {}

BonjourService::~BonjourService() { withdraw(); }

bool BonjourService::publish() {
    // A further call starts nothing new, and after NoDaemon it stays false until withdraw() clears
    // avahi_.
    if (avahi_) return avahi_->state != State::NoDaemon;
    auto a = std::make_unique<Avahi>();
    a->owner = this;
    a->name = name_;
    a->poll = avahi_threaded_poll_new();
    if (!a->poll) return false;
    int error = 0;
    // The client is made before the poll thread runs, so its first callbacks
    // come on this thread.
    a->client = avahi_client_new(avahi_threaded_poll_get(a->poll), AvahiClientFlags(0), Avahi::onClient, a.get(),
                                 &error);
    if (!a->client) {
        static std::once_flag said;
        std::call_once(said, [error] {
            std::fprintf(stderr, "Bonjour: no Avahi daemon answers (%s); the service is not announced\n",
                         avahi_strerror(error));
        });
        avahi_threaded_poll_free(a->poll);
        a->poll = nullptr;
        a->state = State::NoDaemon;
        // Kept without a poll so that state() can report NoDaemon; withdraw() and name() check for
        // the null poll.
        avahi_ = std::move(a);
        return false;
    }
    avahi_threaded_poll_start(a->poll);
    avahi_ = std::move(a);
    return true;
}

void BonjourService::withdraw() {
    if (!avahi_) return;
    if (avahi_->poll) {
        // The thread is stopped first so that no callback runs during the teardown. The client
        // goes before the poll because its watches belong to that poll.
        avahi_threaded_poll_stop(avahi_->poll);
        if (avahi_->client) avahi_client_free(avahi_->client); // frees its groups too
        avahi_threaded_poll_free(avahi_->poll);
    }
    avahi_.reset();
}

BonjourService::State BonjourService::state() const { return avahi_ ? avahi_->state.load() : State::Idle; }

std::string BonjourService::name() const {
    if (!avahi_ || !avahi_->poll) return name_;
    // A collision may rewrite the string on the poll thread, so the copy is made under the lock.
    avahi_threaded_poll_lock(avahi_->poll);
    std::string n = avahi_->name;
    avahi_threaded_poll_unlock(avahi_->poll);
    return n;
}

} // namespace platform::net
