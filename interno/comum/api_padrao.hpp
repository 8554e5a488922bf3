#pragma once
// The service's built-in address, known to both programs: the client calls it unless told
// otherwise, and the daemon's blocked policy lets the client reach it unless its settings
// name another. One definition, so the two can never disagree.

#include <string_view>

namespace comum {

// Constants, not strings built at start: settings made while other globals are still being
// initialised read them safely.
inline constexpr std::string_view UrlDaApi = "https://api.tangerinavpn.com.br";
inline constexpr std::string_view HostDaApi = UrlDaApi.substr(UrlDaApi.find("//") + 2);

}  // namespace comum
