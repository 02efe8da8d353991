// The camera's picture work: a photo page and feed rebuilt over a folder of
// 1,000 pictures (wall time per rebuild), and a 4000 by 3000 JPEG decoded,
// turned upright from EXIF orientation "right" and resized to 800 (wall
// time, and the process's peak resident memory before and after).

#include "Classes/Endpoints.h"
#include "Classes/Media/CameraImage.h"
#include "Classes/Media/PublishedPages.h"
#include "Classes/ServedPaths.h"
#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Defaults.h"
#include "platform/media/Camera.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ru_maxrss is in KiB on Linux and is a high-water mark that never falls, so two readings show
// only growth past the earlier peak, not memory in use at that moment.
long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main() {
    // A writable array, because mkdtemp puts the chosen name over the X's in place.
    char tmpl[] = "/tmp/tarn-camera-bench-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) return 1;
    const std::string home = dir;
    platform::AppPaths::setHome(home);
    platform::AppPaths::ensure();
    platform::Defaults::standard().open(home + "/prefs.json");
    tarn::Endpoints::shared().set(false, "web", "relay.example");
    const std::string photos = tarn::publishedFolderPath(tarn::PublishedFolder::Photos);
    std::filesystem::create_directories(photos);

    for (int i = 0; i < 1000; ++i) {
        char name[64];
        // Gives /IMG_0000 to /IMG_0999; the leading slash joins the name to the folder, and the
        // space and ampersand are characters that URLs and HTML treat specially.
        std::snprintf(name, sizeof name, "/IMG_%04d & friends.jpg", i);
        // One byte, not a real JPEG, so the rebuild figure includes no picture decoding.
        platform::writeFileAtomically(photos + name, "x");
    }
    constexpr int kRuns = 20;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) tarn::writePublishedPagesNow(tarn::PublishedFolder::Photos, tarn::ListLineStyle::Camera, "node01");
    std::printf("photo page and feed over 1,000 pictures: %.2f ms per rebuild\n", seconds(start) * 1000 / kRuns);

    const std::string jpeg = home + "/big.jpg";
    // Tag 0x0112 is the EXIF orientation, and 6 means the picture needs a quarter turn clockwise
    // to stand upright.
    const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; im = Image.linear_gradient('L').resize((4000, 3000)).convert('RGB'); "
                            "e = Image.Exif(); e[0x0112] = 6; im.save('" + jpeg + "', 'JPEG', quality=90, exif=e.tobytes())\"";
    // Any non-zero status counts as a skip and still exits 0, since the page figure is already
    // printed.
    if (std::system(cmd.c_str()) != 0) {
        std::printf("resize: skipped (python3-pil missing)\n");
        std::filesystem::remove_all(home);
        return 0;
    }
    // Read after the rebuilds, so their peak is already in it; Python ran as a child, which
    // RUSAGE_SELF leaves out.
    const long before = peakKiB();
    start = std::chrono::steady_clock::now();
    platform::media::PickedMedia picked;
    if (!platform::media::loadPickedPicture(jpeg, picked)) return 1;
    const double decoded = seconds(start);
    const auto out = tarn::scaleAndRotateImage(picked.picture, picked.orientation, tarn::photoSizeLimit(2));
    // All stages share one start, so each subtracts those before it: readings of 0.20, 0.28 and
    // 0.33 s give 200, 80 and 50 ms.
    const double resized = seconds(start) - decoded;
    const auto bytes = out.jpegBytes(100);
    const double encoded = seconds(start) - decoded - resized;
    std::printf("4000x3000 JPEG to %dx%d: decode %.0f ms, resize and turn %.0f ms, encode %.0f ms; "
                "peak memory %ld MiB (was %ld MiB before)\n",
                out.width, out.height, decoded * 1000, resized * 1000, encoded * 1000, peakKiB() / 1024,
                before / 1024);
    std::filesystem::remove_all(home);
    return bytes ? 0 : 1;
}
