#pragma once
// Top-level values of a configuration document that OpenCV's parser misreads, corrected in the
// document's text before it is parsed: an integer beyond the 32-bit range (which the parser
// wraps) becomes a real of the same value, also on a line of its own or beside comments, and a
// YAML key with no value at the end of the document (which the parser reads as the end marker
// "..."), where only comment lines may follow it, gets the empty text.
#include <string>

namespace murn::vultex {

// The corrected text of an XML or YAML document; the same text when nothing needs correcting.
std::string correctTopLevelValues(const std::string& text);

// OpenCV's YAML parser loops for ever when, after a document's top-level collection, it meets a
// '-' that does not begin "---" (it steps three characters past whatever ends the collection).
// A document laid out as the configuration files are never leads it there: directives first,
// each "---" or "..." marker alone on its line, every document's first key at the start of its
// line, every line at the start holding a key (a letter, a digit, '_' or a quote first), and
// nothing but a new "---" after "...". Returns what breaks that layout in a YAML text ("%YAML"
// at its start), empty when nothing does or the text is no YAML.
std::string yamlLayoutFault(const std::string& text);

}  // namespace murn::vultex
