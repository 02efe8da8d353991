// Peer transfer between two app-side transfers over real loopback sockets
// (announcements, the picker, the other user's accept), and a Python peer
// that misbehaves against the accepting side: whatever it sends, the Received
// folder keeps its contents unless a whole, well-named file came; one that
// goes quiet half-way is ended; one that reads slowly still gets whole files.

#include "Classes/Sharing/PeerMessages.h"
#include "Classes/Sharing/PeerTransfer.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tarn;
using platform::peer::PeerPicker;
namespace fs = std::filesystem;

namespace {

// Accepted and refused texts share one comparison, because parsePeerFileSize returns an optional:
// an empty result equals std::nullopt, while "0" must give a real 0. An empty file therefore stays
// distinct from a bad size. The two rows around the limit are 2147483647, which passes, and
// 2147483648, which does not.
TEST(PeerMessages, SizeIsDecimalDigitsOfThirtyOneBits) {
    struct Row {
        const char *text;
        std::optional<int64_t> size;
        const char *why;
    };
    const Row rows[] = {
        {"0", 0, "an empty file"},
        {"2049", 2049, "plain digits"},
        {"2147483647", 2147483647, "the largest 31-bit size"},
        {"2147483648", std::nullopt, "2^31 is too large"},
        {"99999999999", std::nullopt, "more digits than any allowed size"},
        {"-1", std::nullopt, "no sign"},
        {"+1", std::nullopt, "no sign"},
        {"1e3", std::nullopt, "no exponent"},
        {"12.0", std::nullopt, "no point"},
        {" 12", std::nullopt, "no blank before"},
        {"12 ", std::nullopt, "no blank after"},
        {"", std::nullopt, "no digits"},
    };
    for (const auto &r : rows) EXPECT_EQ(parsePeerFileSize(r.text), r.size) << r.why;
}

TEST(PeerMessages, NamesAreOneSafeComponent) {
    struct Row {
        // A std::string rather than a char pointer, because one row carries a NUL. Built with the
        // explicit length 3 it holds 'a', NUL and 'b'; read as a C string it would end after "a"
        // and look like a good name.
        std::string message;
        std::optional<std::string> name;
        const char *why;
    };
    const Row rows[] = {
        {"photo 1.jpg", "photo 1.jpg", "plain"},
        {"../x", "x", "folder parts go, the last component stays"},
        {"/etc/passwd", "passwd", "an absolute path keeps its last component"},
        {"\xe5\x86\x99\xe7\x9c\x9f.jpg", "\xe5\x86\x99\xe7\x9c\x9f.jpg", "Japanese"},
        {"..", std::nullopt, "the parent"},
        {".", std::nullopt, "the folder itself"},
        {"", std::nullopt, "empty"},
        {"dir/", std::nullopt, "an empty last component"},
        {std::string("a\0b", 3), std::nullopt, "NUL"},
        {"a\nb", std::nullopt, "a control character"},
        {"a\x7f", std::nullopt, "DEL"},
        {"a\xc2\x85", std::nullopt, "a C1 control"},
        {"a\xff", std::nullopt, "not UTF-8"},
        {"a\xc0\xaf", std::nullopt, "an overlong sequence"},
        {"a\xe2\x82", std::nullopt, "a cut sequence"},
        {std::string(256, 'n'), std::nullopt, "longer than a file name may be"},
    };
    for (const auto &r : rows) EXPECT_EQ(peerFileName(r.message), r.name) << r.why;
}

// Gives a port from 40000 to 59999: the remainder is at most 19999, and the sum still fits in 16
// bits. Nothing reserves the port, so the value is merely unlikely to meet that of another test
// running at the same time.
uint16_t randomPort() {
    std::random_device rd;
    return static_cast<uint16_t>(40000 + rd() % 20000);
}

platform::peer::PeerConfig loopback(uint16_t port) {
    platform::peer::PeerConfig c;
    c.announceHost = "127.255.255.255";
    c.announcePort = port;
    // Ten announcements a second, so a test that waits for a peer to appear in the picker need not
    // wait long.
    c.announceIntervalMs = 100;
    return c;
}

// What a folder holds, hidden entries included: files with their bytes,
// folders, links and others by kind.
std::map<std::string, std::string> listing(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        // symlink_status looks at the entry itself. Following the link would report the kind of
        // its target, and a link replaced by a plain file could not be told from one left alone.
        const auto st = fs::symlink_status(e.path());
        std::string v;
        if (fs::is_symlink(st)) v = "link";
        else if (fs::is_directory(st)) v = "folder";
        else if (fs::is_regular_file(st)) v = "file:" + read_file(e.path().string());
        else v = "other";
        out[e.path().filename().string()] = v;
    }
    return out;
}

