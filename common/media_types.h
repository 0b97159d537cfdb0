// The media type a file's extension stands for, as the HTTP gateway announces it: browsers
// play what they are told is video or audio and offer to save anything else.
#pragma once

#include <string_view>

namespace wexa {

// The type of a file name's extension (from its last '.', any letter case); empty for a name
// without one or with an extension not in the table. RealMedia files are not in it: their
// players are served the gateway's own texts, as before.
std::string_view media_type_for_name(std::string_view name);

}  // namespace wexa
