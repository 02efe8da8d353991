#pragma once
// The display-mode pages in the private storage: the phone's addresses
// (ip.html), a gallery of the camera roll (cameraroll.html), the owner's
// contacts (myaddress.html) and one timeline page a day for the last seven
// days in local time (Timelines/timeline-<yyyy-MM-dd>.html) gathering that
// day's pictures, changed contacts and report files.
//
// Every page is built whole, from its header and footer resources and the
// generated HTML between them, and renamed into place, so a reader never
// sees half a page and concurrent writers of one page leave one whole page.
// Every value put into a page is escaped for where it lands; link targets
// are percent-encoded first. The pictures are linked through a "CameraRoll"
// link beside the pages, made to the camera folder when nothing else is
// there.

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn {

class DisplayPages {
public:
    struct Config {
        std::string myStorage;         // empty: the app's MyStorage folder
        std::string cameraFolder;      // empty: the camera roll's source folder
        std::string addressBookFolder; // empty: the standard address book
        std::function<std::time_t()> now; // empty: the system clock
    };
    explicit DisplayPages(Config config = {});
    // Waits for the pages still being written.
    ~DisplayPages();
    DisplayPages(const DisplayPages &) = delete;
    DisplayPages &operator=(const DisplayPages &) = delete;

    // The app's.
    static DisplayPages &shared();

    // Each writes its page and returns 0 or an errno value.
    int setupMyIP(const std::string &localAddress, const std::string &qnIPAddress);
    int setupMyCameraRoll();
    int setupMyAddressList();
    // date: "yyyy-MM-dd"; anything else is EINVAL.
    int setupTimeLine(const std::string &date);

    // One worker per day of timelineDates().
    void setupTimeLineFile();
    // What the server's connection starts: the addresses, gallery and
    // contacts pages on workers of their own, and the timeline.
    void setupAll(const std::string &localAddress, const std::string &qnIPAddress);
    // Waits for every worker started so far.
    void wait();

    // Today and the six days before it, newest first, in local time.
    std::vector<std::string> timelineDates() const;
    // The modification time of path (not followed) as a local date,
    // "%d-%02d-%02d"; empty when it cannot be read.
    static std::string getFileModifiedDate(const std::string &path);

    // The settings naming the relay logo and the file icon pictures.
    static constexpr const char *kRelayLogoKey = "display_relay_logo_url";
    static constexpr const char *kFileIconKey = "display_file_icon_url";

private:
    struct Picture {
        std::string folder, name, base;
    };
    std::string storage() const;
    std::vector<Picture> pictures() const;
    void linkCameraRoll() const;
    void start(std::function<void()> work);

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    Config config_;
    std::mutex threadsMutex_;
    std::vector<Worker> threads_;
};

} // namespace tarn
