/*
 * Turns an office document into a PDF by running an outside converter program. Each conversion
 * gets a temporary folder holding a copy of the document, a fresh profile with macros off and an
 * output folder. The program runs under a time limit, and its exit status and the PDF are both
 * checked. On success the folder passes to the ConvertedDocument, which deletes it when destroyed;
 * on failure it is removed before returning.
 */
#include "platform/misc/OfficeConverter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char **environ;

namespace platform::misc {

namespace {

namespace fsys = std::filesystem;

std::string extensionOf(const std::string &path) {
    const std::string name = fsys::path(path).filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Macro security at its highest and macro execution off, whatever a
// document asks for.
constexpr const char *kProfileSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"MacroSecurityLevel\" "
    "oor:op=\"fuse\"><value>3</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"DisableMacrosExecution\" "
    "oor:op=\"fuse\"><value>true</value></prop></item>\n"
    "</oor:items>\n";

std::string tempRoot() {
    const char *t = std::getenv("TMPDIR");
    return t && *t == '/' ? t : "/tmp";
}

bool isRunnable(const std::string &program) {
    if (program.empty()) return false;
    // A name with a slash is tested as a path and a bare one is looked for along PATH, much as
    // posix_spawnp will find it.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "/usr/bin:/bin" the pieces start at 0 and 9, then start becomes 14, past the length of
    // 13, and the loop ends. Empty pieces are skipped.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Runs argv in a process group of its own with no input and its output
// discarded; 0 when it exited 0, ETIMEDOUT when killed at the limit, EIO
// for any other end, ENOENT when it could not start.
int runWithLimit(const std::vector<std::string> &args, int timeoutMs) {
    // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // list has to end in a null pointer.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // Group 0 makes the child the leader of a new group whose number is its own pid, which is why
    // kill(-pid) below reaches it and its helpers.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return ENOENT;

    // The steady clock is used so that setting the system time neither shortens nor stretches the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        // WNOHANG returns at once while the child runs, so the deadline is looked at about every
        // 20 ms.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return EIO;
        if (std::chrono::steady_clock::now() >= deadline) {
            // The converter may have started helpers: the group goes with it.
            ::kill(-pid, SIGKILL);
            // The killed child still has to be waited for, or it would remain as a zombie; a wait
            // broken by a signal is repeated.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL); // leftovers of the group, if any
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

} // namespace

ConvertedDocument::~ConvertedDocument() {
    std::error_code ec;
    // The form with an error code does not throw on a file system error, which matters in a
    // destructor.
    fsys::remove_all(folder_, ec);
}

OfficeConverter &OfficeConverter::shared() {
    static OfficeConverter converter = [] {
        OfficeConverter c;
        // Read once, at the first call of shared(); an unset or empty variable leaves the default
        // program.
        if (const char *p = std::getenv("TARN_SOFFICE"); p && *p) c.setProgram(p);
        return c;
    }();
    return converter;
}

bool OfficeConverter::handles(const std::string &path) {
    const std::string ext = extensionOf(path);
    return ext == "doc" || ext == "xls" || ext == "ppt" || ext == "rtf";
}

bool OfficeConverter::available() const { return isRunnable(program_); }

int OfficeConverter::convertToPdf(const std::string &source, std::unique_ptr<ConvertedDocument> &out) const {
    // Cleared first, so out is null after every failure and is set only along with a result of 0.
    out.reset();
    if (!available()) return ENOENT;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ENOENT;

    std::string folderTemplate = tempRoot() + "/tarn-office-XXXXXX";
    // mkdtemp writes the folder's real name over the X's, hence the writable string, and creates
    // the folder for this user alone.
    if (!::mkdtemp(folderTemplate.data())) return errno;
    const std::string folder = folderTemplate;
    // Removes the folder on every early return.
    struct Cleanup {
        std::string folder;
        bool keep = false;
        ~Cleanup() {
            std::error_code ignored;
            if (!keep) fsys::remove_all(folder, ignored);
        }
    } cleanup{folder};

    // The document goes in under a fixed name: nothing of the user's file
    // name reaches the converter's command line.
    const std::string ext = extensionOf(source);
    const std::string input = folder + "/document." + ext;
    const std::string outDir = folder + "/out";
    // A profile for each run means that the settings written below are in place before the program
    // starts, and that no two runs share one.
    const std::string profile = folder + "/profile";
    std::error_code ec;
    fsys::copy_file(source, input, ec);
    if (ec) return EIO;
    fsys::create_directories(profile + "/user", ec);
    fsys::create_directories(outDir, ec);
    if (ec) return EIO;
    {
        std::ofstream settings(profile + "/user/registrymodifications.xcu", std::ios::binary);
        settings << kProfileSettings;
        if (!settings) return EIO;
    }

    const int run = runWithLimit({program_, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault",
                                  "--nolockcheck", "-env:UserInstallation=file://" + profile, "--convert-to", "pdf",
                                  "--outdir", outDir, input},
                                 timeoutMs_);
    if (run != 0) return run == ENOENT ? ENOENT : run;
    // The output takes the input's name with a new extension, so "document.doc" becomes
    // "document.pdf". An exit status of 0 is not enough: a missing or empty PDF counts as a
    // failure.
    const std::string pdf = outDir + "/document.pdf";
    if (::stat(pdf.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return EIO;
    out = std::make_unique<ConvertedDocument>(folder, pdf);
    cleanup.keep = true; // the folder now belongs to out
    return 0;
}

} // namespace platform::misc
