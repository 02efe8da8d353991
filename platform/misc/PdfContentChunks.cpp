/*
 * Scans content bytes once as they arrive and marks in complete_ the furthest point where the
 * content can be cut. feed runs a state machine whose state, open parentheses, nesting and
 * unfinished token outlast the call, so a string or word split between two feeds is read as if it
 * were whole. endToken judges a word when the byte after it arrives and moves the mark. The caller
 * walks held() up to complete() and then calls dropComplete, which keeps the unfinished tail.
 */
#include "platform/misc/PdfContentChunks.h"

namespace platform::misc {

namespace {

bool isWhite(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

bool isDelimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}

// An operator is a bare word: not a name, number or keyword value.
bool isOperator(std::string_view token) {
    if (token.empty()) return false;
    const char c = token[0];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'' || c == '"')) return false;
    // true and null fit in the four bytes that token_ keeps, so the first letter alone would let
    // them pass as operators.
    return token != "true" && token != "false" && token != "null";
}

} // namespace

// end is the index in held_ just past the token. In "BT (a) Tj 1" the mark moves to 2 and then to
// 9, and the 1 stays held.
void PdfContentChunks::endToken(size_t end) {
    if (token_.empty()) return;
    const std::string token = tokenLong_ ? std::string() : token_;
    token_.clear();
    tokenLong_ = false;
    if (nesting_ > 0 || !isOperator(token)) return;
    if (token == "BI") {
        // Until the image's EI is found, words no longer move complete_, so no cut falls inside
        // the image.
        inImage_ = true;
    } else if (token == "ID" && inImage_) {
        state_ = State::InlineData;
        dataMatch_ = 1; // ID is followed by one white-space byte
    } else if (!inImage_) {
        complete_ = end;
    }
}

void PdfContentChunks::feed(std::string_view bytes) {
    held_.append(bytes);
    for (size_t i = scanned_; i < held_.size(); ++i) {
        const char c = held_[i];
        switch (state_) {
        case State::Comment:
            if (c == '\n' || c == '\r') state_ = State::Normal;
            continue;
        case State::String:
            if (c == '\\') state_ = State::StringEscape;
            else if (c == '(') ++parens_;
            else if (c == ')' && --parens_ == 0) state_ = State::Normal;
            continue;
        case State::StringEscape:
            // Skipping one byte is enough: the further digits of an octal escape cannot open or
            // close a parenthesis.
            state_ = State::String;
            continue;
        case State::HexString:
            if (c == '>') state_ = State::Normal;
            continue;
        case State::InlineData:
            // Ends at white space, "EI", then white space or the end.
            if (dataMatch_ == 3 && (isWhite(c) || isDelimiter(c))) {
                state_ = State::Normal;
                inImage_ = false;
                complete_ = i;
                --i; // the byte itself is read as content
                continue;
            }
            if (isWhite(c)) dataMatch_ = 1;
            else if (dataMatch_ == 1 && c == 'E') dataMatch_ = 2;
            else if (dataMatch_ == 2 && c == 'I') dataMatch_ = 3;
            else dataMatch_ = 0;
            continue;
        case State::LessThan:
            state_ = State::Normal;
            if (c == '<') {
                ++nesting_;
                continue;
            }
            state_ = State::HexString;
            // "<>" is an empty hex string, already closed by this byte.
            if (c == '>') state_ = State::Normal;
            continue;
        case State::GreaterThan:
            state_ = State::Normal;
            if (c == '>') {
                if (nesting_ > 0) --nesting_;
                continue;
            }
            break; // a stray '>': the byte is read again below
        case State::Normal:
            break;
        }
        if (isWhite(c)) {
            endToken(i);
            continue;
        }
        if (isDelimiter(c)) {
            endToken(i);
            switch (c) {
            case '(':
                state_ = State::String;
                parens_ = 1;
                break;
            case '<':
                state_ = State::LessThan;
                break;
            case '>':
                state_ = State::GreaterThan;
                break;
            case '[':
                ++nesting_;
                break;
            case ']':
                // A stray bracket must not take nesting_ below zero, or the next array would bring
                // it back to 0 and a cut could fall inside that array.
                if (nesting_ > 0) --nesting_;
                break;
            case '%':
                state_ = State::Comment;
                break;
            case '/':
                token_ = "/"; // a name: never an operator
                break;
            default:
                break;
            }
            continue;
        }
        // Only an operator's first bytes matter: the longest is three.
        if (token_.size() < 4) token_ += c;
        else tokenLong_ = true;
    }
    scanned_ = held_.size();
}

void PdfContentChunks::dropComplete() {
    held_.erase(0, complete_);
    // complete_ never passes scanned_, so this cannot wrap. token_ holds its own copy, so an
    // unfinished word survives the erase.
    scanned_ -= complete_;
    complete_ = 0;
}

} // namespace platform::misc