std::string pattern(size_t n, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so the same size and seed give
    // the same bytes on each run. The bytes take all values, NUL included, which would expose code
    // that treats file contents as text.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
}

// How many of the alerts up say message.
int alertsSaying(const std::string &message) {
    int n = 0;
    // Counts alerts that are visible and whose message matches exactly; views of another type are
    // skipped by the cast. The count, rather than a yes or no, lets a test show that a message
    // appears once and is not repeated by a second alert.
    for (const auto &v : platform::ui::Application::shared().alerts())
        if (auto *a = dynamic_cast<platform::ui::AlertView *>(v.get()); a && a->isVisible() && a->message == message) ++n;
    return n;
}

bool alertShown(const std::string &message) { return alertsSaying(message) > 0; }

struct Counter {
    // The notification center is shared by the whole process, so this counts files received by
    // either device of a test, in both directions.
    int received = 0;
    Counter() {
        // The object's own address serves as the observer key and is also captured by the
        // callback. The object therefore has to stay where it was built, and the destructor
        // removes the observer under that same key before the counter goes.
        platform::NotificationCenter::defaultCenter().addObserver(
            this, std::string(kSuccessReceivedFileNotification), [this](const platform::Notification &) { ++received; });
    }
    ~Counter() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
};

// Two devices: each opens its picker, a taps b, b accepts.
struct TwoDevices {
    // Declared before the transfers and so destroyed after them: their Received folders lie under
    // it.
    TempDir home;
    std::shared_ptr<PeerTransfer> a, b;
    std::string inA, inB;
    explicit TwoDevices(int pauseMs = 0) {
        // The Application is one object shared by all tests of the process, and alertsSaying and
        // topAlert read from it, so the fixture resets it before making its devices.
        platform::ui::Application::shared().reset();
        inA = home.file("a-Received");
        inB = home.file("b-Received");
        fs::create_directory(inA);
        fs::create_directory(inB);
        // Both devices get the same port, since that is where each announces itself and hears the
        // other. Creating them does not connect them; that is left to pair().
        const auto port = randomPort();
        a = PeerTransfer::create({inA, "Alice", loopback(port), pauseMs});
        b = PeerTransfer::create({inB, "Bob", loopback(port), pauseMs});
    }
    // Plays both users on the one run loop, and so has to pump between the steps. A failing ASSERT
    // leaves this function only; the test that called it goes on with its next line.
    void pair() {
        a->initBluetooth();
        b->initBluetooth();
        ASSERT_TRUE(a->picker && b->picker);
        // Being listed is not enough, because the click that follows needs a button with index 1.
        // The wait is for the alert to have two titles, the second of which selects Bob.
        ASSERT_TRUE(pumpUntil([&] { return !a->picker->listedPeers().empty() && a->picker->alert() &&
                                           a->picker->alert()->buttonTitles().size() == 2; }));
        EXPECT_EQ(a->picker->listedPeers()[0].displayName, "Bob");
        a->picker->alert()->clickButton(1);
        // The picker of b may also have an alert up for its own list of peers, so the request is
        // recognised by its tag and not by the mere presence of an alert.
        ASSERT_TRUE(pumpUntil([&] { return b->picker && b->picker->alert() &&
                                           b->picker->alert()->tag == PeerPicker::kRequestAlertTag; }));
        EXPECT_EQ(b->picker->alert()->message, "Alice would like to connect");
        b->picker->alert()->clickButton(1);
        // Each side learns of the connection through its own socket, so one may have its session
        // before the other. Both are waited for before the alerts are compared.
        ASSERT_TRUE(pumpUntil([&] { return a->hasSession() && b->hasSession(); }));
        ASSERT_TRUE(a->connectionAlert && b->connectionAlert);
        EXPECT_EQ(a->connectionAlert->message, "Connected with Bob");
        EXPECT_EQ(b->connectionAlert->message, "Connected with Alice");
        EXPECT_FALSE(a->picker) << "the picker goes once connected";
    }
};

