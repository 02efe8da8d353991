// The platform pieces the launch stands on: reachability from interface
// state, location from settings, and the recorded push registration.

#include "platform/core/Defaults.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/misc/Location.h"
#include "platform/misc/Push.h"
#include "platform/net/Reachability.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace platform;
using net::InterfaceState;
using net::NetworkStatus;

TEST(Reachability, StatusesFromInterfaceState) {
    const auto wifi = NetworkStatus::ReachableViaWiFiNetwork;
    const auto carrier = NetworkStatus::ReachableViaCarrierDataNetwork;
    const auto none = NetworkStatus::NotReachable;
    // Builds one interface from its flags in the order up, running, routable, loopback, point to
    // point, wireless. The last three default to false, so iface("eth0", true, true, true) is a
    // working wired interface.
    auto iface = [](const char *name, bool up, bool running, bool routable, bool loopback = false, bool p2p = false,
                    bool wireless = false) {
        InterfaceState s;
        s.name = name;
        s.up = up;
        s.running = running;
        s.routableAddress = routable;
        s.loopback = loopback;
        s.pointToPoint = p2p;
        s.wireless = wireless;
        return s;
    };
    struct Row {
        std::vector<InterfaceState> interfaces;
        NetworkStatus internet, localWiFi;
        const char *why;
    };
    // Each row gives the interfaces, then the expected internet status, then the expected local
    // one. The two differ for cellular and point-to-point links, which reach the internet but are
    // no local network. The last row lists the modem first, so the local network has to win by
    // kind and not by position.
    const Row rows[] = {
        {{}, none, none, "no interfaces"},
        {{iface("lo", true, true, true, true)}, none, none, "loopback is no network"},
        {{iface("eth0", true, true, true)}, wifi, wifi, "a wired local network counts as Wi-Fi"},
        {{iface("wlan0", true, true, true, false, false, true)}, wifi, wifi, "wireless"},
        {{iface("eth0", true, false, true)}, none, none, "up but no carrier"},
        {{iface("eth0", false, false, true)}, none, none, "down"},
        {{iface("eth0", true, true, false)}, none, none, "only a link-local address"},
        {{iface("wwan0", true, true, true)}, carrier, none, "a cellular modem"},
        {{iface("ppp0", true, true, true, false, true)}, carrier, none, "point to point"},
        {{iface("wwan0", true, true, true), iface("eth0", true, true, true)}, wifi, wifi, "the local network wins"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        const auto s = net::statusesFromInterfaces(row.interfaces);
        EXPECT_EQ(s.internet, row.internet);
        // No host is asked for here, so the remote host's status has to equal the internet status.
        EXPECT_EQ(s.remoteHost, row.internet);
        EXPECT_EQ(s.localWiFi, row.localWiFi);
    }
}

TEST(Reachability, OverridePostsOnlyChanges) {
    RunLoop::main().adoptCurrentThread();
    net::Reachability r;
    int posts = 0;
    // Its address alone serves as the observer's identity, for adding and for removing; the value
    // is not used.
    int owner = 0;
    NotificationCenter::defaultCenter().addObserver(&owner, net::kReachabilityChangedNotification,
                                                    [&](const Notification &) { ++posts; });
    r.setOverride(net::uniformStatuses(NetworkStatus::ReachableViaWiFiNetwork));
    // Read straight after setOverride, with no turn of the loop between, so on the loop's own
    // thread the observer has to be called before setOverride returns.
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(r.internetConnectionStatus(), NetworkStatus::ReachableViaWiFiNetwork);
    // The override has to hold through a refresh; if the machine's own interfaces were read
    // instead, the result would depend on where the test runs.
    r.refresh();
    EXPECT_EQ(posts, 1) << "no change, no notification";
    r.setOverride(net::uniformStatuses(NetworkStatus::NotReachable));
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(r.localWiFiConnectionStatus(), NetworkStatus::NotReachable);
    // The center outlives this test while the observer captures posts by reference, so it has to
    // be removed before posts goes out of scope.
    NotificationCenter::defaultCenter().removeObserver(&owner);
}

TEST(Location, CoordinatesComeFromSettings) {
    TempDir dir;
    RunLoop::main().adoptCurrentThread();
    Defaults::standard().open(dir.file("defaults.json"));
    EXPECT_FALSE(misc::LocationManager::locationServicesEnabled());
    misc::LocationManager manager;
    std::vector<std::pair<double, double>> seen;
    manager.didUpdateToLocation = [&](const misc::Coordinate &c) { seen.emplace_back(c.latitude, c.longitude); };
    manager.startUpdatingLocation();
    // Gives a queued update the chance to arrive, so the empty list below means none was sent and
    // not that one was still waiting.
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen.empty()) << "no place set: no update";

    misc::LocationManager::setCoordinate({35.68, 139.76});
    RunLoop::main().runUntilIdle();
    // An ASSERT, because the next check indexes the first element.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0].first, 35.68);
    EXPECT_TRUE(misc::LocationManager::locationServicesEnabled());
    manager.stopUpdatingLocation();
    // A changed place would be reported to a running manager, so the count staying at one shows
    // that the stop took effect.
    misc::LocationManager::setCoordinate({1, 2});
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(seen.size(), 1u) << "a stopped manager hears nothing";
    // The standard defaults are shared by the whole process; without this, later code reading them
    // would find a place set.
    Defaults::standard().removeObject(misc::kLocationLatitudeKey);
    Defaults::standard().removeObject(misc::kLocationLongitudeKey);
}

TEST(Push, RegistrationIsRecordedAndTheTokenKept) {
    TempDir dir;
    RunLoop::main().adoptCurrentThread();
    auto &push = misc::PushRegistration::shared();
    // The registration object is shared by the process, so counts and types left by an earlier
    // test are cleared before anything is counted.
    push.reset();
    push.setTokenFile(dir.file("token"));
    std::vector<misc::PushRegistration::Token> tokens;
    push.didRegister = [&](const misc::PushRegistration::Token &t) { tokens.push_back(t); };
    push.registerForRemoteNotificationTypes(7);
    // Asking again with the same types is not ignored: it counts as a second registration and
    // delivers the token once more.
    push.registerForRemoteNotificationTypes(7);
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(push.registeredTypes(), 7);
    EXPECT_EQ(push.registrations(), 2);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], tokens[1]) << "one token per install";
    struct stat st {};
    ASSERT_EQ(stat(dir.file("token").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    push.reset();
}
