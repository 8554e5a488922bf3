#pragma once
// The service's built-in address, known to both programs: the client calls it unless told
// otherwise, and the daemon's blocked policy lets the client reach it unless its settings
// name another. One definition, so the two can never disagree.

#include <string>
#include <string_view>

namespace comum {

inline constexpr std::string_view HostDaApi = "api.tangerinavpn.com.br";
inline const std::string UrlDaApi = "https://" + std::string(HostDaApi);

}  // namespace comum
