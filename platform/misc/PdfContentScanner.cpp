#include "platform/misc/PdfContentScanner.h"

#include "platform/misc/PdfContentChunks.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <exception>
#include <mutex>

namespace platform::misc {

namespace {

// No operator takes more than a few dozen operands; a run of operands with
// no operator after it is cut from the bottom so it cannot grow without end.
constexpr size_t kMaxOperands = 2048;

PdfOperand::Kind kindOf(QPDFObjectHandle &obj) {
    if (obj.isString()) return PdfOperand::Kind::String;
    if (obj.isNumber()) return PdfOperand::Kind::Number;
    if (obj.isArray()) return PdfOperand::Kind::Array;
    return PdfOperand::Kind::Other;
}

// Fills the operand's value; an array's own elements only at the top level.
PdfOperand operandOf(QPDFObjectHandle &obj, bool withItems) {
    PdfOperand op;
    op.kind = kindOf(obj);
    switch (op.kind) {
    case PdfOperand::Kind::String: op.string = obj.getStringValue(); break;
    case PdfOperand::Kind::Number: op.number = obj.getNumericValue(); break;
    case PdfOperand::Kind::Array:
        if (withItems) {
            int n = obj.getArrayNItems();
            op.items.reserve(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                QPDFObjectHandle item = obj.getArrayItem(i);
                op.items.push_back(operandOf(item, false));
            }
        }
        break;
    case PdfOperand::Kind::Other: break;
    }
    return op;
}

} // namespace

// Every QPDF shares qpdf's default logger, made on first use inside the
// library. Making it here first, under a once-flag, orders that creation
// before any QPDF on any thread (and lets ThreadSanitizer see the order,
// which it cannot see inside the uninstrumented library).
std::shared_ptr<QPDFLogger> sharedQpdfLogger() {
    static std::once_flag once;
    static std::shared_ptr<QPDFLogger> logger;
    std::call_once(once, [] { logger = QPDFLogger::defaultLogger(); });
    return logger;
}

std::optional<std::string> PdfOperandStack::popString() {
    if (operands_.empty()) return std::nullopt;
    PdfOperand top = std::move(operands_.back());
    operands_.pop_back();
    if (top.kind != PdfOperand::Kind::String) return std::nullopt;
    return std::move(top.string);
}

std::optional<std::vector<PdfOperand>> PdfOperandStack::popArray() {
    if (operands_.empty()) return std::nullopt;
    PdfOperand top = std::move(operands_.back());
    operands_.pop_back();
    if (top.kind != PdfOperand::Kind::Array) return std::nullopt;
    return std::move(top.items);
}

void PdfOperatorTable::set(std::string op, Callback callback) {
    for (auto &e : entries_) {
        if (e.first == op) {
            e.second = std::move(callback);
            return;
        }
    }
    entries_.emplace_back(std::move(op), std::move(callback));
}

const PdfOperatorTable::Callback *PdfOperatorTable::find(std::string_view op) const {
    for (const auto &e : entries_)
        if (e.first == op) return &e.second;
    return nullptr;
}

class PdfContentWalker : public QPDFObjectHandle::ParserCallbacks {
public:
    explicit PdfContentWalker(const PdfOperatorTable &table) : table_(table) {}

    void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
        if (obj.isOperator()) {
            if (const auto *callback = table_.find(obj.getOperatorValue())) {
                (*callback)(stack_);
            }
            stack_.operands_.clear();
            if (stack_.stop_) terminateParsing();
            return;
        }
        if (stack_.operands_.size() >= kMaxOperands)
            stack_.operands_.erase(stack_.operands_.begin(), stack_.operands_.begin() + kMaxOperands / 2);
        stack_.operands_.push_back(operandOf(obj, true));
    }
    void handleEOF() override {}
    bool stopped() const { return stack_.stop_; }

private:
    const PdfOperatorTable &table_;
    PdfOperandStack stack_;
};

struct PdfContentScanner::Document {
    QPDF qpdf;
    std::vector<QPDFPageObjectHelper> pages;
};

PdfContentScanner::PdfContentScanner(std::unique_ptr<Document> doc) : doc_(std::move(doc)) {}
PdfContentScanner::~PdfContentScanner() = default;

PdfScannerOpenResult PdfContentScanner::open(const std::string &path, const std::string &password) {
    sharedQpdfLogger();
    auto doc = std::make_unique<Document>();
    doc->qpdf.setSuppressWarnings(true);
    try {
        doc->qpdf.processFile(path.c_str(), password.c_str());
        doc->pages = QPDFPageDocumentHelper(doc->qpdf).getAllPages();
    } catch (const QPDFExc &e) {
        if (e.getErrorCode() == qpdf_e_password) return {PdfStatus::Locked, nullptr};
        return {};
    } catch (const std::exception &) {
        return {};
    }
    if (doc->pages.empty()) return {};
    return {PdfStatus::Opened, std::unique_ptr<PdfContentScanner>(new PdfContentScanner(std::move(doc)))};
}

