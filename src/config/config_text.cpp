/*
 * Works on configuration text before parsing. correctTopLevelValues picks the XML or YAML path by
 * the first non-blank character; both paths find the values directly under the root, ask
 * wideInteger whether one is an integer outside the 32-bit range, and write it back through
 * realText. The YAML path works line by line, the XML path tag by tag with a depth count.
 * yamlLayoutFault is a separate single pass that changes nothing and reports the first line
 * breaking the expected layout.
 */
#include "config/config_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace murn::vultex {
namespace {

// Includes '\r', so lines ending in CRLF trim like the others; '\n' is missing because the YAML
// code splits on it first.
const char* const kBlank = " \t\r";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// True when nothing but blank lines, comment lines and the end marker "..." follows `from`.
bool onlyCommentsFollow(const std::string& text, std::size_t from) {
    while (from < text.size()) {
        auto end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(from, end - from));
        // A line made of dots alone counts as an end marker; any other content ends the search.
        if (!line.empty() && line[0] != '#' && line.find_first_not_of('.') != std::string::npos) return false;
        from = end + 1;
    }
    return true;
}

// The value of an integer literal as the parser reads one (decimal, 0x hexadecimal or 0 octal)
// when it lies outside the 32-bit range; nothing for any other text.
std::optional<double> wideInteger(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::size_t digits = token[0] == '+' || token[0] == '-' ? 1 : 0;
    if (digits >= token.size()) return std::nullopt;
    const bool hex = token.compare(digits, 2, "0x") == 0 || token.compare(digits, 2, "0X") == 0;
    const bool octal = !hex && token[digits] == '0' && token.size() > digits + 1;
    const std::string body = token.substr(digits + (hex ? 2 : 0));
    // Rejects signs, points, exponents and quotes after the prefix, so reals and quoted numbers
    // are left as they are.
    if (body.empty() || body.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    // strtod reads hexadecimal but takes a leading 0 as decimal, so octal needs strtoll:
    // 020000000000 is 2147483648.
    const double value = octal ? static_cast<double>(std::strtoll(token.c_str(), nullptr, 8))
                               : std::strtod(token.c_str(), nullptr);
    // Both limits count as in range: 2147483647 yields nothing, 2147483648 is returned.
    if (value >= INT_MIN && value <= INT_MAX) return std::nullopt;
    return value;
}

std::string realText(double value) {
    char text[32];
    // The point and exponent make the text a real, and 18 significant digits preserve the double
    // exactly: 2147483648 becomes 2.14748364800000000e+09. The longest result, sign and
    // three-digit exponent included, fits in the 32 characters.
    std::snprintf(text, sizeof text, "%.17e", value);
    return text;
}

// The text of a YAML line without its comment, trimmed.
std::string yamlContent(std::string line) {
    if (const auto comment = line.find('#'); comment != std::string::npos) line.erase(comment);
    return trimmed(line);
}

// The index of the first line from `from` on that holds more than blanks and a comment.
std::size_t nextContentLine(const std::vector<std::string>& lines, std::size_t from) {
    while (from < lines.size() && yamlContent(lines[from]).empty()) ++from;
    return from;
}

bool indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string correctYaml(const std::string& text) {
    std::vector<std::string> lines;
    std::vector<std::size_t> ends;  // of each line in `text`
    // The "<=" also records the empty piece after a final newline, so joining the lines with "\n"
    // restores unchanged text exactly.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        ends.push_back(end);
        start = end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        const auto colon = line.find(':');
        const bool top_level_key = !line.empty() && std::string(" \t#-%.\"'").find(line[0]) == std::string::npos &&
                                   colon != std::string::npos;
        if (!top_level_key) continue;
        const std::string rest = line.substr(colon + 1);
        // A colon directly followed by other text, as in "a:b", does not separate a key from a
        // value.
        const bool separated = rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r';
        if (!separated) continue;
        const std::string value = yamlContent(rest);
        if (!value.empty()) {
            // Rewrites the line from the colon on, dropping its comment: "n: 3000000000 # x"
            // becomes "n: 3.00000000000000000e+09". Other values keep their line untouched.
            if (const auto wide = wideInteger(value)) line = line.substr(0, colon) + ": " + realText(*wide);
            continue;
        }
        // Searches the original text, because ends[i] is an offset into it and edited lines may
        // differ in length.
        if (onlyCommentsFollow(text, ends[i])) {
            line = line.substr(0, colon) + ": \"\"";
            continue;
        }
        // The value alone on the next line, indented, with no line continuing it.
        const std::size_t next = nextContentLine(lines, i + 1);
        if (next == lines.size() || !indented(lines[next])) continue;
        const std::size_t after = nextContentLine(lines, next + 1);
        // A second indented line means the value is a collection or a continued scalar, not a
        // single number.
        if (after < lines.size() && indented(lines[after])) continue;
        if (const auto wide = wideInteger(yamlContent(lines[next]))) lines[next] = "  " + realText(*wide);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Position just after the tag that starts at `at`, or npos.
std::size_t afterTag(const std::string& text, std::size_t at) {
    // A comment may contain '>', so it ends only at "-->".
    if (text.compare(at, 4, "<!--") == 0) {
        const auto end = text.find("-->", at);
        return end == std::string::npos ? end : end + 3;
    }
    const auto end = text.find('>', at);
    return end == std::string::npos ? end : end + 1;
}

// The one token (start, length) of an element's content that starts at `at`, when the content
// is that token with blanks, line breaks and comments around it, up to the closing tag.
std::optional<std::pair<std::size_t, std::size_t>> leafValue(const std::string& text, std::size_t at) {
    const char* const blank = " \t\r\n";
    std::optional<std::pair<std::size_t, std::size_t>> token;
    while (true) {
        const auto tag = text.find('<', at);
        if (tag == std::string::npos) return std::nullopt;
        const auto first = text.find_first_not_of(blank, at);
        // The '<' at `tag` is itself not blank, so `first` is at most `tag`; equality means only
        // blanks lie between.
        if (first < tag) {
            const auto last = text.find_last_not_of(blank, tag - 1);
            // Gives up on a second piece of text after a comment, or on blanks inside the piece,
            // as in a list of numbers.
            if (token || text.substr(first, last + 1 - first).find_first_of(blank) != std::string::npos)
                return std::nullopt;
            token = std::make_pair(first, last + 1 - first);
        }
        // In "<a> 5 <!--x--></a>" the first round stores the 5 and steps over the comment, the
        // second returns it here. An element without text returns no token, and a nested tag below
        // gives up.
        if (text.compare(tag, 2, "</") == 0) return token;
        if (text.compare(tag, 4, "<!--") != 0) return std::nullopt;
        at = afterTag(text, tag);
        if (at == std::string::npos) return std::nullopt;
    }
}

std::string correctXml(std::string text) {
    // The root element: the first tag that is neither a declaration nor a comment.
    std::size_t at = text.find('<');
    while (at != std::string::npos && (text.compare(at, 2, "<?") == 0 || text.compare(at, 2, "<!") == 0))
        at = text.find('<', afterTag(text, at));
    if (at == std::string::npos) return text;
    std::size_t position = afterTag(text, at);
    // Depth 1 is the inside of the root, so the loop ends at the root's closing tag.
    int depth = 1;
    while (position != std::string::npos && depth > 0) {
        const auto tag = text.find('<', position);
        if (tag == std::string::npos) break;
        const auto after = afterTag(text, tag);
        if (after == std::string::npos) break;
        const bool closing = text.compare(tag, 2, "</") == 0;
        // Comments, declarations and self-closing tags open no level, so they must leave the depth
        // alone.
        const bool other = text.compare(tag, 2, "<!") == 0 || text.compare(tag, 2, "<?") == 0 || text[after - 2] == '/';
        if (closing) {
            --depth;
        } else if (!other) {
            ++depth;
            // Only direct children of the root are examined; deeper values keep their text.
            if (depth == 2) {
                if (const auto value = leafValue(text, after)) {
                    if (const auto wide = wideInteger(text.substr(value->first, value->second))) {
                        const std::string real = realText(*wide);
                        text.replace(value->first, value->second, real);
                        // The replacement can change the length, which makes `after` stale.
                        // Scanning resumes behind the new value, at a point where the child's
                        // closing tag is still ahead to lower the depth.
                        position = value->first + real.size();
                        continue;
                    }
                }
            }
        }
        position = after;
    }
    return text;
}

}  // namespace

std::string yamlLayoutFault(const std::string& text) {
    if (text.compare(0, 5, "%YAML") != 0) return "";  // the parser reads YAML only so
    bool before_documents = true;  // only directives so far
    bool has_key = false;          // the current document has a key at the start of a line
    bool ended = false;            // after "..."
    for (std::size_t from = 0, number = 1; from < text.size(); ++number) {
        auto end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        const std::string content = trimmed(line);
        // Skipped lines still count in `number`, and past this test `line` has at least one
        // character, so line[0] can be read.
        if (content.empty() || content[0] == '#') continue;
        const std::string at_line = "line " + std::to_string(number) + ": ";
        if (before_documents && line[0] == '%') continue;
        before_documents = false;
        // A marker starts afresh: the next document must show its own first key, and "---" clears
        // the `ended` that "..." sets.
        if (line.compare(0, 3, "---") == 0 || line.compare(0, 3, "...") == 0) {
            const std::string rest = trimmed(line.substr(3));
            if (!rest.empty() && rest[0] != '#') return at_line + "text after the marker \"" + line.substr(0, 3) + "\"";
            ended = line[0] == '.';
            has_key = false;
            continue;
        }
        if (ended) return at_line + "text after the end marker \"...\"";
        // std::isalnum needs a value in unsigned char's range; a negative char would be undefined
        // behaviour.
        const unsigned char c = static_cast<unsigned char>(line[0]);
        if (c == ' ' || c == '\t') {
            if (!has_key) return at_line + "the document's first key is indented";
            continue;
        }
        if (!std::isalnum(c) && c != '_' && c != '"' && c != '\'')
            return at_line + "a top-level key cannot begin with '" + std::string(1, line[0]) + "'";
        has_key = true;
    }
    return "";
}

std::string correctTopLevelValues(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text and text starting with '{' are returned unchanged.
    if (first == std::string::npos || text[first] == '{') return text;
    return text[first] == '<' ? correctXml(text) : correctYaml(text);
}

}  // namespace murn::vultex
