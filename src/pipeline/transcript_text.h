#pragma once
// Pure rules that turn the engine's segment texts into one transcript.
#include <string>
#include <string_view>
#include <vector>

namespace oxel {

// Segment texts in order, joined: each trimmed of Unicode white space and followed
// by one space, the whole trimmed again. Null and non-UTF-8 segments are left out.
std::string assemble_transcript(const std::vector<const char*>& segments);

// A transcript made of one block of two or more words repeated at least twice,
// followed by at most one extra word, becomes that block (the smallest such block);
// any other text comes back unchanged.
std::string collapse_repetitions(std::string_view text);

// Unicode White_Space removed from both ends. The text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace oxel
