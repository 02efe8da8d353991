#pragma once
// Cuts decoded content-stream bytes, as they arrive, into pieces that each
// end just after an operator at the top level: never inside a string, a
// comment, an array, a dictionary or an inline image (BI ... ID ... EI).
// Each piece parses on its own, so a page's content is walked a piece at a
// time and never held whole.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::misc {

class PdfContentChunks {
public:
    // Appends bytes to what is held.
    void feed(std::string_view bytes);
    // What is held, and how much of its start ends at an operator.
    const std::string &held() const { return held_; }
    size_t complete() const { return complete_; }
    // Drops the complete start (once walked).
    void dropComplete();

private:
    enum class State { Normal, Comment, String, StringEscape, LessThan, GreaterThan, HexString, InlineData };
    void endToken(size_t end);

    std::string held_;
    size_t scanned_ = 0;  // of held_, by the lexer
    size_t complete_ = 0; // of held_: ends just after an operator
    State state_ = State::Normal;
    int parens_ = 0;     // inside a string
    int nesting_ = 0;    // arrays and dictionaries
    bool inImage_ = false; // between BI and ID
    std::string token_;    // the regular token being read (its first bytes)
    bool tokenLong_ = false;
    int dataMatch_ = 0; // inline data: 1 after white space, 2 after "E", 3 after "EI"
};

} // namespace platform::misc