TEST(PeerTransfer, FilesArriveWholeInBothDirections) {
    TwoDevices d;
    d.pair();
    Counter counter;
    struct Row {
        size_t size;
        const char *why;
    };
    // Pieces are 1024 bytes long: 2049 is 1024 + 1024 + 1, and 256 * 1024 makes 256 full pieces
    // with no shorter one at the end.
    const Row rows[] = {
        {0, "an empty file: name, size 0 and one empty piece"},
        {1024, "exactly one piece"},
        {2049, "three pieces, the last of one byte"},
        {256 * 1024, "many pieces"},
    };
    int expected = 0;
    for (const auto &r : rows) {
        for (bool fromA : {true, false}) {
            auto &from = fromA ? d.a : d.b;
            const std::string dir = fromA ? d.inB : d.inA;
            // Size and direction are both part of the name, so no transfer replaces an earlier
            // file and each folder ends with exactly one file for each row.
            const std::string name = "file-" + std::to_string(r.size) + (fromA ? "-ab.bin" : "-ba.bin");
            const std::string src = d.home.file(name);
            const std::string bytes = pattern(r.size, static_cast<unsigned>(r.size));
            write_file(src, bytes);
            ASSERT_TRUE(from->sendFileNetworkPacket(src, 1)) << r.why;
            // The run loop has not turned since the first call, so even the empty file still
            // counts as being sent and the second call is refused.
            EXPECT_FALSE(from->sendFileNetworkPacket(src, 1)) << "one transfer at a time";
            ++expected;
            // Two separate ends are awaited: the receiver's notification and the sender's return
            // to state 0. Going on after the first alone could make a later send fail as a second
            // transfer at the same time.
            ASSERT_TRUE(pumpUntil([&] { return counter.received == expected && from->gkState == 0; })) << r.why;
            EXPECT_EQ(read_file(dir + "/" + name), bytes) << r.why;
            EXPECT_EQ(listing(dir).count(name), 1u);
        }
    }
    // Nothing but the files themselves: no temporary file is left.
    EXPECT_EQ(listing(d.inB).size(), std::size(rows));
    EXPECT_EQ(listing(d.inA).size(), std::size(rows));
}

TEST(PeerTransfer, TooLargeOrNotAFileIsRefusedWithAnAlert) {
    TwoDevices d;
    d.pair();
    const std::string big = d.home.file("big.bin");
    // truncate changes the length of an existing file and does not create one, so an empty file is
    // written first.
    write_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), int64_t{1} << 31), 0); // sparse: 2^31 bytes
    struct Row {
        std::string path;
        std::string message;
        const char *why;
    };
    const Row rows[] = {
        {big, "This file is too large to send (2 GB at most).", "one byte over the 31-bit size"},
        {d.home.path, "This file cannot be sent.", "a folder"},
        {d.home.file("missing"), "This file cannot be sent.", "nothing there"},
    };
    for (const auto &r : rows) {
        EXPECT_FALSE(d.a->sendFileNetworkPacket(r.path, 1)) << r.why;
        auto *top = platform::ui::Application::shared().topAlert();
        ASSERT_TRUE(top) << r.why;
        EXPECT_EQ(top->message, r.message) << r.why;
        // The alert is closed before the next row. The last two rows expect the same text, so an
        // alert left over from the folder would let the missing file pass without one of its own.
        top->clickButton(0);
        // A refused file must leave the sender idle; otherwise the next row would be refused for
        // being busy and not for its own reason.
        EXPECT_EQ(d.a->gkState, 0) << r.why;
    }
}

