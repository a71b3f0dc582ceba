#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zephrin::asset_gen {

// The texts of a page's inline script elements (those without a "src" attribute), in
// document order, as the browser hashes them: the text between the opening and the
// closing tag, with line breaks normalised to "\n" the way the HTML parser does before
// anything else sees the text.
//
// A small tokenizer rather than a full HTML parser: it knows comments, quoted
// attribute values and the elements whose text is not markup (style, title, textarea
// and the like), which is what decides where a script element begins and ends.
std::vector<std::string> inline_script_texts(std::string_view html);

} // namespace zephrin::asset_gen
