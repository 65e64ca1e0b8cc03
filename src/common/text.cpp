#include "common/text.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace tb {

std::string ErrnoText(int err) {
    const char* desc = strerrordesc_np(err);
    std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace tb
