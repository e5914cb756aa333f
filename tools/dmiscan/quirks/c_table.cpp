// The reader of `struct dmi_system_id` arrays in C source (c_table.h): a
// tokenizer that drops comments and decodes literals, then a scan for the
// one construct, each row read on its own so a row it cannot read costs
// only that row.
#include "quirks/c_table.h"

#include <cstdlib>
#include <map>
#include <optional>

#include "fw/text.h"
#include "slots.h"

namespace dmiscan {

namespace {

// The unit that passes from Lexer to Reader. A Char token keeps its decoded bytes in text too.
// line and col start at 1 and mark where the token begins, for a string the start of its prefix,
// so a problem line can point at it.
struct Token {
    enum Kind { Ident, Number, Char, String, Punct, Directive, End } kind = End;
    std::string text;  // Ident/Number/Punct: as written; String: the decoded bytes; Directive: after '#'
    int line = 0, col = 0;
};

// Bytes as a problem line shows them: a C literal again, so what a literal
// decodes to (a newline, a NUL, a byte past ASCII) never breaks the one line.
std::string quoted(const std::string &bytes, char quote = '"')
{
    std::string out(1, quote);
    // The loop variable is unsigned so that bytes past ASCII compare as 0x80 to 0xff and index the
    // hex table correctly. A newline, 0x0a, comes out as \x0a: 0x0a >> 4 is 0 and 0x0a & 15 is 10,
    // which picks 'a'.
    for (unsigned char c : bytes) {
        // Only the quote in use is escaped, so a double quote inside a single-quoted literal stays
        // as it is.
        if (c == '\\' || c == uint8_t(quote)) {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out + quote;
}

// A token as a problem line names it.
std::string found(const Token &t)
{
    // The End token has an empty text, so without this case the message would show an empty pair
    // of quotes.
    if (t.kind == Token::End)
        return "the end of the file";
    if (t.kind == Token::String || t.kind == Token::Char)
        return quoted(t.text, t.kind == Token::String ? '"' : '\'');
    return "'" + t.text + "'";
}

// Plain ASCII ranges keep the result independent of the locale. A byte past ASCII outside a
// literal or comment is no identifier character and becomes a one-byte Punct token.
bool ident_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Appends one code point as one to four bytes: the lead byte carries the length and the top bits,
// each later byte six more. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
// 0xA9.
void put_utf8(std::string &o, uint32_t cp)
{
    if (cp < 0x80) {
        o += char(cp);
    } else if (cp < 0x800) {
        o += char(0xC0 | (cp >> 6));
        o += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        o += char(0xE0 | (cp >> 12));
        o += char(0x80 | ((cp >> 6) & 0x3F));
        o += char(0x80 | (cp & 0x3F));
    } else {
        o += char(0xF0 | (cp >> 18));
        o += char(0x80 | ((cp >> 12) & 0x3F));
        o += char(0x80 | ((cp >> 6) & 0x3F));
        o += char(0x80 | (cp & 0x3F));
    }
}

// One forward pass over the text with a single cursor, at_. The name, the text and the problem
// list are held by reference, so they must outlive the Lexer. It is used for a whole file and
// again by note_define for the body of one #define.
class Lexer {
public:
    Lexer(const std::string &name, const std::string &s, std::vector<std::string> &problems)
        : name_(name), s_(s), problems_(problems)
    {
    }

    // Each turn of the loop either skips blanks, a splice or a comment, or makes one token. An
    // unterminated comment or literal leaves the loop early, but the tokens found so far are still
    // returned, closed by End.
    std::vector<Token> run()
    {
        std::vector<Token> out;
        // True while only blanks and comments have been seen on the line, which is when '#' opens
        // a directive. It starts true so that a '#' on the very first line counts; after other
        // tokens '#' is plain punctuation.
        bool line_start = true;
        while (at_ < s_.size()) {
            const unsigned char c = uint8_t(s_[at_]);
            if (c == '\n') {
                advance();
                line_start = true;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                advance();
                continue;
            }
            if (c == '\\' && peek(1) == '\n') {  // a line splice
                advance(2);
                continue;
            }
            if (c == '/' && peek(1) == '/') {
                skip_line_comment();
                continue;
            }
            if (c == '/' && peek(1) == '*') {
                if (!skip_block_comment())
                    break;
                continue;
            }
            Token t;
            t.line = line_;
            t.col = col_;
            if (c == '#' && line_start) {
                t.kind = Token::Directive;
                advance();
                t.text = directive_text();
                out.push_back(std::move(t));
                line_start = true;
                continue;
            }
            line_start = false;
            // The length 0 is a real answer, a plain string without a prefix, hence the test for
            // >= 0. This test must come before the identifier branch, or the u8 of u8"x" would be
            // read as a name.
            if (string_prefix_length() >= 0) {
                const int p = string_prefix_length();
                advance(size_t(p));
                t.kind = Token::String;
                // On failure the half-read token is dropped, not pushed, so the reader never sees
                // a truncated text. literal() has already written the problem line.
                if (!literal('"', t.text, t.line, t.col))
                    break;
            } else if (c == '\'') {
                t.kind = Token::Char;  // its bytes in text
                if (!literal('\'', t.text, t.line, t.col))
                    break;
            } else if (ident_start(c)) {
                t.kind = Token::Ident;
                while (at_ < s_.size() && ident_char(uint8_t(s_[at_])))
                    t.text += s_[at_], advance();
            } else if (c >= '0' && c <= '9') {
                t.kind = Token::Number;
                // Takes letters and dots as well, so 0x41 or 10UL stays one token as written.
                // Whether it is a usable number is left to the reader.
                while (at_ < s_.size() && (ident_char(uint8_t(s_[at_])) || s_[at_] == '.'))
                    t.text += s_[at_], advance();
            } else {
                // Always a single character, so == arrives as two tokens. The reader relies on
                // this when it looks only at text[0].
                t.kind = Token::Punct;
                t.text = char(c);
                advance();
            }
            out.push_back(std::move(t));
        }
        // The closing End token is added on every way out of the loop. Reader depends on it: its
        // cursor stops there, and its position is used when the file ends inside a table.
        Token end;
        end.line = line_;
        end.col = col_;
        out.push_back(end);
        return out;
    }

private:
    const std::string &name_;
    const std::string &s_;
    std::vector<std::string> &problems_;
    size_t at_ = 0;
    int line_ = 1, col_ = 1;

    // Gives -1 past the end, which equals no character, so callers can look ahead without a bounds
    // check. The byte goes through uint8_t so that 0xFF reads as 255 and is not taken for the end.
    int peek(size_t k) const { return at_ + k < s_.size() ? uint8_t(s_[at_ + k]) : -1; }
    // The one place that keeps line_ and col_ in step with at_. Columns count bytes, so a tab is
    // one column. It stops at the end of the text even when asked for more.
    void advance(size_t n = 1)
    {
        for (; n && at_ < s_.size(); n--, at_++) {
            if (s_[at_] == '\n') {
                line_++;
                col_ = 1;
            } else {
                col_++;
            }
        }
    }
    void problem(int line, int col, const std::string &what)
    {
        problems_.push_back(name_ + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + what);
    }

    // The length of a string literal's prefix ("", u8, u, U, L) when a string starts here, else -1.
    int string_prefix_length() const
    {
        if (peek(0) == '"')
            return 0;
        if (peek(0) == 'u' && peek(1) == '8' && peek(2) == '"')
            return 2;
        if ((peek(0) == 'u' || peek(0) == 'U' || peek(0) == 'L') && peek(1) == '"')
            return 1;
        return -1;
    }

    void skip_line_comment()
    {
        // Stops on the newline without consuming it: run() needs to see it to set line_start, and
        // directive_text() needs it to end the directive. A backslash before the newline carries
        // the comment on to the next line.
        while (at_ < s_.size() && s_[at_] != '\n') {
            if (s_[at_] == '\\' && peek(1) == '\n')
                advance();
            advance();
        }
    }
    bool skip_block_comment()
    {
        // Kept from the start, since an unterminated comment is reported where it opens and the
        // cursor is at the end of the text by then.
        const int line = line_, col = col_;
        advance(2);
        while (at_ < s_.size()) {
            if (s_[at_] == '*' && peek(1) == '/') {
                advance(2);
                return true;
            }
            advance();
        }
        problem(line, col, "unterminated comment; the rest of the file is not read");
        return false;
    }

    // The directive after '#', comments dropped, splices joined, blanks squeezed.
    std::string directive_text()
    {
        std::string d;
        while (at_ < s_.size() && s_[at_] != '\n') {
            const unsigned char c = uint8_t(s_[at_]);
            if (c == '\\' && peek(1) == '\n') {
                advance(2);
                d += ' ';
            } else if (c == '/' && peek(1) == '/') {
                skip_line_comment();
            } else if (c == '/' && peek(1) == '*') {
                if (!skip_block_comment())
                    break;
                d += ' ';
            } else if (c == '"') {
                // Kept with its quotes: #define NAME "text" is read again below.
                const size_t start = at_;
                advance();
                while (at_ < s_.size() && s_[at_] != '"' && s_[at_] != '\n') {
                    if (s_[at_] == '\\' && peek(1) != '\n')
                        advance();
                    advance();
                }
                if (at_ < s_.size() && s_[at_] == '"')  // an unclosed one ends with its line
                    advance();
                d += s_.substr(start, at_ - start);
            } else {
                d += char(c == '\t' ? ' ' : c);
                advance();
            }
        }
        // Blanks after '#' are dropped, so "#  define X" and "#define X" give the same text and
        // the directive word always starts at index 0.
        const size_t b = d.find_first_not_of(' ');
        return b == std::string::npos ? "" : d.substr(b);
    }

    // A literal after its prefix: its bytes, escapes decoded. False when unterminated.
    bool literal(char quote, std::string &out, int line, int col)
    {
        // Passes the opening quote. The caller has already passed any prefix, so the cursor must
        // be on the quote here.
        advance();
        while (at_ < s_.size()) {
            const unsigned char c = uint8_t(s_[at_]);
            if (c == uint8_t(quote)) {
                advance();
                return true;
            }
            // A bare newline ends the attempt: a literal runs on to the next line only through a
            // backslash just before the newline, handled below, which adds no byte to the text.
            if (c == '\n')
                break;
            if (c != '\\') {
                out += char(c);
                advance();
                continue;
            }
            if (peek(1) == '\n') {
                advance(2);
                continue;
            }
            advance();
            const int e = peek(0);
            advance();
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'e': out += '\x1b'; break;
            case '\\': case '\'': case '"': case '?': out += char(e); break;
            case 'x': {
                unsigned v = 0;
                int digits = 0;
                // There is no limit on the digits, as in C, and only the low byte is kept: \x141
                // gives 0x41. The check on peek(0) is needed because -1 at the end of the text is
                // cast to a char before hex_digit sees it.
                while (fw::hex_digit(char(peek(0))) >= 0 && peek(0) >= 0) {
                    v = v * 16 + unsigned(fw::hex_digit(char(peek(0))));
                    digits++;
                    advance();
                }
                // The character after the x has not been consumed here, so \xg yields 'x' and then
                // 'g'. The literal goes on and the row using it can still be read.
                if (!digits)
                    problem(line, col, "\\x without hex digits in a literal; read as 'x'");
                out += digits ? char(v & 0xFF) : 'x';
                break;
            }
            case 'u': case 'U': {
                const int n = e == 'u' ? 4 : 8;
                uint32_t cp = 0;
                int k = 0;
                for (; k < n && peek(0) >= 0 && fw::hex_digit(char(peek(0))) >= 0; k++, advance())
                    cp = cp * 16 + uint32_t(fw::hex_digit(char(peek(0))));
                put_utf8(out, cp);
                break;
            }
            default:
                // Octal takes at most three digits, the first being e itself: \101 is (1 * 8 + 0)
                // * 8 + 1 = 65, 'A', and in \1012 the 2 is an ordinary character. Other unknown
                // escapes keep the character after the backslash.
                if (e >= '0' && e <= '7') {
                    unsigned v = unsigned(e - '0');
                    for (int k = 0; k < 2 && peek(0) >= '0' && peek(0) <= '7'; k++, advance())
                        v = v * 8 + unsigned(peek(0) - '0');
                    out += char(v & 0xFF);
                } else {
                    out += char(e);
                }
            }
        }
        problem(line, col, "unterminated literal; the rest of the file is not read");
        // Ends the run, since after a lost quote code and text can no longer be told apart. at_ is
        // set directly, without advance(), so line_ stays where the literal broke off and the End
        // token carries that place.
        at_ = s_.size();
        return false;
    }
};

// Thrown by expect(), criterion(), matches() and row(), and caught only in row(). This keeps a
// failure to one row, however deep in the row it was found. The position is the one the problem
// line will show.
struct RowFailed {
    int line, col;
    std::string what;
};

// Walks the tokens with one cursor, i_, and collects tables and problems in out_. Its methods take
// the cursor on the first token of their construct and leave it just past what they read. On a
// failed row, row() moves it back before skipping.
class Reader {
public:
    Reader(const std::string &name, std::vector<Token> toks, CFile &out)
        : name_(name), t_(std::move(toks)), out_(out)
    {
    }

    void run()
    {
        // Looks at every token of the file, at any nesting, for the three things it knows.
        // Conditions outside a table are not evaluated: tables and defines in both branches of an
        // #if are read, and for a name defined twice the later text wins.
        while (cur().kind != Token::End) {
            if (cur().kind == Token::Directive) {
                note_define(cur());
                next();
                continue;
            }
            // The name must be followed directly by '[', so a pointer such as char *p is passed
            // over. Qualifiers before char need no handling, as the loop has already stepped over
            // them.
            if (is_ident("char") && at(1).kind == Token::Ident && peek_is(2, Token::Punct, "[")) {
                next();
                char_array();
                continue;
            }
            if (is_ident("struct") && peek_is(1, Token::Ident, "dmi_system_id")) {
                next();
                next();
                table_after_type();
                continue;
            }
            next();
        }
    }

private:
    const std::string &name_;
    std::vector<Token> t_;
    CFile &out_;
    size_t i_ = 0;
    // Filled as the file is read, so a row can name only texts defined above it.
    std::map<std::string, std::string> defines_;  // #define NAME "text" and char NAME[] = ...

    const Token &cur() const { return t_[i_]; }
    // Clamped to the last token, which is End, so looking ahead near the end of the file is always
    // in range.
    const Token &at(size_t k) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
    void next()
    {
        // Never steps past End, which keeps cur() valid in every loop of this class. Each such
        // loop must therefore test for End itself or stop on a token that End does not match.
        if (cur().kind != Token::End)
            i_++;
    }
    bool is_punct(const char *p) const { return cur().kind == Token::Punct && cur().text == p; }
    bool is_ident(const char *p) const { return cur().kind == Token::Ident && cur().text == p; }
    bool peek_is(size_t k, Token::Kind kind, const char *text) const
    {
        return at(k).kind == kind && at(k).text == text;
    }
    std::string where(const Token &t) const
    {
        return name_ + ":" + std::to_string(t.line) + ":" + std::to_string(t.col) + ": ";
    }
    void problem(const Token &t, const std::string &what) { out_.problems.push_back(where(t) + what); }

    void note_define(const Token &d)
    {
        // "define NAME "a" "b"" (parentheses allowed): a text the rows may name.
        const std::string &s = d.text;
        if (s.rfind("define ", 0) != 0)
            return;
        // A local list, so that a macro body that does not lex is ignored instead of being
        // reported: most defines in a C file have nothing to do with the rows.
        std::vector<std::string> problems;
        const std::string body = s.substr(7);
        Lexer lx(name_, body, problems);
        std::vector<Token> ts = lx.run();
        if (ts.empty() || ts[0].kind != Token::Ident || !problems.empty())
            return;
        // Blanks are not tokens, so the columns decide. In "X(a)" the name is at column 1 with
        // length 1 and the parenthesis at 2, so this is a function-like macro; in "X ("a")" it is
        // at 3 and belongs to the value.
        size_t k = 1;
        // A function-like macro: "NAME(" with no blank between.
        if (k < ts.size() && ts[k].kind == Token::Punct && ts[k].text == "(" && ts[k].col == ts[0].col + int(ts[0].text.size()))
            return;
        int parens = 0;
        while (k < ts.size() && ts[k].kind == Token::Punct && ts[k].text == "(")
            k++, parens++;
        std::string v;
        bool any = false;
        for (; k < ts.size() && ts[k].kind == Token::String; k++) {
            v += ts[k].text;
            any = true;
        }
        while (parens && k < ts.size() && ts[k].kind == Token::Punct && ts[k].text == ")")
            k++, parens--;
        // Stored only when the whole body was strings with balanced parentheses around them. ("Ab"
        // "Cd") is stored as AbCd, while a body with anything after the text, such as "a" + 1, is
        // not a text and is left out.
        if (any && !parens && k < ts.size() && ts[k].kind == Token::End)
            defines_[ts[0].text] = v;
    }

    // "char NAME[] ... = "text"" or "= { 0x41, 'b', 0 }": a text rows may
    // name, as a table too long for one C literal names its texts.
    void char_array()
    {
        const std::string name = cur().text;
        next();
        // Passes the brackets and any attributes between the name and the initializer. A ';' first
        // means a declaration without a text, which defines nothing.
        while (cur().kind != Token::End && !is_punct("=") && !is_punct(";"))
            next();
        if (!is_punct("="))
            return;
        next();
        if (std::optional<std::string> v = text_value(nullptr)) {
            defines_[name] = *v;
            return;
        }
        if (!is_punct("{"))
            return;
        next();
        std::string v;
        while (!is_punct("}")) {
            if (cur().kind == Token::Number) {
                // Base 0 accepts decimal, hex and octal as C writes them. A leftover character, as
                // in 65u, or a value over 0xFF gives up on the array and leaves the name
                // undefined; a row naming it is then reported as using an unknown macro.
                char *end = nullptr;
                const unsigned long b = std::strtoul(cur().text.c_str(), &end, 0);
                if (!end || *end || b > 0xFF)
                    return;
                v += char(b);
            } else if (cur().kind == Token::Char && cur().text.size() == 1) {
                v += cur().text;
            } else {
                return;
            }
            next();
            if (is_punct(","))
                next();
            else if (!is_punct("}"))
                return;
        }
        next();
        // Cut at the first NUL, as a C string ends there: { 0x41, 'b', 0 } gives "Ab". Without a
        // NUL, find() returns npos and substr keeps the whole.
        defines_[name] = v.substr(0, v.find('\0'));
    }

    // Skips one balanced expression up to (not past) ',' or a closing brace at its level.
    void skip_expression()
    {
        // Counts all three bracket kinds together, so the comma in f(a, b) is at depth 1 and does
        // not end the expression. The ending token is left for the caller, which checks it.
        int depth = 0;
        while (cur().kind != Token::End) {
            if (cur().kind == Token::Punct) {
                const char c = cur().text[0];
                if ((c == ',' || c == '}' || c == ')') && depth == 0)
                    return;
                if (c == '{' || c == '(' || c == '[')
                    depth++;
                else if (c == '}' || c == ')' || c == ']')
                    depth--;
            }
            next();
        }
    }

    // After "struct dmi_system_id": an array definition "... NAME[...] ... = {" or nothing.
    void table_after_type()
    {
        // Tells a definition from other uses of the type by nesting. In f(const struct
        // dmi_system_id *d) the closing parenthesis takes depth to -1 and the search ends; the
        // struct's own definition ends it at '{' with depth 0.
        int depth = 0;
        std::optional<Token> array_name;
        while (cur().kind != Token::End) {
            const Token &k = cur();
            if (k.kind == Token::Directive)
                return;
            if (k.kind == Token::Punct) {
                const char c = k.text[0];
                if (c == '(' || c == '[')
                    depth++;
                if (c == ')' || c == ']')
                    depth--;
                if (depth < 0 || (depth == 0 && (c == ';' || c == '{')))
                    return;  // a parameter, a cast, a declaration
                // depth has already been raised for this bracket, so 1 means it stands at the
                // outer level. Only the first such bracket after an identifier names the array;
                // brackets inside an attribute's parentheses are deeper.
                if (c == '[' && depth == 1 && !array_name && i_ > 0 && t_[i_ - 1].kind == Token::Ident)
                    array_name = t_[i_ - 1];
                if (c == '=' && depth == 0) {
                    next();
                    break;
                }
            }
            next();
        }
        // An '=' without an array name, as in a pointer's initializer, is no table. The cursor
        // stays where it is and run() goes on from there.
        if (!array_name || !is_punct("{"))
            return;
        CTable table;
        table.array = array_name->text;
        table.line = array_name->line;
        next();
        read_rows(table);
        out_.tables.push_back(std::move(table));
    }

    // The rows up to the array's closing brace.
    void read_rows(CTable &table)
    {
        std::optional<Token> ended;  // the end-of-table row
        // Counts entries that could not be read as well as good ones, so that the name[index]
        // given to a row without an ident is not shifted by a bad entry before it.
        size_t index = 0;
        while (cur().kind != Token::End) {
            const Token k = cur();
            if (k.kind == Token::Directive) {
                directive_in_table(k);
                continue;
            }
            if (is_punct("}")) {
                next();
                return;
            }
            if (is_punct(",")) {
                next();
                continue;
            }
            if (is_punct("{")) {
                // On failure row() has written the problem and moved past the row's closing brace,
                // so going on with the loop is enough.
                std::optional<CRow> r = row(table, index++);
                if (!r)
                    continue;
                if (ended) {
                    problem(k, "a row after the end-of-table row of line " + std::to_string(ended->line) +
                                   " is never reached; not read");
                    continue;
                }
                // A row with neither ident nor criteria, such as {} or { NULL }, ends the table.
                // Reading goes on to the closing brace so that later rows can be reported as
                // unreachable. A row with criteria but no ident is kept.
                if (!r->ident_given && r->criteria.empty()) {
                    ended = k;
                    continue;
                }
                table.rows.push_back(std::move(*r));
                continue;
            }
            index++;
            if (k.kind == Token::Ident && at(1).kind == Token::Punct && at(1).text == "(")
                problem(k, "unknown macro " + k.text + " in place of a row of " + table.array + "; row not read");
            else
                problem(k, "expected a row in braces in " + table.array + ", found " + found(k) + "; not read");
            // This step guarantees progress: on a stray ')' skip_expression() would return at once
            // without moving, and the loop would never end.
            next();
            skip_expression();
        }
        problem(t_.back(), "the file ends inside " + table.array);
    }

    // #if and its group: the rows inside are not read, the condition being
    // unknown; #define read; the rest ignored.
    void directive_in_table(const Token &d)
    {
        const std::string word = d.text.substr(0, d.text.find(' '));
        if (word == "if" || word == "ifdef" || word == "ifndef") {
            // depth counts only the groups nested in this one. With #if, #ifdef, #endif, #endif it
            // goes 0, 1, then back to 0 at the first #endif; the second finds 0 and closes the
            // group. An #else does not end the skipping, so both branches are left out.
            int depth = 0, last = d.line;
            next();
            while (cur().kind != Token::End) {
                if (cur().kind == Token::Directive) {
                    const std::string w = cur().text.substr(0, cur().text.find(' '));
                    if (w == "if" || w == "ifdef" || w == "ifndef")
                        depth++;
                    else if (w == "endif" && depth-- == 0) {
                        last = cur().line;
                        next();
                        break;
                    }
                }
                // Kept up to date on each token, so a group that is never closed is reported up to
                // the last line that held a token.
                last = cur().line;
                next();
            }
            problem(d, "#" + d.text + " inside the table: lines " + std::to_string(d.line) + "-" + std::to_string(last) +
                           " not read (the condition is not evaluated)");
            return;
        }
        if (word == "define")
            note_define(d);
        else if (word == "else" || word == "elif" || word == "endif")
            problem(d, "#" + word + " without its #if inside the table; ignored");
        next();
    }

    // Adjacent literals and #define'd names as one text; nullopt when the
    // value is not a text. null_ok: NULL or 0 gives "" with *is_null set.
    std::optional<std::string> text_value(bool *is_null)
    {
        if (is_null)
            *is_null = false;
        // Must come before the loop, where NULL would look like an undefined name. The caller
        // needs is_null to tell a null pointer from a literal with no characters, since both
        // return an empty text.
        if (is_ident("NULL") || (cur().kind == Token::Number && cur().text == "0")) {
            next();
            if (is_null)
                *is_null = true;
            return std::string();
        }
        std::string v;
        // Separates a text that is empty, written "", from no text at all. Only the latter gives
        // nullopt, and the cursor has then not moved, so the caller can name the offending token.
        bool any = false;
        for (;;) {
            if (cur().kind == Token::String) {
                v += cur().text;
            } else if (cur().kind == Token::Ident && defines_.count(cur().text)) {
                v += defines_[cur().text];
            } else {
                break;
            }
            any = true;
            next();
        }
        if (!any)
            return std::nullopt;
        return v;
    }

    // Takes the given punctuation or fails the row. The second argument completes the message, as
    // in "expected '(' after DMI_MATCH, found ...".
    void expect(const char *p, const char *what)
    {
        if (!is_punct(p))
            throw RowFailed{cur().line, cur().col,
                            std::string("expected '") + p + "' " + what + ", found " + found(cur())};
        next();
    }

    // The slot and text of one criterion, or nothing for an empty one ({ DMI_NONE, NULL }, {}).
    std::optional<CCriterion> criterion()
    {
        // A copy, kept as the position for problems that concern the whole criterion and not one
        // token of it.
        const Token k = cur();
        bool exact = false;
        bool braced = false;
        if (k.kind == Token::Ident && (k.text == "DMI_MATCH" || k.text == "DMI_EXACT_MATCH")) {
            exact = k.text == "DMI_EXACT_MATCH";
            next();
            expect("(", ("after " + k.text).c_str());
        } else if (is_punct("{")) {
            braced = true;
            next();
            if (is_punct("}")) {
                next();
                return std::nullopt;
            }
            if (cur().kind == Token::Number && cur().text == "0" && peek_is(1, Token::Punct, "}")) {
                next();
                next();
                return std::nullopt;
            }
        } else if (k.kind == Token::Ident && at(1).kind == Token::Punct && at(1).text == "(") {
            throw RowFailed{k.line, k.col, "unknown macro " + k.text + " in place of a criterion; row not read"};
        } else {
            throw RowFailed{k.line, k.col, "expected DMI_MATCH(...) or DMI_EXACT_MATCH(...), found " + found(k)};
        }
        // Braced: positional "slot, text" or designated ".slot = , .substr =".
        std::optional<Token> slot_tok;
        std::optional<std::string> text;
        bool text_null = false;
        // Both forms share the loop below and differ only in the closing token. Member names are
        // accepted in braces alone, as a macro takes its arguments by position.
        const char *close = braced ? "}" : ")";
        // A comma is consumed at the end of each turn, so a trailing comma before the closing
        // token is accepted.
        for (int pos = 0; !is_punct(close); pos++) {
            if (cur().kind == Token::End)
                throw RowFailed{k.line, k.col, "the file ends inside a criterion"};
            int field = pos;
            if (braced && is_punct(".") && at(1).kind == Token::Ident) {
                const std::string f = at(1).text;
                field = f == "slot" ? 0 : f == "substr" ? 1 : -1;
                if (field < 0)
                    throw RowFailed{at(1).line, at(1).col, "unknown member ." + f + " of a criterion"};
                next();
                next();
                expect("=", "after a member name");
            }
            if (field == 0) {
                if (cur().kind != Token::Ident)
                    throw RowFailed{cur().line, cur().col, "expected a slot such as DMI_PRODUCT_NAME, found " + found(cur())};
                slot_tok = cur();
                next();
            } else if (field == 1) {
                const Token v = cur();
                text = text_value(&text_null);
                if (!text) {
                    if (v.kind == Token::Ident)
                        throw RowFailed{v.line, v.col, "unknown macro " + v.text + " in place of a text; row not read"};
                    throw RowFailed{v.line, v.col, "expected a string literal, found " + found(v)};
                }
            } else {
                throw RowFailed{cur().line, cur().col, "a criterion takes a slot and a text"};
            }
            if (is_punct(","))
                next();
            else if (!is_punct(close))
                throw RowFailed{cur().line, cur().col, std::string("expected ',' or '") + close + "', found " + found(cur())};
        }
        next();
        // These are unused places in the matches array, not errors. Returning nothing, instead of
        // throwing, lets matches() go on without counting them.
        if (!slot_tok || (slot_tok->text == "DMI_NONE" && (!text || text_null)))
            return std::nullopt;
        std::optional<dmi_field> slot;
        for (const SlotName &n : sim::kSlotNames)
            if (slot_tok->text == n.enumerator)
                slot = n.slot;
        if (!slot)
            throw RowFailed{slot_tok->line, slot_tok->col,
                            "slot " + slot_tok->text + " is not one of the nine the module keeps; row not read"};
        if (!text || text_null)
            throw RowFailed{k.line, k.col, "a criterion without a text never holds; row not read"};
        CCriterion c;
        c.slot = int(*slot);
        c.exact = exact;
        // The module compares C strings: bytes past a NUL are never seen.
        c.text = text->substr(0, text->find('\0'));
        // The sizes differ only when the text held a NUL. The criterion is still used with the
        // shorter text, and the problem line is a notice: for "ab\0cd" it shows "ab".
        if (c.text.size() != text->size())
            problem(k, "a text holding \\0 is compared up to it: " + quoted(c.text));
        return c;
    }

    void matches(CRow &r)
    {
        expect("{", "to open the criteria");
        while (!is_punct("}")) {
            if (cur().kind == Token::End)
                throw RowFailed{r.line, r.column, "the file ends inside the criteria"};
            // A directive here could make some criteria conditional. Dropping the whole row avoids
            // presenting it with criteria that may not all apply.
            if (cur().kind == Token::Directive)
                throw RowFailed{cur().line, cur().col, "#" + cur().text + " inside a row's criteria; row not read"};
            const Token start = cur();
            if (std::optional<CCriterion> c = criterion()) {
                // Checked before the push and only for real criteria, so four plus any number of
                // empty entries pass and the fifth real one fails the row.
                if (r.criteria.size() == 4)
                    throw RowFailed{start.line, start.col, "more than four criteria; row not read"};
                r.criteria.push_back(std::move(*c));
            }
            if (is_punct(","))
                next();
            else if (!is_punct("}"))
                throw RowFailed{cur().line, cur().col, "expected ',' or '}' between criteria, found " + found(cur())};
        }
        next();
    }

    // One row from its opening brace; nullopt (and a problem line) when it cannot be read.
    std::optional<CRow> row(const CTable &table, size_t index)
    {
        CRow r;
        r.line = cur().line;
        r.column = cur().col;
        // Remembered so that the handler below can find the row's end from a known place, whatever
        // was consumed before the failure.
        const size_t open = i_;
        next();
        try {
            // For {} the loop body never runs, and the row comes back without ident or criteria,
            // which read_rows() takes as the end of the table.
            for (int pos = 0; !is_punct("}"); pos++) {
                if (cur().kind == Token::End)
                    throw RowFailed{r.line, r.column, "the file ends inside a row"};
                if (cur().kind == Token::Directive)
                    throw RowFailed{cur().line, cur().col, "#" + cur().text + " inside a row; row not read"};
                int field = pos;  // callback, ident, matches, driver_data
                if (is_punct(".") && at(1).kind == Token::Ident) {
                    const Token f = at(1);
                    field = f.text == "callback" ? 0 : f.text == "ident" ? 1 : f.text == "matches" ? 2
                          : f.text == "driver_data" ? 3 : -1;
                    if (field < 0)
                        throw RowFailed{f.line, f.col, "unknown member ." + f.text + " of struct dmi_system_id; row not read"};
                    next();
                    next();
                    expect("=", "after a member name");
                }
                if (field == 1) {
                    const Token v = cur();
                    bool is_null = false;
                    const std::optional<std::string> id = text_value(&is_null);
                    if (!id) {
                        if (v.kind == Token::Ident)
                            throw RowFailed{v.line, v.col, "unknown macro " + v.text + " in place of the ident; row not read"};
                        throw RowFailed{v.line, v.col, "expected the ident as a string literal, found " + found(v)};
                    }
                    // An ident of NULL is treated like one left out: ident_given stays false,
                    // which read_rows() needs to recognize the end row.
                    if (!is_null) {
                        r.ident = id->substr(0, id->find('\0'));
                        r.ident_given = true;
                    }
                } else if (field == 2) {
                    matches(r);
                } else if (field == 0 || field == 3) {
                    skip_expression();  // callback and driver_data do not decide a match
                } else {
                    throw RowFailed{cur().line, cur().col, "more members than struct dmi_system_id has; row not read"};
                }
                if (is_punct(","))
                    next();
                else if (!is_punct("}"))
                    throw RowFailed{cur().line, cur().col, "expected ',' or '}' in a row, found " + found(cur())};
            }
            next();
        } catch (const RowFailed &f) {
            out_.problems.push_back(name_ + ":" + std::to_string(f.line) + ":" + std::to_string(f.col) + ": " + f.what);
            // Past the row's closing brace, balanced from its opening one.
            i_ = open;
            // Counting starts at the row's own brace, so the first step makes depth 1 and the
            // matching brace brings it back to 0. Counting from the point of failure would stop
            // too early when that was inside the nested criteria braces.
            int depth = 0;
            while (cur().kind != Token::End) {
                if (cur().kind == Token::Punct && cur().text == "{")
                    depth++;
                if (cur().kind == Token::Punct && cur().text == "}" && --depth == 0) {
                    next();
                    break;
                }
                next();
            }
            return std::nullopt;
        }
        // A row without an ident still needs something to be shown by: the third entry of an array
        // named quirks becomes "quirks[2]". ident_given stays false, so the made-up name can be
        // told from a real one.
        if (!r.ident_given)
            r.ident = table.array + "[" + std::to_string(index) + "]";
        return r;
    }
};

}  // namespace

// Lexes the whole text first, then reads tables from the tokens; both stages add to the same
// problem list, so lexing problems come before reading ones. What cannot be read ends up as a
// problem line, and the tables and rows that could be read are returned beside it.
CFile read_c_tables(const std::string &name, const std::string &text)
{
    CFile out;
    Lexer lx(name, text, out.problems);
    Reader rd(name, lx.run(), out);
    rd.run();
    return out;
}

}  // namespace dmiscan
