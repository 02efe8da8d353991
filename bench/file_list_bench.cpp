// The file list on a folder of 1,000 JPEG photos with thumbnails on: the time
// to first draw (the folder read, the screen pushed and the whole screen
// described as the screen server first sends it), the time until the rows in
// view show their pictures (decoded on the main loop after that draw), and
// the process's peak RSS, then the same after scrolling every row into view
// once. Each case
// runs in a child process of its own so that its peak RSS is its own:
// photos alone (each icon decoded from the photo), photos with the camera's
// hidden .THM thumbnails beside them, and thumbnails off. Measures; nothing
// passes or fails.
//   file_list_bench [photos] [first draws per case]

#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/web/ScreenDiff.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// A smooth picture with some texture, saved as a JPEG of that size.
bool writeJpeg(const std::string &path, int w, int h, int seed) {
    GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    if (!pb) return false;
    guchar *px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            guchar *p = px + y * stride + x * 3;
            p[0] = static_cast<guchar>((x * 255 / w + seed * 7) & 0xff);
            p[1] = static_cast<guchar>((y * 255 / h + ((x ^ y) & 15)) & 0xff);
            p[2] = static_cast<guchar>(((x + y) * 3 + seed) & 0xff);
        }
    GError *err = nullptr;
    const gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "jpeg", &err, "quality", "85", nullptr);
    if (err) g_error_free(err);
    g_object_unref(pb);
    return ok;
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One case, in this (child) process.
void runCase(const std::string &home, const std::string &folder, bool thumbnails, int draws) {
    platform::AppPaths::setHome(home);
    platform::AppPaths::ensure();
    platform::Defaults::standard().open(home + "/prefs.json");
    platform::SecureStore::standard().open(home + "/Secure");
    platform::RunLoop::main().adoptCurrentThread();
    tarn::Settings::shared().setBool(tarn::use_thumbnailpictureKey, thumbnails);
    auto &app = platform::ui::Application::shared();
    const long before = peakRssKiB();

    std::vector<double> firstDraw, iconsDrawn;
    size_t bytes = 0;
    std::shared_ptr<tarn::FileListViewController> list;
    std::shared_ptr<platform::ui::NavigationController> nav;
    for (int i = 0; i < draws; ++i) {
        app.reset();
        nav = std::make_shared<platform::ui::NavigationController>(std::make_shared<platform::ui::ViewController>());
        app.setRootViewController(nav);
        nav->view();
        const auto start = Clock::now();
        list = tarn::FileListViewController::create();
        list->setDirectory(folder);
        nav->pushViewController(list, false);
        const std::string page = platform::ui::web::ScreenDiff::full().dump();
        firstDraw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes = page.size();
        // The pictures of the rows in view follow on the main loop.
        platform::RunLoop::main().runUntilIdle();
        platform::ui::web::ScreenDiff::full();
        iconsDrawn.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const long afterFirst = peakRssKiB();

    // Every row into view once, a screenful at a time.
    const auto start = Clock::now();
    auto *table = list->tableView();
    const int rows = table->numberOfRows(0);
    for (int r = 0; r < rows; r += 6) {
        table->scrollToRow({0, std::min(r + 5, rows - 1)});
        platform::RunLoop::main().runUntilIdle();
        platform::ui::web::ScreenDiff::full();
    }
    const double scrolled = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::printf("  first draw: %7.1f ms (median of %d; %zu KiB described); peak RSS %ld MiB (%ld MiB before)\n",
                median(firstDraw), draws, bytes / 1024, afterFirst / 1024, before / 1024);
    std::printf("  icons of the rows in view drawn: %7.1f ms (median)\n", median(iconsDrawn));
    std::printf("  every row scrolled into view once: %7.1f ms; peak RSS %ld MiB\n", scrolled, peakRssKiB() / 1024);
    std::fflush(stdout);
    platform::RunLoop::main().advance(5000);
    app.reset();
}

template <class F> int inChild(F work) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        work();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
    const int photos = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int draws = argc > 2 ? std::atoi(argv[2]) : 5;
    if (photos < 1 || draws < 1) {
        std::fprintf(stderr, "usage: file_list_bench [photos] [first draws per case]\n");
        return 2;
    }
    char tmpl[] = "/tmp/tarn-filelist-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string plain = dir + "/photos", withThm = dir + "/photos-thm";

    // The photos: one 3-megapixel JPEG and one 160 x 120 thumbnail, copied
    // under every name (the decoder's work is the same for each).
    if (inChild([&] {
            std::filesystem::create_directories(plain);
            std::filesystem::create_directories(withThm);
            if (!writeJpeg(dir + "/one.jpg", 2048, 1536, 1) || !writeJpeg(dir + "/one.thm", 160, 120, 2)) _exit(1);
            char name[64];
            for (int i = 0; i < photos; ++i) {
                std::snprintf(name, sizeof name, "IMG_%04d", i);
                for (const auto &f : {plain, withThm})
                    std::filesystem::copy_file(dir + "/one.jpg", f + "/" + name + ".JPG");
                std::filesystem::copy_file(dir + "/one.thm", withThm + "/." + name + ".THM");
            }
        }) != 0) {
        std::fprintf(stderr, "file_list_bench: could not write the photos\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::printf("%d JPEG photos of 2048 x 1536 (%ju KiB each)\n", photos,
                static_cast<uintmax_t>(std::filesystem::file_size(dir + "/one.jpg") / 1024));
    struct Case {
        const char *title;
        std::string folder;
        bool thumbnails;
    } cases[] = {
        {"thumbnails from the photos", plain, true},
        {"thumbnails from the hidden .THM files", withThm, true},
        {"thumbnails off", plain, false},
    };
    int failed = 0;
    for (const auto &c : cases) {
        std::printf("%s:\n", c.title);
        const std::string home = dir + "/home-" + std::to_string(&c - cases);
        failed |= inChild([&] { runCase(home, c.folder, c.thumbnails, draws); });
    }
    std::filesystem::remove_all(dir);
    return failed;
}
