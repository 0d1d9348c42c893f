#pragma once
// Pure rules that turn the engine's segment texts into one transcript.
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/unicode_text.h"  // trim_unicode_space, valid_utf8

namespace oxel {

// Segment texts in order, joined: each trimmed of Unicode white space and followed
// by one space, the whole trimmed again. Null and non-UTF-8 segments are left out.
std::string assemble_transcript(const std::vector<const char*>& segments);

// A transcript made of one block of two or more words repeated at least twice,
// followed by at most one extra word, becomes that block (the smallest such block);
// any other text comes back unchanged.
std::string collapse_repetitions(std::string_view text);

}  // namespace oxel