TEST(PeerTransfer, LostPeerMidTransferLeavesNoFile) {
    // With a pause of 10 ms and 64 pieces of 1024 bytes, the transfer lasts long enough for the
    // disconnect to fall inside it.
    TwoDevices d(10);
    d.pair();
    const std::string src = d.home.file("slow.bin");
    write_file(src, pattern(64 * 1024, 7));
    ASSERT_TRUE(d.a->sendFileNetworkPacket(src, 1));
    // The receiver has to be in the middle of a file before it leaves. Disconnecting earlier would
    // find its folder empty simply because nothing had been started.
    ASSERT_TRUE(pumpUntil([&] { return d.b->gkSendRecvState() == 2; }));
    d.b->disconnectBluetooth();
    ASSERT_TRUE(pumpUntil([&] { return !d.a->hasSession() && d.a->gkState == 0; }));
    // Whether the sender's failed write or the session's news of the loss
    // comes first, the connected alert that was still up tells of the loss.
    ASSERT_TRUE(d.a->connectionAlert);
    EXPECT_EQ(d.a->connectionAlert->message, "Could not reconnect with Bob.");
    EXPECT_TRUE(listing(d.inB).empty());
    EXPECT_EQ(d.b->gkSendRecvState(), 0);
}

TEST(PeerTransfer, FailedSendEndsTheSessionWithAnAlert) {
    // Long pauses: the file is cut short well before the sender reads it.
    TwoDevices d(500);
    d.pair();
    const std::string src = d.home.file("shrinks.bin");
    write_file(src, pattern(8 * 1024, 3));
    ASSERT_TRUE(d.a->sendFileNetworkPacket(src, 1));
    // No loop turn lies between the start of the send and this cut. The sender has taken on a file
    // of 8192 bytes and then finds none of them to read.
    ASSERT_EQ(::truncate(src.c_str(), 0), 0);
    ASSERT_TRUE(pumpUntil([&] { return !d.a->hasSession() && d.a->gkState == 0; }))
        << "a send that cannot go on ends the session";
    // Searched among all the alerts up rather than taken from the top, because pair() leaves both
    // connected alerts open.
    EXPECT_TRUE(alertShown("The file could not be sent: the connection to the other device failed."));
    EXPECT_FALSE(d.a->alerts.progressAlert) << "the sending alert is gone";
    // Both devices live in this process, but b hears of the end through its socket, so the loop
    // has to be pumped again after a is finished.
    ASSERT_TRUE(pumpUntil([&] { return !d.b->hasSession(); })) << "the receiver hears the end";
    EXPECT_TRUE(listing(d.inB).empty()) << "and keeps no part of the file";
}

TEST(PeerTransfer, SendingWithoutAPeerAsksToPairFirst) {
    platform::ui::Application::shared().reset();
    TempDir home;
    auto t = PeerTransfer::create({home.path, "Solo", loopback(randomPort()), 0});
    // sendFileToPeer takes no transfer as an argument and works on the shared one. It is cleared
    // again at the end, since its folder belongs to this test's temporary directory.
    PeerTransfer::setShared(t);
    write_file(home.file("f.txt"), "x");
    EXPECT_FALSE(sendFileToPeer(home.file("f.txt")));
    auto *top = platform::ui::Application::shared().topAlert();
    ASSERT_TRUE(top);
    EXPECT_EQ(top->title, "Connect to another device first.");
    PeerTransfer::setShared(nullptr);
}

// ---- the misbehaving Python peer against the receiving side ----

