#pragma once
// Office documents (doc, xls, ppt, rtf) turned into PDF by LibreOffice run
// headless as a child process: a profile of its own under the temp folder
// (so it never meets a desktop session's), macros never run, and a time
// limit after which the whole process group is killed. The PDF lives in a
// private temp folder that goes with the ConvertedDocument.

#include <memory>
#include <string>

namespace platform::misc {

// The PDF of one conversion; its folder is removed when this goes.
class ConvertedDocument {
public:
    explicit ConvertedDocument(std::string folder, std::string pdfPath)
        : folder_(std::move(folder)), pdfPath_(std::move(pdfPath)) {}
    ~ConvertedDocument();
    ConvertedDocument(const ConvertedDocument &) = delete;
    ConvertedDocument &operator=(const ConvertedDocument &) = delete;
    const std::string &pdfPath() const { return pdfPath_; }

private:
    std::string folder_, pdfPath_;
};

class OfficeConverter {
public:
    static constexpr int kDefaultTimeoutMs = 60000;

    // The process's converter: "soffice" from the search path, or the
    // program that the environment's TARN_SOFFICE names.
    static OfficeConverter &shared();

    void setProgram(std::string program) { program_ = std::move(program); }
    const std::string &program() const { return program_; }
    void setTimeoutMs(int ms) { timeoutMs_ = ms; }

    // True for the extensions it converts (any case).
    static bool handles(const std::string &path);
    // True when the program can be run.
    bool available() const;

    // Converts the file: 0 with out set, or an errno value: ENOENT (no
    // converter or no source), ETIMEDOUT (over the limit), EIO (the converter
    // failed or wrote no PDF). Blocks; call it off the main thread.
    int convertToPdf(const std::string &source, std::unique_ptr<ConvertedDocument> &out) const;

private:
    std::string program_ = "soffice";
    int timeoutMs_ = kDefaultTimeoutMs;
};

} // namespace platform::misc
