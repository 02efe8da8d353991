#include "platform/misc/PdfPageCost.h"

#include "platform/misc/PdfContentScanner.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace platform::misc {

namespace {

constexpr int kMaxFormDepth = 8;

struct OverCap {};

// Counts the bytes that go through it and keeps none; past the limit it
// stops the decoding by throwing (and remembers, in case the library
// swallows the throw).
class CountingPipeline : public Pipeline {
public:
    CountingPipeline(uint64_t limit, std::function<bool()> inTime)
        : Pipeline("count", nullptr), limit_(limit), inTime_(std::move(inTime)) {}
    void write(unsigned char const *, size_t length) override {
        count_ += length;
        if (count_ > limit_ || !inTime_()) {
            over_ = true;
            throw OverCap{};
        }
    }
    void finish() override {}
    uint64_t count() const { return count_; }
    bool over() const { return over_; }

private:
    uint64_t limit_;
    std::function<bool()> inTime_;
    uint64_t count_ = 0;
    bool over_ = false;
};

// Hands each use of an XObject name in a content stream over as it is met;
// the walk ends as soon as one is refused (the cap is passed).
class DoCounter : public QPDFObjectHandle::ParserCallbacks {
public:
    explicit DoCounter(std::function<bool(const std::string &)> onUse) : onUse_(std::move(onUse)) {}
    void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
        if (obj.isOperator()) {
            if (obj.getOperatorValue() == "Do" && !lastName_.empty() && !onUse_(lastName_)) {
                refused = true;
                terminateParsing();
            }
            lastName_.clear();
        } else {
            lastName_ = obj.isName() ? obj.getName() : std::string();
        }
    }
    void handleEOF() override {}
    bool refused = false;

private:
    std::function<bool(const std::string &)> onUse_;
    std::string lastName_;
};

class Weigher {
public:
    Weigher(uint64_t cap, std::chrono::steady_clock::time_point deadline, const std::function<bool()> &stopped)
        : cap_(cap), deadline_(deadline), stopped_(stopped) {}

    // Adds bytes to the total; false once it passed the cap, the time is up
    // or the weighing is no longer wanted.
    bool add(uint64_t bytes) {
        total_ = bytes > cap_ - std::min(total_, cap_) ? cap_ + 1 : total_ + bytes;
        return total_ <= cap_ && inTime();
    }
    bool inTime() {
        if (stopped_ && stopped_()) interrupted_ = true;
        if (std::chrono::steady_clock::now() > deadline_) interrupted_ = true;
        return !interrupted_;
    }
    bool interrupted() const { return interrupted_; }

    // The decoded size of a stream, counted up to what is left of the cap.
    bool decodedSize(QPDFObjectHandle stream, uint64_t &size) {
        CountingPipeline counter(cap_ - std::min(total_, cap_), [this] { return inTime(); });
        try {
            stream.pipeStreamData(&counter, nullptr, 0, qpdf_dl_generalized, true);
        } catch (const OverCap &) {
        } catch (const std::exception &) {
        }
        size = counter.count();
        return !counter.over();
    }

    // The cost of drawing content (the page's, or a form's) with its
    // resources, added to the total.
    bool weighContent(const std::vector<QPDFObjectHandle> &streams, QPDFObjectHandle resources, int depth) {
        if (depth > kMaxFormDepth) return false;
        // Counted first as it decodes, so that parsing holds at most the cap.
        for (auto &stream : streams) {
            uint64_t size = 0;
            if (!decodedSize(stream, size) || !add(size)) return false;
        }
        QPDFObjectHandle xobjects = resources.isDictionary() ? resources.getKey("/XObject") : QPDFObjectHandle();
        DoCounter counter([&](const std::string &name) {
            if (!xobjects.isDictionary() || !xobjects.hasKey(name)) return true;
            QPDFObjectHandle object = xobjects.getKey(name);
            return !object.isStream() || weighXObject(object, depth);
        });
        try {
            QPDFObjectHandle::parseContentStream(streams.size() == 1 ? streams[0] : QPDFObjectHandle::newArray(streams),
                                                 &counter);
        } catch (const std::exception &) {
            // What could be read is weighed; the renderer copes with the rest.
        }
        return !counter.refused;
    }

    bool weighXObject(QPDFObjectHandle object, int depth) {
        QPDFObjectHandle dict = object.getDict();
        const QPDFObjGen id = object.getObjGen();
        const bool isForm = dict.getKey("/Subtype").isNameAndEquals("/Form");
        // A picture costs the same at every use: it is weighed once and its
        // cost added again for each further use.
        if (!isForm) {
            auto known = pictures_.find(id);
            if (known == pictures_.end()) {
                uint64_t size = 0;
                if (!decodedSize(object, size)) return false;
                uint64_t pixels = 0;
                QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
                if (w.isInteger() && h.isInteger() && w.getIntValue() > 0 && h.getIntValue() > 0)
                    pixels = uint64_t(w.getIntValue()) * uint64_t(h.getIntValue());
                known = pictures_.emplace(id, size + std::min<uint64_t>(pixels, cap_) * 4).first;
            }
            return add(known->second);
        }
        // A form costs the same at every use too: weighed once (from a
        // total of its own), its cost is added for each use. One met again
        // while it is being weighed draws itself.
        auto known = forms_.find(id);
        if (known == forms_.end()) {
            if (!weighing_.insert(id).second) return add(cap_ + 1);
            const uint64_t outer = std::exchange(total_, 0);
            const bool within = weighContent({object}, dict.getKey("/Resources"), depth + 1);
            const uint64_t own = std::exchange(total_, outer);
            weighing_.erase(id);
            known = forms_.emplace(id, within ? own : cap_ + 1).first;
        }
        return add(known->second);
    }

private:
    uint64_t cap_;
    std::chrono::steady_clock::time_point deadline_;
    const std::function<bool()> &stopped_;
    uint64_t total_ = 0;
    bool interrupted_ = false;
    std::map<QPDFObjGen, uint64_t> pictures_, forms_;
    std::set<QPDFObjGen> weighing_; // forms whose weighing is under way
};

} // namespace

PdfPageCost weighPdfPage(const std::string &path, const std::string &password, int page, uint64_t cap,
                         std::chrono::milliseconds timeCap, const std::function<bool()> &stopped) {
    sharedQpdfLogger();
    try {
        QPDF qpdf;
        qpdf.setSuppressWarnings(true);
        qpdf.processFile(path.c_str(), password.c_str());
        auto pages = QPDFPageDocumentHelper(qpdf).getAllPages();
        if (page < 1 || static_cast<size_t>(page) > pages.size()) return PdfPageCost::CannotBeRead;
        QPDFPageObjectHelper &helper = pages[static_cast<size_t>(page - 1)];
        Weigher weigher(cap, std::chrono::steady_clock::now() + timeCap, stopped);
        std::vector<QPDFObjectHandle> streams = helper.getPageContents();
        QPDFObjectHandle resources = helper.getAttribute("/Resources", false);
        const bool within = weigher.weighContent(streams, resources, 0);
        if (weigher.interrupted()) return PdfPageCost::OutOfTime;
        return within ? PdfPageCost::WithinCap : PdfPageCost::OverCap;
    } catch (const std::exception &) {
        return PdfPageCost::CannotBeRead;
    }
}

} // namespace platform::misc