int PdfContentScanner::pageCount() const { return static_cast<int>(doc_->pages.size()); }

namespace {

struct EndOfWalk {};

// Takes the page's decoded content as it comes and walks it a piece at a
// time through one reused stream object, so that neither the decoded
// content nor its parse is ever held whole.
class PieceWalker : public Pipeline {
public:
    PieceWalker(PdfContentWalker &walker, const std::function<bool()> &stopped, const PdfScanLimits &limits)
        : Pipeline("content pieces", nullptr), walker_(walker), stopped_(stopped), limits_(limits) {
        qpdf_.setSuppressWarnings(true);
        qpdf_.emptyPDF();
        stream_ = QPDFObjectHandle::newStream(&qpdf_, std::string());
    }

    void write(unsigned char const *data, size_t length) override {
        if (ended_) throw EndOfWalk{};
        if (stopped_ && stopped_()) return end();
        decoded_ += length;
        if (decoded_ > limits_.maxContent) return end();
        // Taken in slices that fit what may be held: a block from the
        // decoder may be larger than that.
        while (length > 0) {
            const size_t room = limits_.maxHeld - std::min(chunks_.held().size(), limits_.maxHeld);
            if (room == 0) return end(); // no operator ends within what may be held
            const size_t slice = std::min(length, room);
            chunks_.feed(std::string_view(reinterpret_cast<const char *>(data), slice));
            data += slice;
            length -= slice;
            peak_ = std::max(peak_, chunks_.held().size());
            const bool full = chunks_.held().size() >= limits_.maxHeld;
            if (chunks_.complete() >= limits_.piece || (full && chunks_.complete() > 0)) {
                walk(std::string_view(chunks_.held()).substr(0, chunks_.complete()));
                chunks_.dropComplete();
            }
        }
    }
    void finish() override {}

    // The rest, once the content has ended.
    void walkRest() {
        if (!ended_ && !chunks_.held().empty()) walk(chunks_.held());
    }
    bool ended() const { return ended_; }
    size_t peak() const { return peak_; }

private:
    void end() {
        ended_ = true;
        throw EndOfWalk{};
    }
    void walk(std::string_view piece) {
        stream_.replaceStreamData(std::string(piece), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        QPDFObjectHandle::parseContentStream(stream_, &walker_);
        if (walker_.stopped()) end();
    }

    PdfContentWalker &walker_;
    const std::function<bool()> &stopped_;
    const PdfScanLimits &limits_;
    QPDF qpdf_;
    QPDFObjectHandle stream_;
    PdfContentChunks chunks_;
    uint64_t decoded_ = 0;
    size_t peak_ = 0;
    bool ended_ = false;
};

} // namespace

bool PdfContentScanner::scanPage(int page, const PdfOperatorTable &table, const std::function<bool()> &stopped,
                                 const PdfScanLimits &limits) {
    lastPeakHeld_ = 0;
    if (page < 1 || page > pageCount()) return false;
    PdfContentWalker walker(table);
    bool whole = false;
    std::optional<PieceWalker> pieces;
    try {
        pieces.emplace(walker, stopped, limits);
        // Several content streams are one content, joined by a newline.
        // Each is piped on its own: qpdf's own joining holds them whole.
        whole = true;
        bool first = true;
        for (auto &stream : doc_->pages[static_cast<size_t>(page - 1)].getPageContents()) {
            if (!first) pieces->write(reinterpret_cast<const unsigned char *>("\n"), 1);
            first = false;
            if (!stream.pipeStreamData(&*pieces, 0, qpdf_dl_specialized)) whole = false;
        }
        pieces->walkRest();
    } catch (const EndOfWalk &) {
    } catch (const std::exception &) {
        whole = false;
    }
    if (!pieces) return false;
    lastPeakHeld_ = pieces->peak();
    return whole && !pieces->ended();
}

bool PdfContentScanner::scanContent(std::string_view content, const PdfOperatorTable &table) {
    sharedQpdfLogger();
    PdfContentWalker walker(table);
    try {
        QPDF qpdf;
        qpdf.setSuppressWarnings(true);
        qpdf.emptyPDF();
        QPDFObjectHandle stream = QPDFObjectHandle::newStream(&qpdf, std::string(content));
        QPDFObjectHandle::parseContentStream(stream, &walker);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

} // namespace platform::misc