struct PythonPeer {
    std::thread reader;
    // Guards lines and ended: the reader thread writes them while the test polls through done()
    // and said().
    std::mutex mutex;
    std::vector<std::string> lines;
    bool ended = false;
    // The command goes through a shell. The folder stands in single quotes so that blanks in it
    // survive, which means that the path itself must not contain a single quote.
    PythonPeer(uint16_t port, const std::string &scenario, const std::string &folder = "") {
        const std::string cmd = "/usr/bin/python3 " + std::string(TARN_SOURCE_DIR) +
                                "/tools/peer_double/misbehaving_peer.py " + std::to_string(port) + " " + scenario +
                                (folder.empty() ? "" : " '" + folder + "'");
        reader = std::thread([this, cmd] {
            FILE *p = ::popen(cmd.c_str(), "r");
            char buf[512];
            // Reads until the script closes its output. The lock is taken for each line after
            // fgets has returned, so a script that stays silent does not block done() or said(). A
            // line of more than 511 characters would be stored in parts, and said() looks within
            // one part at a time.
            while (p && std::fgets(buf, sizeof buf, p)) {
                std::lock_guard lock(mutex);
                lines.emplace_back(buf);
            }
            // pclose waits for the script to exit, so ended means that the process is gone and not
            // just its output. The lock is taken only after that, and ended is also set when popen
            // failed, so a waiting test does not hang.
            if (p) ::pclose(p);
            std::lock_guard lock(mutex);
            ended = true;
        });
    }
    // Blocks until the script has exited, which for some scenarios happens only when the device
    // closes the connection.
    ~PythonPeer() { reader.join(); }
    bool done() {
        std::lock_guard lock(mutex);
        return ended;
    }
    bool said(const std::string &what) {
        std::lock_guard lock(mutex);
        for (auto &l : lines)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
};

struct ReceivingDevice {
    TempDir home;
    std::string received;
    // The peers end once the device is gone (it ends their connections), so
    // the device goes first even when a test stops half-way.
    std::vector<std::unique_ptr<PythonPeer>> peers;
    std::shared_ptr<PeerTransfer> t;
    ReceivingDevice() {
        platform::ui::Application::shared().reset();
        received = home.file("Received");
        fs::create_directory(received);
        // The folder gets one entry of each kind that listing() tells apart: a file, a folder, a
        // FIFO and a link. The scenarios send files under these names to show what may be replaced
        // and what may not.
        write_file(received + "/keep.txt", "old");
        fs::create_directory(received + "/folder");
        write_file(received + "/folder/inner.txt", "inner");
        ::mkfifo((received + "/fifo").c_str(), 0644);
        // Lies beside Received and is the target of the link inside it. Writing through the link
        // instead of replacing it would change this file.
        write_file(home.file("outside.txt"), "outside");
        fs::create_symlink(home.file("outside.txt"), received + "/link");
        auto config = loopback(randomPort());
        // Short, so that a silent connection goes soon; every other peer
        // says hello as it connects.
        config.helloTimeoutMs = 3000;
        t = PeerTransfer::create({received, "Receiver", config, 0});
    }
    // A connection of the Python peer, accepted (it may be gone already).
    PythonPeer *start(const std::string &scenario, const std::string &folder = "") {
        t->initBluetooth();
        EXPECT_TRUE(t->picker && t->picker->session());
        // A function that returns a value cannot use ASSERT, so the failure is recorded by EXPECT
        // and the caller gets a null pointer to check.
        if (!t->picker || !t->picker->session()) return nullptr;
        // The script is given the port the session really listens on and connects to it directly,
        // so no announcement is needed to find the device.
        const uint16_t port = t->picker->session()->listeningPort();
        // The vector owns the peer through a unique_ptr, so the plain pointer handed out stays
        // valid when later scenarios make the vector grow.
        auto *peer = peers.emplace_back(std::make_unique<PythonPeer>(port, scenario, folder)).get();
        EXPECT_TRUE(pumpUntil([&] { return t->picker && t->picker->alert() &&
                                           t->picker->alert()->tag == PeerPicker::kRequestAlertTag; }))
            << scenario;
        if (!t->picker || !t->picker->alert()) return peer;
        t->picker->alert()->clickButton(1);
        return peer;
    }
    // The same for a peer that stays: connected, the connection alert closed.
    PythonPeer *accept(const std::string &scenario, const std::string &folder = "") {
        auto *peer = start(scenario, folder);
        EXPECT_TRUE(pumpUntil([&] { return t->hasSession(); })) << scenario;
        // An open connected alert would later be rewritten to tell of a lost connection. Closing
        // it here makes news after this point need an alert of its own.
        if (t->connectionAlert) t->connectionAlert->clickButton(0);
        return peer;
    }
    // One connection of the Python peer, accepted, run to its end.
    void run(const std::string &scenario) {
        auto *peer = start(scenario);
        ASSERT_TRUE(peer);
        // The script's exit and the device's noticing of it are separate events; the receiver's
        // state is settled only after both.
        ASSERT_TRUE(pumpUntil([&] { return peer->done() && !t->hasSession(); })) << scenario;
        // A script that failed to start also counts as ended, so its own closing word is needed as
        // proof that the scenario ran through.
        EXPECT_TRUE(peer->said("\"done\"")) << scenario;
        if (scenario == "second_client") {
            EXPECT_TRUE(peer->said("\"closed\": true"));
        }
        if (scenario == "silent_first") {
            EXPECT_TRUE(peer->said("\"silent\", \"closed\": true")) << "a connection without hello is closed";
        }
        EXPECT_EQ(t->gkSendRecvState(), 0) << "a lost peer resets the receiver";
    }
};

TEST(PeerTransfer, MisbehavingPeerLeavesReceivedAsItWas) {
    const std::map<std::string, std::string> base = {
        {"keep.txt", "file:old"}, {"folder", "folder"}, {"fifo", "other"}, {"link", "link"}};
    std::string good;
    // 100 lines of 11 bytes make 1100 bytes, so the file needs more than one piece of 1024. The
    // text must be the same as what the "good" scenario sends.
    for (int i = 0; i < 100; ++i) good += "good bytes\n";
    struct Row {
        // Run one after another on the same device, so that the second meets whatever state the
        // first left behind.
        std::vector<std::string> scenarios;
        std::map<std::string, std::string> added; // on top of what was there
        const char *why;
    };
    const Row rows[] = {
        {{"size_negative"}, {}, "a negative size"},
        {{"size_float"}, {}, "an exponent"},
        {{"size_blank"}, {}, "a blank before the digits"},
        {{"size_2_31"}, {}, "2^31"},
        {{"piece_past_size"}, {}, "a piece past the announced size"},
        {{"name_dotdot"}, {}, "the parent folder"},
        {{"name_empty"}, {}, "an empty name"},
        {{"name_nul"}, {}, "a NUL in the name"},
        {{"name_control"}, {}, "a control character in the name"},
        {{"name_bad_utf8"}, {}, "a name that is not UTF-8"},
        {{"name_folder"}, {}, "a folder's name: the folder stays"},
        {{"name_fifo"}, {}, "a FIFO's name: only a file or link gives way"},
        {{"second_client"}, {}, "a second client is not heard"},
        {{"oversized_frame"}, {}, "a frame of 64 KiB + 1"},
        {{"drop_mid_transfer"}, {}, "the peer goes half-way"},
        {{"drop_mid_transfer", "good"}, {{"good.txt", "file:" + good}}, "a new transfer after a drop"},
        {{"silent_first"}, {{"good.txt", "file:" + good}}, "a connection without hello does not block the next"},
        {{"new_name_mid_transfer"}, {{"second.txt", "file:abc"}}, "a new name drops the first file"},
        {{"name_parent"}, {{"x", "file:abc"}}, "../x lands as x inside Received"},
        {{"replace_file"}, {{"keep.txt", "file:new"}}, "a file of that name is replaced"},
        {{"replace_link"}, {{"link", "file:new"}}, "a link is replaced, its target untouched"},
    };
    for (const auto &r : rows) {
        ReceivingDevice dev;
        for (const auto &s : r.scenarios) dev.run(s);
        // The row's entries are laid over the four basic ones. "replace_file" changes the value of
        // keep.txt and leaves four entries, while "name_parent" adds x and makes five.
        auto want = base;
        for (const auto &[k, v] : r.added) want[k] = v;
        EXPECT_EQ(listing(dev.received), want) << r.why;
        // listing() gives only the kind of a folder or a link, so what is inside the one and
        // behind the other is compared here by content.
        EXPECT_EQ(read_file(dev.received + "/folder/inner.txt"), "inner") << r.why;
        EXPECT_EQ(read_file(dev.home.file("outside.txt")), "outside") << r.why;
        // Nothing beside Received: "../x" never climbs out.
        EXPECT_EQ(listing(dev.home.path).size(), 2u) << r.why;
    }
}

TEST(PeerTransfer, SenderLostMidFileIsNamedAndTheFileIsNotReceived) {
    // The Python peer connects to the device and never announces itself:
    // its name is known only from its hello.
    struct Row {
        const char *scenario;
        const char *message;
        const char *why;
    };
    const Row rows[] = {
        {"drop_mid_transfer", "Could not reconnect with Python peer. The file was not received.",
         "the connected alert still up turns into the news"},
        {"good", "Could not reconnect with Python peer.", "a peer that leaves after a whole file"},
    };
    for (const auto &r : rows) {
        ReceivingDevice dev;
        // start() and not accept(): the connected alert has to stay open, because it is the one
        // expected to turn into the news of the loss.
        auto *peer = dev.start(r.scenario);
        ASSERT_TRUE(peer) << r.why;
        ASSERT_TRUE(pumpUntil([&] { return peer->done() && !dev.t->hasSession(); })) << r.why;
        const auto &alert = dev.t->connectionAlert;
        ASSERT_TRUE(alert && alert->isVisible()) << r.why;
        EXPECT_EQ(alert->title, "Lost connection") << r.why;
        EXPECT_EQ(alert->message, r.message) << r.why;
    }
}

} // namespace

