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

}  // namespace murn::vultex
