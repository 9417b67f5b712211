// Docstrings that carry their signature: the typed one for readers, and the
// plain one CPython reads as __text_signature__ so inspect.signature works.

#include "binding.h"

namespace kalibro_py {
namespace {

// Strips spaces only, not tabs or newlines; an empty or all-space string gives an empty one.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits at the commas outside brackets.
std::vector<std::string> SplitTopLevel(const std::string& s) {
    std::vector<std::string> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A comma splits only at depth 0, so "shape: tuple[int, int], n: int" gives two pieces,
        // not three.
        depth += (c == '[' || c == '(') ? 1 : ((c == ']' || c == ')') ? -1 : 0);
        if (c == ',' && depth == 0) {
            parts.push_back(Trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last piece has no comma after it; dropping it when blank makes "()" give no parameters
    // rather than one empty one.
    if (!Trim(s.substr(start)).empty()) {
        parts.push_back(Trim(s.substr(start)));
    }
    return parts;
}

}  // namespace

std::string Doc(const std::string& typedSignature, const std::string& body) {
    const size_t open = typedSignature.find('(');
    const size_t close = typedSignature.rfind(") -> ");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        throw std::logic_error("kalibro: malformed signature " + typedSignature);
    }
    std::string text = typedSignature.substr(0, open + 1);
    const std::vector<std::string> params = SplitTopLevel(typedSignature.substr(open + 1, close - open - 1));
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string& p = params[i];
        const size_t colon = p.find(':');
        const size_t equals = p.find(" = ");
        // A missing mark is npos, the largest size_t, so min takes the one that is there: "x:
        // float = 0.5" becomes "x=0.5", and a bare "self" stays whole.
        std::string plain = Trim(p.substr(0, std::min(colon, equals)));
        if (equals != std::string::npos) {
            plain += "=" + Trim(p.substr(equals + 3));
        }
        text += (i == 0 ? "" : ", ") + plain;
    }
    // CPython splits the docstring at the "--" line: the part before it serves as
    // __text_signature__, the typed line and body after it as __doc__.
    return text + ")\n--\n\n" + typedSignature + "\n\n" + body;
}

}  // namespace kalibro_py