namespace {

// The main loop on a clock the test moves; the real one again afterwards.
struct ManualMainClock {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // While this object lives, timers on the main loop come due only when the test advances the
    // clock. That makes the stall limit testable to the millisecond without waiting for it.
    ManualMainClock() { platform::RunLoop::main().setClock(clock); }
    ~ManualMainClock() { platform::RunLoop::main().setClock(std::make_shared<platform::SteadyClock>()); }
};

TEST(PeerTransfer, QuietSenderOrCancelEndsAHalfReceivedFile) {
    struct Row {
        bool cancel;          // else wait out the limit
        bool connectedUp;     // the "Connected with" alert left open
        const char *alert;    // the message left on top, "" for none
        const char *connected; // what the connected alert says at the end, when left open
        const char *why;
    };
    const Row rows[] = {
        {false, false, "The file was not received: Python peer stopped sending.", "", "no message for the limit"},
        {false, true, "The file was not received: Python peer stopped sending.",
         "The file was not received: Python peer stopped sending.",
         "the connected alert says why, not that a reconnection failed, and no second alert repeats it"},
        {true, false, "", "", "the user cancels"},
    };
    for (const auto &r : rows) {
        // Made before the device and so destroyed after it: the device's timers never see the
        // clock change back under them.
        ManualMainClock manual;
        ReceivingDevice dev;
        const auto before = listing(dev.received);
        PythonPeer *peer = nullptr;
        if (r.connectedUp) {
            peer = dev.start("stall_after_piece");
            ASSERT_TRUE(pumpUntil([&] { return dev.t->hasSession(); })) << r.why;
        } else {
            peer = dev.accept("stall_after_piece");
        }
        ASSERT_TRUE(peer) << r.why;
        auto &alerts = dev.t->alerts;
        // Waits until a quarter of the file has been counted. 0.25 has an exact binary form, so
        // comparing with == is sound here.
        ASSERT_TRUE(pumpUntil([&] { return alerts.progressView && alerts.progressView->progress == 0.25; })) << r.why;
        ASSERT_TRUE(alerts.progressAlert);
        EXPECT_EQ(alerts.progressAlert->buttonTitles(), std::vector<std::string>{"Cancel"}) << r.why;
        if (r.cancel) {
            alerts.progressAlert->clickButton(0);
        } else {
            // Checks both sides of the limit: one millisecond before it the session and the
            // progress alert are still there, and the next millisecond ends them.
            platform::RunLoop::main().advance(PeerTransfer::kStallLimitMs - 1);
            EXPECT_TRUE(dev.t->hasSession()) << "not yet: " << r.why;
            EXPECT_TRUE(alerts.progressAlert) << "not yet: " << r.why;
            platform::RunLoop::main().advance(1);
        }
        EXPECT_FALSE(dev.t->hasSession()) << r.why;
        EXPECT_FALSE(alerts.progressAlert) << r.why;
        EXPECT_EQ(dev.t->gkSendRecvState(), 0) << r.why;
        // May be null: after a cancel with the connected alert closed, no alert is left, and the
        // empty message stands for that.
        auto *top = platform::ui::Application::shared().topAlert();
        EXPECT_EQ(top ? top->message : "", r.alert) << r.why;
        if (*r.alert) EXPECT_EQ(top ? top->title : "", "Error") << r.why;
        if (r.connectedUp) {
            ASSERT_TRUE(dev.t->connectionAlert && dev.t->connectionAlert->isVisible()) << r.why;
            EXPECT_EQ(dev.t->connectionAlert->title, "Error") << r.why;
            EXPECT_EQ(dev.t->connectionAlert->message, r.connected) << r.why;
        }
        // With the connected alert left open, that alert already carries the message, so a count
        // of 1 shows that no second one was added.
        EXPECT_EQ(alertsSaying(r.alert), *r.alert ? 1 : 0) << r.why;
        EXPECT_EQ(listing(dev.received), before) << "the part received is removed: " << r.why;
        ASSERT_TRUE(pumpUntil([&] { return peer->done(); })) << r.why;
        EXPECT_TRUE(peer->said("\"ended\": true")) << "the peer's connection is ended: " << r.why;
    }
}

TEST(PeerTransfer, AcceptingDeviceSendsWholeFilesToASlowReader) {
    TempDir got; // outlives the device, which the peer writes for
    ReceivingDevice dev;
    auto *peer = dev.accept("slow_reader", got.path);
    ASSERT_TRUE(peer);
    struct Row {
        size_t size;
        const char *why;
    };
    // The order matters, as the three files share one session. Bytes left over from or missing in
    // the 6 MiB file would shift the start of the next one, which the script reports as garbage.
    const Row rows[] = {
        {6 * 1024 * 1024, "more than the sockets hold: the sender waits for them to drain"},
        {2049, "the next file starts where the last one ended"},
        {0, "an empty file after them"},
    };
    for (const auto &r : rows) {
        const std::string name = "slow-" + std::to_string(r.size) + ".bin";
        const std::string src = dev.home.file(name);
        const std::string bytes = pattern(r.size, static_cast<unsigned>(r.size) + 1);
        write_file(src, bytes);
        ASSERT_TRUE(dev.t->sendFileNetworkPacket(src, 1)) << r.why;
        ASSERT_TRUE(pumpUntil([&] { return dev.t->gkState == 0; })) << r.why;
        // The sender can be finished while the slow script is still reading, so the file is
        // compared only after the script has named it. Garbage or an early exit also ends the
        // wait, and the checks below then fail at once.
        ASSERT_TRUE(pumpUntil([&] { return peer->said("\"" + name + "\"") || peer->said("garbage") || peer->done(); }))
            << r.why;
        EXPECT_FALSE(peer->said("garbage")) << r.why;
        // Compared whole, not printed: the file is megabytes.
        EXPECT_TRUE(read_file(got.file(name)) == bytes) << r.why;
        EXPECT_TRUE(dev.t->hasSession()) << r.why;
    }
    EXPECT_FALSE(alertShown("The file could not be sent: the connection to the other device failed."));
    // This peer stays connected until the device hangs up. Its output is searched once more after
    // it has exited, which covers bytes it read after the last file.
    dev.t->disconnectBluetooth();
    ASSERT_TRUE(pumpUntil([&] { return peer->done(); }));
    EXPECT_FALSE(peer->said("garbage"));
}

} // namespace
