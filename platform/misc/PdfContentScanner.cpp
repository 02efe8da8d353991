#include "platform/misc/PdfContentScanner.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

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

// Every QPDF shares qpdf's default logger, made on first use inside the
// library. Making it here first, under a once-flag, orders that creation
// before any scanner on any thread (and lets ThreadSanitizer see the order,
// which it cannot see inside the uninstrumented library).
std::shared_ptr<QPDFLogger> sharedQpdfLogger() {
    static std::once_flag once;
    static std::shared_ptr<QPDFLogger> logger;
    std::call_once(once, [] { logger = QPDFLogger::defaultLogger(); });
    return logger;
}

} // namespace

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

bool PdfContentScanner::scanPage(int page, const PdfOperatorTable &table) {
    if (page < 1 || page > pageCount()) return false;
    PdfContentWalker walker(table);
    try {
        doc_->pages[static_cast<size_t>(page - 1)].parseContents(&walker);
    } catch (const std::exception &) {
        return false;
    }
    return true;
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
